#pragma once

// The gateway task: brings the local listener in line with the settings. The engine spawns it at
// start and after every configuration commit that changed the port, the LAN flag or the gateway
// switch. Each run holds the engine's gateway slot from its first step to its last, so runs never
// overlap; a run spawned while another is under way waits for it.

#include "engine/async.hpp"
#include "gateway/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace engine {
class Inner;
}

namespace gateway {

// The listener in the engine's gateway slot, with the port and LAN flag it was started with.
struct RunningServer {
  std::shared_ptr<Server> server;
  std::uint16_t port = 0;
  bool lan = false;
};

// Time a stopping listener gives the requests in progress.
inline constexpr std::chrono::seconds kStopGrace{5};

// One run: stops the listener when the switch is off or the port or LAN flag changed ("网关已停止"),
// starts one when the switch is on and none runs ("网关已启动:<address>:<port>", or
// "网关没能启动:<why>" with the reason as the status text), writes the gateway status and signals
// the change. After the engine's shutdown a run does nothing.
boost::asio::awaitable<void> serve(std::shared_ptr<engine::Inner> inner);

// The engine's shutdown: empties the slot and stops what ran there, without notice or status.
boost::asio::awaitable<void> stop_serving(std::shared_ptr<engine::Inner> inner);

}  // namespace gateway

namespace engine {

struct GatewaySlot {
  explicit GatewaySlot(boost::asio::any_io_executor ex) : lock(std::move(ex)) {}
  AsyncLock lock;
  std::optional<gateway::RunningServer> running;
};

}  // namespace engine
