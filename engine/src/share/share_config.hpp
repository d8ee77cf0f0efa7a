#pragma once

// The owner's settings of one shared access code (the plaintext that the owner's copy of a share
// is sealed from and opened to), and the bundle its holders receive, computed from the settings
// and the owner's configuration. The codecs keep whatever values they are given; the limits are
// applied when the settings are cleaned.
//
// Pure functions; callable from any thread.

#include "common/result.hpp"
#include "model/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace share::bundle {

// What the holders of a code receive: the shared providers (API keys included) and routes, and the
// quota terms. Written as compact JSON with providers and routes in their configuration-file form;
// that text is what is sealed and what the fingerprint hashes.
struct Bundle {
  std::uint32_t v = 1;
  std::string name;
  std::vector<model::Provider> providers;
  std::vector<model::Route> routes;
  std::string fallback;  // the configuration's fallback model when the shared part serves it
  std::uint64_t quota = 0;
  bool monthly = true;
  std::uint8_t day = 1;
  std::int32_t tz = 0;
  std::string message;
  std::int64_t expires_at = 0;  // Unix seconds; 0: never

  std::string to_compact() const;
  // The holders' side of the format (an opened bundle).
  static common::Result<Bundle> from_json(std::string_view text);

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxNoteChars = 200;
inline constexpr std::size_t kMaxMessageChars = 200;
inline constexpr std::size_t kMaxPatternChars = 500;
inline constexpr std::size_t kMaxChosenProviders = 200;
inline constexpr std::uint64_t kMaxQuota = 1'000'000'000'000'000;

struct ShareConfig {
  std::string code;  // display form: five groups of five symbols joined by "-"
  std::string name;
  std::string note;
  bool all = true;                     // every provider is shared; else only `providers`
  std::vector<std::string> providers;  // ascending, no repeats
  std::string include;                 // route names to share (regular expression); empty: all
  std::string exclude;                 // route names not to share; empty: none
  std::uint64_t quota = 0;             // tokens; 0: no allowance set
  bool monthly = true;                 // the allowance starts again every month
  std::uint8_t day = 1;                // day of the month a monthly period starts
  std::int32_t tz = 0;                 // owner's offset from UTC in minutes
  std::uint32_t max_devices = 2;
  std::int64_t expires_at = 0;  // Unix seconds; 0: never
  std::string message;          // shown to the holders
  std::int64_t created_at = 0;  // Unix seconds
  std::string bundle_fp;        // fingerprint of the bundle last published
  // The ids of the providers that bundle held: whether its holders may still have the key of a
  // provider deleted since.
  std::vector<std::string> bundle_providers;

  // Compact text with the 16 keys, and "bundle_providers" when it holds any.
  std::string to_compact() const;
  // The opened plaintext; only white space may follow the settings.
  static common::Result<ShareConfig> from_json(std::string_view text);

  // The settings as the share form may store them: texts cleaned, both patterns checked (the
  // first failure is the user's sentence), numbers clamped into range, the provider choice sorted
  // without repeats.
  static common::Result<ShareConfig> cleaned(ShareConfig config);
  // What holders receive under these settings and the owner's configuration. Never fails; the
  // bundle may hold no provider.
  Bundle bundle(const model::Config& config) const;
  // 24 lower-case hex digits that change whenever the bundle would.
  std::string fingerprint(const model::Config& config) const;

  // Field index of a key (0 "code" … 15 "bundle_fp", 16 "bundle_providers"), compared byte for
  // byte; 17 for any other key, which the reader skips.
  static std::size_t field_index(std::string_view key);

  friend bool operator==(const ShareConfig&, const ShareConfig&) = default;
};

}  // namespace share::bundle
