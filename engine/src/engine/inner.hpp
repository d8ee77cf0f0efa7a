#pragma once

// The engine's inside: the record every handle shares, the state behind its one lock, and the
// operations only the engine itself (and its tests) call.
//
// Lock order: `state_mu` may be held while taking the write lock of `pricing_mu` and while calling
// into gateway::Shared; the read lock of `pricing_mu` is never held while taking `state_mu`.
// `save_mu` comes before `records_mu`, which comes before `state_mu`; the agent link's lock comes
// before `state_mu`. `state_mu` is never held across an await, a file write, a network call, a
// change message or a wake-up, except while killing and reaping the keep-awake child.

#include "cloud/client.hpp"
#include "common/events.hpp"
#include "common/runtime.hpp"
#include "engine/account/items.hpp"
#include "engine/account/sync.hpp"
#include "engine/awake.hpp"
#include "engine/changes.hpp"
#include "engine/cloud_host.hpp"
#include "engine/device.hpp"
#include "engine/engine.hpp"
#include "engine/extras.hpp"
#include "engine/file_lane.hpp"
#include "engine/pending.hpp"
#include "engine/shares/views.hpp"
#include "model/config.hpp"
#include "net/pool.hpp"
#include "replica/replica.hpp"
#include "share/token.hpp"
#include "usage/accounting.hpp"
#include "usage/pricing.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway {
class Shared;
}

namespace engine {

class Wake;
class TaskCount;
struct GatewaySlot;
struct AgentLink;

// Everything mutable in the engine; read and written only under Inner::state_mu. The part the
// cloud steps see is its base.
struct State : CloudState {
  explicit State(usage::Stores s) : stores(std::move(s)) {}

  // Counts configuration commits; saves and rounds leave it alone, so it tells whether anything
  // was committed since a moment without racing the background loop.
  std::uint64_t config_commits = 0;
  // Usage ledger, key usage and request log with their save bookkeeping: the count of requests
  // recorded since "usage.json" was last written is stores.ledger_dirty.pending().
  usage::Stores stores;
  GatewayStatus status;
  // Gateway tasks spawned that have not yet written the status.
  std::uint32_t serves_due = 0;
  // The changes the save in progress is writing to "usage.json"; 0 when none is.
  std::uint64_t ledger_saving = 0;
  // The state files whose last write failed. A save retries them on every pass while they stay
  // changed; the event log names each once when it starts failing, not on every retry.
  std::set<std::string, std::less<>> failing_files;
  std::optional<std::string> notice;
  std::optional<awake::Child> awake;
  // How the last keep-awake child that ended by itself ended; empty once one holds, or while
  // keep-awake is not wanted.
  std::string awake_problem;
  std::optional<std::chrono::steady_clock::time_point> balance_at;
  bool balance_busy = false;
  // The newer release found by the last update check that did not fail.
  std::optional<update::Release> release;
  // The last balance query's outcome per provider id.
  std::unordered_map<std::string, extras::BalanceEntry> balances;
  // The coding agents' statuses as last read, each stored by a read on its agent's lane.
  AgentStatuses agents{};

  // The keep-awake tool was found missing; noted once until it is wanted again.
  bool awake_missing_noted = false;
  // Set by shutdown: no new gateway, no new keep-awake child, no more background passes.
  bool shut_down = false;
};

class Inner;

// What the jobs on the agents' lanes reach of the engine, shared with them. A job can outlive the
// engine (stuck on a file that never answers while the process ends), so it holds this and never
// the engine: the engine is reached only under `mu`, and only while it stands.
struct AgentLink {
  AgentLink(Inner* in, std::filesystem::path dir, AgentStatusReader reader)
      : inner(in), data_dir(std::move(dir)), read(std::move(reader)) {}

  std::mutex mu;
  Inner* inner;  // null once the engine goes
  const std::filesystem::path data_dir;
  const AgentStatusReader read;
  // Per agent: a read of refresh_agents_aside is posted and not over; reads stored since the start.
  std::array<std::atomic<bool>, 4> reading{};
  std::array<std::atomic<std::uint64_t>, 4> stored{};
};

class Inner final : public std::enable_shared_from_this<Inner>, public CloudHost {
  struct Passkey {};

 public:
  Inner(Passkey, std::filesystem::path dir, Options opts, std::unique_ptr<common::Runtime> rt,
        State initial);
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  static std::shared_ptr<Inner> create(const std::filesystem::path& data_dir, Options options);

