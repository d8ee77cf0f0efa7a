#pragma once

// What the account operations hand the user interface: plain owned values.

#include <cstdint>
#include <string>
#include <vector>

namespace cloud {
struct Row;
}

namespace engine::account {

// A completed sign-in.
struct LoggedIn {
  std::string email;    // as the service returned it
  bool is_new = false;  // the sign-in created the account
  friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};

// One device of the account.
struct DeviceView {
  std::string id;
  std::string name;               // never blank
  std::int64_t created_at = 0;    // Unix seconds, this device's clock; 0 for none
  std::int64_t last_seen_at = 0;  // same
  bool current = false;           // the device that asked
  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// The account snapshot the account and share pages read.
struct AccountView {
  std::string email;
  std::string error;  // the last round's failure; empty when none
  // Why the configuration is not on the disk (Engine::unsaved); empty while it is. A round that
  // waits for the disk fails meanwhile, and this is what the user can act on.
  std::string unsaved;
  std::string meeting;         // the summary of the first sync; empty before it
  std::int64_t synced_at = 0;  // Unix seconds of the last completed round
  std::uint64_t oversize = 0;  // items too large to sync
  bool signed_in = false;
  bool syncing = false;
  bool expired = false;  // the service refused the sign-in; automatic rounds stop
  bool pending = false;  // local changes wait for upload
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// The devices of a devices reply for the user: times moved onto this device's clock by the offset
// of the reply's `time` (0: none) against `now_ms`, in seconds and never below 0; blank names
// become "未命名设备"; the current device first, then the most recently seen, ties in reply order.
std::vector<DeviceView> device_views(std::int64_t time, std::int64_t now_ms,
                                     const std::vector<cloud::Row>& rows);

}  // namespace engine::account
