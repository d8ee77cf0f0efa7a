#pragma once

// The owner's settings of one shared access code: the plaintext that the owner's copy of a share
// is sealed from and opened to. The codec keeps whatever values it is given; the limits are
// applied when the settings are cleaned.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace share::bundle {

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

  // Compact text with all 16 keys.
  std::string to_compact() const;
  // The opened plaintext; only white space may follow the settings.
  static common::Result<ShareConfig> from_json(std::string_view text);

  // Field index of a key (0 "code" … 15 "bundle_fp"), compared byte for byte; 16 for any other
  // key, which the reader skips.
  static std::size_t field_index(std::string_view key);

  friend bool operator==(const ShareConfig&, const ShareConfig&) = default;
};

}  // namespace share::bundle
