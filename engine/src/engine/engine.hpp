#pragma once

// The engine facade: the one object through which the user interface reaches the configuration,
// the stores, the gateway and the network operations. `Engine` is a handle; copies share one
// engine, which lives as long as any handle or any task holding one.
//
// Every operation takes the engine's state lock only for its own short work. Quick operations
// return their result at once (owned copies); slow ones return a Pending reply (engine/pending.hpp).
// Changes the views show are announced on the change feed after the lock is released.
//
// Thread safety: every operation may be called from any thread; the user interface calls them from
// its main thread. start and shutdown are called once each, from the main thread.

#include "common/events.hpp"
#include "common/result.hpp"
#include "engine/changes.hpp"
#include "engine/pending.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"
#include "usage/ledger.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine {

class Inner;
class Engine;

// The gateway as the pages show it.
struct GatewayStatus {
  std::string text;  // empty while it runs normally, else why the last start failed
  std::uint16_t port = 18800;
  bool gateway_on = true;
  bool running = false;  // a listener is bound
  bool lan = false;
  friend bool operator==(const GatewayStatus&, const GatewayStatus&) = default;
};

struct CostSummary {
  std::uint64_t cost = 0;      // millionths of a US dollar, at current prices
  std::uint64_t unpriced = 0;  // successful requests of models without any price
  friend bool operator==(const CostSummary&, const CostSummary&) = default;
};

// The cloud steps of a background pass, run in the loop's own task after saving: the settings-sync
// round, then the share refresh and republish timing. They take the state lock only for decisions
// and copies, never across an await.
class CloudSteps {
 public:
  virtual ~CloudSteps() = default;
  virtual boost::asio::awaitable<void> round_step(Engine engine) = 0;
  virtual boost::asio::awaitable<void> share_step(Engine engine) = 0;
};

struct Options {
  // Wall clock, Unix milliseconds: usage days and quota periods read it.
  std::function<std::int64_t()> clock;
  // Monotonic clock, milliseconds from any fixed start: the save rule's time reads it, so that a
  // wall clock set back does not hold saves off. Unset: the system's steady clock.
  std::function<std::int64_t()> monotonic;
  // The keep-awake child's command line for this process's id (the platform layer builds it).
  // Unset: keep-awake never starts a child.
  std::function<std::vector<std::string>(long pid)> keep_awake_command;
  // Longest wait between two passes of the background loop.
  std::chrono::milliseconds pass_period{2000};
  // None until the cloud part exists.
  std::shared_ptr<CloudSteps> cloud;
};

class Engine {
 public:
  // Reads the data directory's state files, builds the runtime and the gateway's shared state,
  // pushes the configuration and starts the gateway task and the background loop. Never fails;
  // when no runtime can be built the process ends with "无法创建异步运行时".
  static Engine start(const std::filesystem::path& data_dir, Options options = {});

  // Forced save, keep-awake child killed and reaped, gateway stopped (at most 5 s for requests in
  // progress). Blocks the caller until done. The handle stays usable for quick operations.
  void shutdown() const;

  // A new receiving end of the change feed.
  std::shared_ptr<ChangeReceiver> changes() const;

  model::Config config() const;
  model::Settings settings() const;
  // Applies `change` to a copy of the settings; nothing, or the proxy check's message (then
  // nothing is stored).
  std::optional<std::string> edit_settings(const std::function<void(model::Settings&)>& change) const;
  // A fresh local key through the settings edit; the edit's message when it was refused.
  common::Result<std::string> reset_local_key() const;
  // Asks for a sync round when signed in and the last one is over 60 s old; wakes the loop.
  void on_foreground() const;

  usage::Cell today() const;
  usage::Cell month() const;
  CostSummary cost_today() const;
  CostSummary cost_month() const;
  // 0 today, 1 the last 7 days, 2 the last 30 days, anything else all days.
  usage::Report usage_report(std::uint8_t period) const;
  // Newest first, at most 500.
  std::vector<gateway::RequestRecord> recent(std::size_t count) const;
  // Newest first, at most 200.
  std::vector<common::Event> events() const;
  std::optional<std::string> notice() const;
  void dismiss_notice() const;
  GatewayStatus gateway() const;
  // The served model names of the gateway's current route table.
  std::vector<std::string> models() const;
  // Empties usage, per-key usage and the request log; the files follow at the next due save.
  void clear_usage() const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  friend class Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace engine