  boost::asio::io_context& context() { return runtime->context(); }
  // The runtime's I/O shards, where gateway connections and their upstream calls run.
  std::vector<boost::asio::any_io_executor> io_executors() {
    std::vector<boost::asio::any_io_executor> out;
    for (std::size_t i = 0; i < runtime->shards(); ++i)
      out.push_back(runtime->shard(i).get_executor());
    return out;
  }
  std::int64_t now_ms() const override { return options.clock(); }
  // Both clocks now, as the sync state takes them.
  account::Now sync_now() const override { return {now_ms(), mono_ms()}; }
  std::int64_t mono_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now().time_since_epoch())
        .count();
  }
  Engine handle() { return Engine(shared_from_this()); }
  // The inside of a handle, for the engine's own operations outside the Engine class.
  static const std::shared_ptr<Inner>& of(const Engine& engine) { return engine.inner_; }

  // Appends to the event log. The caller must not hold state_mu. No change message.
  void log_event(common::EventLevel level, std::string_view category, std::string text);
  void log_event_str(common::EventLevel level, std::string_view category, std::string_view text);

  // Hands the configuration to the gateway and rebuilds the prices; the caller holds state_mu.
  void push_config(State& s);
  void rebuild_pricing(const std::vector<model::Provider>& providers);
  std::shared_ptr<const usage::Pricing> prices() const;

  // The configuration commit around `change`, which edits the configuration or refuses with a
  // message (then nothing is changed, marked or signalled).
  std::optional<std::string> commit(
      const std::function<std::optional<std::string>(model::Config&)>& change);

  // The proxy for a provider's own network requests: its own, else the settings' upstream proxy
  // (empty: direct). Takes state_mu briefly when the provider has none.
  std::string proxy_of(const model::Provider& provider) const;

  // Writes the changed stores; usage and key usage by the save rule unless forced.
  void save(bool force);
  // After the last save of a run that quits: the account file says both files are on the disk.
  void close_files();
  // Takes state_mu with every finished request the sink has put in its inbox applied to the usage
  // stores first. Whatever reads or changes the stores locks this way, so it sees every request
  // recorded before it. The caller must not hold state_mu.
  std::unique_lock<std::mutex> lock_usage();
  // Called by a putter that saw `waiting` records in the inbox, past its high mark: takes them
  // into the stores unless another taker is at it (then only past the hard mark, after it).
  void take_inbox_over(std::uint64_t waiting);
  // Sets `unsaved` from the stores; the caller holds state_mu. The requests a save in progress
  // writes are not counted: the ones that finish meanwhile wake the saver only once fifty more are
  // due, not for a pass right behind the one writing that would find nothing due.
  void mirror_unsaved();
  // lock_usage's work, with records_mu held by the caller.
  std::unique_lock<std::mutex> take_inbox();
  // One keep-awake step, then the balance tick.
  void extras_tick();
  void awake_tick();
  // One pass of the background loop, without its wait.
  boost::asio::awaitable<void> background_pass();

  // The account's clock skew (service minus device, ms) and the service's present time in Unix
  // seconds, rounded down; a device clock before 1970 counts as 0.
  std::pair<std::int64_t, std::int64_t> cloud_clock() const;
  // The cloud steps of cloud_host.hpp, run on this engine.
  boost::asio::awaitable<common::Status> refresh_shares() { return engine::refresh_shares(*this); }
  boost::asio::awaitable<void> republish_shares() { return engine::republish_shares(*this); }
  boost::asio::awaitable<common::Result<shares::ShareUsage>> share_usage(std::string id);

  void spawn_serve();
  void notify_wake();

  std::chrono::steady_clock::time_point monotonic_now() const override {
    return options.monotonic ? options.monotonic() : std::chrono::steady_clock::now();
  }

  // ---- what the cloud steps need of the engine (cloud_host.hpp) ----
  std::mutex& state_lock() override { return state_mu; }
  CloudState& cloud_state() override { return state; }
  std::string device_name() override { return namer.name(); }
  share::token::Token new_code() override { return share::token::Token::generate(); }
  boost::asio::awaitable<cloud::Outcome<boost::json::value>> post(const CloudCall& call) override;
  boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) override;
  bool save_now() override;
  void note(CloudState& s, common::EventLevel level, std::string_view category,
            std::string text) override;
  void config_taken(CloudState& s) override { push_config(static_cast<State&>(s)); }
  void changed() override { changes.send(); }
  void wake_loop() override { notify_wake(); }
  // Has every agent's status read on its lane, each stored (with a change message when it
  // differs) when the read ends; whoever asks (the background pass, which saves the stores) waits
  // for none of it. An agent whose last such read has not ended is left out.
  void refresh_agents_aside();
  // For tests: every agent's status was read and stored (its change message sent) since the
  // start.
  bool agents_read() const;

  // Starts the automatic balance query when one is due; the last step of extras_tick.
  void balance_tick();
  // The cloud service as the start options name it.
  cloud::Site cloud_site() const { return {options.cloud_base, options.cloud_timeout}; }
  // The account token, or "还没有登录账号" when signed out.
  common::Result<std::string> token();
  // The user's sentence for a failed cloud call (cloud_host.hpp's `failed`). Sends no change
  // message.
  std::string failed(const cloud::Failure& failure) { return engine::failed(*this, failure); }
  // One cloud call with the user's upstream proxy as the fallback after a network failure. Pass
  // `op` as a named variable: g++ 12 destroys a temporary made inside a co_await expression twice.
  template <class T>
  boost::asio::awaitable<cloud::Outcome<T>> cloud_call(cloud::Operation<T> op);

  // Runs `work` as a task on the runtime and hands its one result to the returned reply; a task
  // that throws, or never runs, leaves the reply closed.
  template <class T, class Work>
  Pending<T> spawn_slow(Work work);

  const std::filesystem::path data_dir;
  const Options options;
  // The workers and the I/O shards in one owner, declared before everything that holds its
  // sockets or timers (the gateway's shared state, the client pool, the gateway slot): those go
  // first, then the runtime drops what is left in any of its contexts while all of them stand.
  std::unique_ptr<common::Runtime> runtime;
  std::shared_ptr<gateway::Shared> gateway;
  ChangeFeed changes;
  mutable std::mutex state_mu;
  State state;
  net::ClientPool clients;
  std::unique_ptr<GatewaySlot> server;
  std::shared_ptr<Wake> wake;
  // The detached tasks (gateway task, background loop, slow operations) still running; shared with
  // them, so a task that outlives the engine can still say it ended.
  const std::shared_ptr<TaskCount> tasks;
  mutable std::shared_mutex pricing_mu;
  std::shared_ptr<const usage::Pricing> pricing;
  // One save at a time, from taking the copies to the last rename.
  std::mutex save_mu;
  // Finished requests not yet in the stores; the gateway's threads put them here without state_mu.
  usage::Inbox inbox;
  // One taker of the inbox at a time, so that batches reach the stores in order.
  std::mutex records_mu;
  // Mirrors, for the sink, of what it would otherwise read under state_mu: the settings' request
  // logging, and the requests counted since "usage.json" was last written, less those a save in
  // progress is writing (set by mirror_unsaved).
  std::atomic<bool> log_requests{true};
  std::atomic<std::uint64_t> unsaved{0};
  // The saver was woken for the records in the inbox; cleared when they are taken.
  std::atomic<bool> save_woken{false};
  // The records woke the loop to save them: the pass that answers reads the agents' files only when
  // the last pass to read them is a period old. At a steady stream of requests a save is due every
  // few dozen, and the files have not changed in between.
  std::atomic<bool> woken_to_save{false};
  // When a background pass last read the agents' files (the loop's own, read by it alone).
  std::chrono::steady_clock::time_point agents_read_at{};
  // For admission, by access key id: whether the key has a quota. Replaced whole whenever the
  // configuration goes to the gateway (under state_mu), read under `quotas_mu` only: a key
  // without a quota is admitted without state_mu, so its requests neither wait for a save's
  // copies nor take the inbox's records into the stores on an I/O thread.
  using KeyQuotas = std::unordered_map<std::string, bool>;
  mutable std::mutex quotas_mu;
  std::shared_ptr<const KeyQuotas> key_quotas = std::make_shared<const KeyQuotas>();
  device::Namer namer;
  // What the agents' lanes reach of the engine; cut off first thing when the engine goes.
  const std::shared_ptr<AgentLink> agent_link;
  // Every read and write of one agent's files, in turn, indexed by agents::Tool; and the reads of
  // the import, which go through all four agents' files.
  std::array<FileLane, 4> agent_lanes;
  FileLane import_lane;

  // For diagnostics and tests: finished background passes and finished gateway task runs.
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> serve_runs{0};

  // Runs `task` on the runtime, counted in `tasks`; an exception it ends with is logged as `what`
  // ending abnormally.
  void spawn_detached(std::function<boost::asio::awaitable<void>()> task, std::string_view what);
};

// For diagnostics and tests: how many times this thread read the coding agents' statuses.
std::uint64_t agent_reads_on_this_thread();

// The background loop: one pass now, then one every pass period or at once on a wake-up. Holds
// the engine only during a pass, so the engine can be freed while the loop waits.
boost::asio::awaitable<void> run_background(std::weak_ptr<Inner> weak, std::shared_ptr<Wake> wake,
                                            std::chrono::milliseconds period);

template <class T>
boost::asio::awaitable<cloud::Outcome<T>> Inner::cloud_call(cloud::Operation<T> op) {
  std::string proxy;
  {
    std::lock_guard lock(state_mu);
    proxy = state.config.settings.upstream_proxy;
  }
  co_return co_await cloud::call(clients, std::move(proxy), op);
}

template <class T, class Work>
Pending<T> Inner::spawn_slow(Work work) {
  auto [reply, pending] = make_pending<T>();
  auto self = shared_from_this();
  auto shared_reply = std::make_shared<Reply<T>>(std::move(reply));
  spawn_detached(
      [self, shared_reply, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        shared_reply->send(co_await work(self));
      },
      "慢操作");
  return std::move(pending);
}

}  // namespace engine
