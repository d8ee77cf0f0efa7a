#pragma once

// The owner's access codes as the share pages show them: one row per code of the service's list,
// joined with the owner's own settings opened from the code's owner blob; the list with its
// refresh status; a code's usage by provider, day and holder device; the invitation text.
//
// Plain owned values and pure functions; callable from any thread.

#include "cloud/records.hpp"
#include "share/ledger.hpp"
#include "share/share_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::shares {

// One code. Times are Unix seconds on this device's clock, 0 for none.
struct ShareView {
  std::string id;
  std::string state;  // the service's state, or "expired" for an active code past its expiry
  std::int64_t rev = 0;
  share::bundle::ShareConfig config;  // the default settings when the owner blob did not open
  bool readable = false;              // the owner blob opened as settings
  share::ledger::Tally total;         // all-time counters
  std::uint64_t spent = 0;            // charged in the current cycle, or in all time without one
  std::int64_t cycle_end = 0;         // 0 without a cycle
  std::vector<cloud::DayTally> recent;
  std::uint32_t max_devices = 0;
  std::uint32_t devices = 0;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  std::int64_t expires_at = 0;
  // When the code was last published, on the service's clock (ms).
  std::int64_t updated_at = 0;

  friend bool operator==(const ShareView&, const ShareView&) = default;
};

// The cached list as Engine::shares copies it out.
struct ShareList {
  std::vector<ShareView> rows;  // newest first
  std::string error;            // the last refresh's failure; empty after a success
  bool loaded = false;          // a refresh has succeeded since sign-in or start
  bool refreshing = false;

  friend bool operator==(const ShareList&, const ShareList&) = default;
};

// A provider this device holds too large to sync. What every device of the account holds of it is
// the account's copy, from before it grew; codes share that copy, or leave the provider out when
// the account has none.
struct TooLarge {
  std::string id;
  std::string name;
  // Codes would share it: switched on in the copy they share (the account's, or this device's).
  bool enabled = false;
  bool account_copy = false;

  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

// What access codes share: the configuration as every device of the account holds it alike, and
// the providers this device holds too large to sync, in the configuration's order.
struct Shareable {
  model::Config config;
  std::vector<TooLarge> too_large;

  friend bool operator==(const Shareable&, const Shareable&) = default;
};

// The providers of `too_large` that a code under `settings` would share.
std::vector<TooLarge> too_large_for(const share::bundle::ShareConfig& settings,
                                    const std::vector<TooLarge>& too_large);

// The user's sentences for those providers: one for those whose account copy is shared, one for
// those left out; none for an empty list.
std::vector<std::string> too_large_notes(const std::vector<TooLarge>& shared);

// Why a code under `settings` that shares nothing has nothing to share, when it would have shared
// a provider left out as too large to sync; none otherwise.
std::optional<std::string> nothing_shared_because(const share::bundle::ShareConfig& settings,
                                                  const std::vector<TooLarge>& too_large);

// A code's usage over the service's recent days.
struct ShareUsage {
  std::vector<std::pair<std::string, share::ledger::Tally>>
      providers;                                                   // by name, most charged first
  std::vector<std::pair<std::string, share::ledger::Tally>> days;  // ascending day
  std::vector<cloud::DeviceRecord> devices;  // service order; names never blank, local seconds

  friend bool operator==(const ShareUsage&, const ShareUsage&) = default;
};

// A service time in milliseconds as a local Unix second: 0 for 0 or less, else
// ⌊(ms − skew) ÷ 1000⌋.
std::int64_t local_seconds(std::int64_t ms, std::int64_t skew_ms);

// The row of a service record. `skew_ms` is the service clock minus this device's; `now` the
// service's present in Unix seconds, on which expiry and the cycle are decided.
ShareView view_of(cloud::ShareRecord record, std::string_view email, std::int64_t skew_ms,
                  std::int64_t now);

// The row with its new fingerprint when the bundle its settings give under `config` is not the
// one last published; none when it is.
std::optional<std::pair<ShareView, std::string>> changed_share(const ShareView& view,
                                                               const model::Config& config);

// The usage reply for the user: counts by provider name (`names` maps provider ids; ids it lacks
// count as one deleted provider) and by day, adding with saturation; devices with their names
// filled in and their times on this device's clock.
ShareUsage usage_of(cloud::Usage usage, const std::unordered_map<std::string, std::string>& names,
                    std::int64_t skew_ms);

// The invitation a holder receives; `download` is the product's download page.
std::string invite_text(const share::bundle::ShareConfig& config, std::string_view download);

}  // namespace engine::shares
