/*
 * Reconciles the listener in the engine's gateway slot with the settings, and empties that slot at
 * shutdown. Both coroutines take the slot's async lock first and keep it across their awaits,
 * while the state lock is held only for short blocks that copy settings out or write the status
 * back.
 */
#include "engine/serve.hpp"

#include "common/log.hpp"
#include "engine/inner.hpp"
#include "gateway/handler.hpp"

#include <fmt/format.h>

namespace gateway {

namespace {

constexpr std::string_view kCategory = "网关";

// The handler owns its Gate, so the LAN flag inside is fixed for the listener's life; this is one
// reason a changed flag needs a new listener.
Handler handler_for(Gate gate) {
  return [gate = std::move(gate)](Request req) { return handle(gate, std::move(req)); };
}

}  // namespace

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (a lambda); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
boost::asio::awaitable<void> serve(std::shared_ptr<engine::Inner> inner) {
  auto& slot = *inner->server;
  auto held = co_await slot.lock.lock();
  // Counts the run on each way out from here, the early return included. Being declared after the
  // held lock, it is destroyed first, so the count rises before the next run gets the slot.
  struct Counted {
    std::atomic<std::uint64_t>& runs;
    ~Counted() { ++runs; }
  } counted{inner->serve_runs};

  bool on = false;
  bool lan = false;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(inner->state_mu);
    // Looked at after the slot is obtained, so a run that waited there through a shutdown starts
    // nothing.
    if (inner->state.shut_down) co_return;
    const auto& s = inner->state.config.settings;
    on = s.gateway_on;
    lan = s.lan;
    port = s.port;
  }

  if (slot.running && (!on || slot.running->port != port || slot.running->lan != lan)) {
    auto running = std::move(*slot.running);
    slot.running.reset();
    co_await running.server->stop(kStopGrace);
    inner->log_event_str(common::EventLevel::info, kCategory, "网关已停止");
  }

  // Stays empty unless the start fails, which clears the sentence of an earlier failure.
  std::string text;
  if (on && !slot.running) {
    const std::string address = lan ? "0.0.0.0" : "127.0.0.1";
    std::vector<std::string> addresses{address};
    // The IPv6 loopback is a courtesy: a failure there leaves IPv4 serving.
    if (!lan) addresses.push_back("::1");
    Server::BindError error;
    ServerOptions options;
    options.connection_executors = inner->io_executors();
    auto server = Server::start(inner->context().get_executor(), addresses, port,
                                handler_for(Gate{inner->gateway, lan}), options, &error);
    if (!server) {
      text = error.in_use ? fmt::format("端口 {} 已被占用,请换一个端口", port)
                          : fmt::format("无法监听端口 {}: {}", port, error.text);
      inner->log_event(common::EventLevel::error, kCategory, "网关没能启动:" + text);
    } else {
      slot.running = RunningServer{std::move(server), port, lan};
      inner->log_event(common::EventLevel::info, kCategory,
                       fmt::format("网关已启动:{}:{}", address, port));
    }
  }

  {
    std::lock_guard lock(inner->state_mu);
    auto& status = inner->state.status;
    status.text = std::move(text);
    status.port = port;
    status.gateway_on = on;
    status.lan = lan;
    status.running = slot.running.has_value();
    // With two runs due, the first leaves one and the status still says starting; the second
    // leaves none and clears it.
    if (inner->state.serves_due > 0) --inner->state.serves_due;
    status.starting = inner->state.serves_due > 0;
  }
  inner->changes.send();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Waits for a run in progress, then stops whatever listener that run left.
boost::asio::awaitable<void> stop_serving(std::shared_ptr<engine::Inner> inner) {
  auto& slot = *inner->server;
  auto held = co_await slot.lock.lock();
  if (!slot.running) co_return;
  auto running = std::move(*slot.running);
  slot.running.reset();
  co_await running.server->stop(kStopGrace);
}

}  // namespace gateway
