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

}  // namespace mask::testing
