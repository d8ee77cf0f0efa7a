#pragma once

// One settings-sync round: a read of the account, then, when this device has edits for it, a
// write. Each call has two halves: begin_round (begin_write) prepares the request, finish_round
// takes the reply (or the failure) into the replica, the configuration and the account state. They
// run with the engine's state lock held; the calls between them run without it. A round never
// uploads an item it has not first merged with the account's current copy: the write carries the
// replica as the read left it, so only an edit another device makes between the two calls can be
// overwritten, and that device, holding it at its later stamp, puts it back at its next round.
// Edits are in the replica and the journal from the moment they are made, so one made while a
// request travels waits in the journal for the next round.

#include "cloud/failure.hpp"
#include "cloud/records.hpp"
#include "engine/pending.hpp"
#include "replica/replica.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine {
struct State;
}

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
  // To be answered now: with success when `message` is none, else with it.
  std::vector<Reply<void>> waiters;
  std::optional<std::string> message;
  bool config_changed = false;  // the configuration must be handed to the gateway
  bool again = false;           // run the next round at once
  bool write = false;           // the round goes on with its write (begin_write) at once
};

// The round's read. None when signed out or a round is already running. `now` and the results
// below are device clock Unix milliseconds.
std::optional<RoundRequest> begin_round(State& s, std::int64_t now, std::string device);

// The round's write, after a read whose outcome asked for it; none when the round ended meanwhile
// (a sign-out, another account).
std::optional<RoundRequest> begin_write(State& s, std::string device);

// `sent` is the device clock just before the request went out, `now` when its answer came, and
// `mono` the monotonic clock then (in milliseconds; `now` when not given), which keeps the
// account's clock going when the wall clock is set back and times the next round.
RoundOutcome finish_round(State& s, const RoundRequest& request,
                          cloud::Outcome<cloud::Synced> result, std::int64_t sent, std::int64_t now,
                          std::optional<std::int64_t> mono = std::nullopt);

}  // namespace engine::account
