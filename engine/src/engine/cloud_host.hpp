#pragma once

// What the engine's cloud steps need of the engine that runs them: the part of its state they
// read and write, the lock it is read and written under, both clocks, the exchanges with the
// service and the event log. The steps (the sync rounds, the share list's refresh, publishing and
// republishing, the sign-in and sign-out steps, start and save of the sync files) are written
// against this alone, so that the engine runs them and the fleet simulation runs the very same
// code for many devices at once, over simulated time, files and network.
//
// Thread safety: an implementation's functions may be called from any thread; `cloud_state()` only
// with `state_lock()` held.

#include "cloud/failure.hpp"
#include "common/events.hpp"
#include "engine/account/sync.hpp"
#include "engine/pending.hpp"
#include "engine/shares/views.hpp"
#include "model/config.hpp"
#include "share/share_config.hpp"
#include "share/token.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The account's access codes as last listed, and the timing of their refresh and republishing.
struct ShareCache {
  std::vector<shares::ShareView> rows;  // newest first
  std::string error;                    // the last refresh's failure; emptied by the next success
  std::optional<std::chrono::steady_clock::time_point> republish_at;
  std::optional<std::chrono::steady_clock::time_point> next_refresh;
  bool loaded = false;
  bool refreshing = false;
};

// The engine's state as the cloud steps see it: the configuration, what settings sync keeps with
// the callers waiting for a round, the share list, the event log and the bookkeeping of the files
// they are saved in. Read and written only under the engine's state lock.
struct CloudState {
  // Everything settings sync keeps ("account.json", "replica.json" and the round's bookkeeping).
  account::Sync sync;
  // Callers of an immediate sync: waiting for the next round, and for the running one.
  std::vector<Reply<void>> next_waiters;
  std::vector<Reply<void>> running_waiters;
  model::Config config;
  ShareCache shares;
  common::EventLog events;
  bool config_dirty = false;
  // Why the last save that was to write "config.json" did not: the system's error text, or the
  // file it had to wait for. Empty once a save wrote it.
  std::string config_failure;
  // False when the file existed but could not be read: the engine then never writes over it.
  bool config_writable = true;
  bool account_writable = true;
};

// One exchange with the service.
struct CloudCall {
  std::string path;
  std::optional<std::string> token;  // authorises it when given
  boost::json::object body;
};

class CloudHost {
 public:
  virtual ~CloudHost() = default;

  virtual std::mutex& state_lock() = 0;
  virtual CloudState& cloud_state() = 0;

  // Both clocks of this moment, as settings sync takes them.
  virtual account::Now sync_now() const = 0;
  // The monotonic clock, for the schedules of the share steps.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // The wall clock (Unix milliseconds).
  virtual std::int64_t now_ms() const = 0;
  // This computer's name, as the service lists it.
  virtual std::string device_name() = 0;
  // A new access code, drawn at random.
  virtual share::token::Token new_code() = 0;

  // One exchange with the service: the JSON value of a 2xx reply, or the failure. Pass `call` as
  // a named variable, which outlives the exchange: GCC 12 destroys a temporary made inside a
  // co_await expression twice.
  virtual boost::asio::awaitable<cloud::Outcome<boost::json::value>> post(
      const CloudCall& call) = 0;
  // The pause between a round and the follow-up round it asked for.
  virtual boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) = 0;
  // Writes what changed to the disk now (the caller does not hold the state lock). True when the
  // sync state is on the disk, or can never be (its file is not the engine's to write).
  virtual bool save_now() = 0;

  // An event for the user's log; the caller holds the state lock.
  virtual void note(CloudState& s, common::EventLevel level, std::string_view category,
                    std::string text) = 0;
  // A round changed the configuration: the gateway takes it. The caller holds the state lock.
  virtual void config_taken(CloudState& s) = 0;
  // What the views show changed (the caller does not hold the state lock).
  virtual void changed() = 0;
  // The background loop should run a pass now (the caller does not hold the state lock).
  virtual void wake_loop() = 0;
};

