#pragma once

#include "mask/mask.hpp"

#include <string>

namespace mask::testing {

inline model::MaskCfg cfg(model::MaskMode secrets, model::MaskMode personal = model::MaskMode::off,
                          model::MaskMode custom = model::MaskMode::off) {
  model::MaskCfg c;
  c.secrets = secrets;
  c.personal = personal;
  c.custom = custom;
  return c;
}

// n letters and digits, mixing cases, starting with `seed`.
inline std::string alnum(std::size_t n, unsigned seed = 0) {
  static constexpr char kChars[] = "aB3dE5gH7jK9mN2pQ4sT6vW8yZ0cF1hL";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kChars[(i * 7 + seed) % 32];
  return s;
}

// "qv-" and 40 characters unique for `i`.
inline std::string local_key(unsigned i) {
  std::string digits = std::to_string(i);
  return "qv-" + std::string(40 - digits.size(), 'k') + digits;
}

// Under this salt the word rule's first placeholders of kMeetA and kMeetB are one and the same
// (found by trying words until two met in 40 bits).
inline Masker::Salt meeting_salt() {
  Masker::Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i * 17 + 3);
  return s;
}
inline const std::string kMeetA = "orchid0444298";
inline const std::string kMeetB = "orchid0827419";

// Custom words in mode "mask": the two words that meet, and one that meets neither.
inline model::MaskCfg meeting_words() {
  auto c = cfg(model::MaskMode::off, model::MaskMode::off, model::MaskMode::mask);
  c.words = {kMeetA, kMeetB, "tulip12345"};
  return c;
}

}  // namespace mask::testing
