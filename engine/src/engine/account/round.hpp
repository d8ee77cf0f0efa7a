#pragma once

// One settings-sync round: a read of the account, then, when this device has edits for it, a
// write. The owner of the sync state (sync.hpp) prepares each request and takes its answer in; the
// calls between run without the engine's lock. A round never uploads an item it has not first
// merged with the account's current copy: the write carries the replica as the read left it.

#include "replica/replica.hpp"

#include <optional>
#include <string>
#include <vector>

namespace engine::account {

struct RoundRequest {
  std::string token;
  std::vector<replica::WireItem> items;  // the write's whole replica; empty for the read
  std::string version;                   // empty on a device's first round
  std::string device;
  bool first = false;  // the device has not yet merged with this account
  bool write = false;  // the round's second call

  friend bool operator==(const RoundRequest&, const RoundRequest&) = default;
};

struct RoundOutcome {
  // The round's waiters are answered now: with success when `message` is none, else with it.
  // Otherwise they wait for the round's write or its follow-up.
  bool answer = false;
  std::optional<std::string> message;
  bool config_changed = false;  // the configuration must be handed to the gateway
  bool again = false;           // run the next round at once
  bool write = false;           // the round goes on with its write (begin_write) at once
};

}  // namespace engine::account
