#pragma once

// The part of the settings that travels between the devices of one account.

#include "model/config.hpp"

#include <cstdint>
#include <string>

namespace model {

struct SyncedSettings {
  std::uint32_t max_attempts = 0;              // 0: not given
  std::uint64_t first_byte_timeout_secs = 0;   // 0: not given
  std::uint64_t stream_idle_timeout_secs = 0;  // 0: not given
  std::string upstream_proxy;
  std::string fallback_model;

  static SyncedSettings of(const Settings& s);

  // Takes the synced values into the device's settings: a 0 keeps the device's number, the texts
  // are always taken (an empty one clears), then the settings are clamped.
  void apply(Settings& s) const;

  friend bool operator==(const SyncedSettings&, const SyncedSettings&) = default;
};

}  // namespace model
