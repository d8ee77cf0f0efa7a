#pragma once

// One settings-sync round in two halves around the "/v1/sync" call: begin_round prepares the
// request, finish_round takes the reply (or the failure) into the replica, the configuration and
// the account state. Both run with the engine's state lock held; the call between them runs
// without it. Edits are in the replica and the journal from the moment they are made, so one made
// while the request travels waits in the journal for the next round.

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
  std::vector<replica::WireItem> items;  // the whole replica, or empty when nothing is uploaded
  std::string version;                   // empty on a device's first round
  std::string device;
  bool first = false;  // the device has not yet merged with this account
};

struct RoundOutcome {
  // To be answered now: with success when `message` is none, else with it.
  std::vector<Reply<void>> waiters;
  std::optional<std::string> message;
  bool config_changed = false;  // the configuration must be handed to the gateway
  bool again = false;           // run the next round at once
};

// None when signed out or a round is already running. `now` and the results below are device
// clock Unix milliseconds.
std::optional<RoundRequest> begin_round(State& s, std::int64_t now, std::string device);

// `sent` is the device clock just before the request went out, `now` when its answer came, and
// `mono` the monotonic clock then (in milliseconds; `now` when not given), which keeps the
// account's clock going when the wall clock is set back.
RoundOutcome finish_round(State& s, const RoundRequest& request,
                          cloud::Outcome<cloud::Synced> result, std::int64_t sent, std::int64_t now,
                          std::optional<std::int64_t> mono = std::nullopt);

}  // namespace engine::account