// A commit changed the configuration of `s` from `before`: the settings are made sane, every synced
// value it changed is an edit of this moment (kept until the account has it), and the file is
// written at the next save. The caller holds the state lock.
void config_committed(CloudState& s, const model::Config& before, account::Now now);

// Takes the state lock for one event of the user's log.
void log_event(CloudHost& host, common::EventLevel level, std::string_view category,
               std::string text);

// The user's sentence for a failed cloud call. A refused session (401, or "email_not_allowed")
// while signed in first marks the sign-in expired.
std::string failed(CloudHost& host, const cloud::Failure& failure);

// Moves what the sync state has to tell the user into the event log; the caller holds the state
// lock.
void take_sync_notes(CloudHost& host, CloudState& s);

// The sign-in's step once the service gave a session `token` for `email`: the account signed in
// before is parked, the rounds start over, waiting callers of the replaced session are answered.
void account_signed_in(CloudHost& host, std::string email, std::string token);
// The sign-in's exchange: the e-mailed `code` for a session of `email`, this device listed under
// its name; signed in on success. A refused code, or an address the service does not admit, is a
// failure of this exchange alone: it says nothing of the session already signed in.
boost::asio::awaitable<common::Result<account::LoggedIn>> account_verify(CloudHost& host,
                                                                         std::string email,
                                                                         std::string code);
// The local sign-out: account, replica, round bookkeeping and share list back to empty, waiting
// sync callers answered "已退出账号登录", `event` logged. The account's unsent edits are parked
// for it, unless `keep` is false (the account is gone).
void account_signed_out(CloudHost& host, std::string_view event, bool keep = true);
// Leaves the account: this device, or every device (`all`, which needs the service).
boost::asio::awaitable<common::Status> account_log_out(CloudHost& host, bool all);
// Deletes the account at the service, then signs out without keeping anything for it.
boost::asio::awaitable<common::Status> account_delete(CloudHost& host);

// The settings-sync round step of the background pass: a round when one is due, and the
// follow-ups it asks for.
boost::asio::awaitable<void> round_step(CloudHost& host);
// The share step of the background pass: the list's refresh and the republishing pass, each when
// due.
boost::asio::awaitable<void> share_step(CloudHost& host);

// The share list's refresh from the service: the rows replaced on success, the failure's text
// kept in the list's error otherwise (the rows stay). "还没有登录账号" when signed out.
boost::asio::awaitable<common::Status> refresh_shares(CloudHost& host);
// Seals the bundle and the owner blob of a code and stores them with its record; `base_rev` none
// for a new code. A "stale" refusal refreshes the list before its text is returned.
boost::asio::awaitable<common::Result<cloud::Put>> publish_share(
    CloudHost& host, std::optional<std::int64_t> base_rev, std::string id,
    share::bundle::ShareConfig config, share::token::Keys keys);
// Publishes every code whose holders' bundle differs from what the account's configuration gives
// now (or revokes it when it shares nothing and a provider it shared is gone), until the first
// failure; then refreshes the list.
boost::asio::awaitable<void> republish_shares(CloudHost& host);
// A new code from the share form's settings: published, then found in the refreshed list.
boost::asio::awaitable<common::Result<shares::ShareView>> create_share(
    CloudHost& host, share::bundle::ShareConfig form);
// The user's new settings of the listed code `id`, published against the revision the list shows,
// then the list refreshed. A "stale" refusal has refreshed the list before its text is returned.
boost::asio::awaitable<common::Status> update_share(CloudHost& host, std::string id,
                                                    share::bundle::ShareConfig form);
// Deletes the code `id` at the service, then refreshes the list (not after a failure).
boost::asio::awaitable<common::Status> delete_share(CloudHost& host, std::string id);
// Sets the code's state ("active", "paused" or "revoked") at the service, then refreshes the list
// (not after a failure).
boost::asio::awaitable<common::Status> set_share_state(CloudHost& host, std::string id,
                                                       std::string state);

}  // namespace engine
