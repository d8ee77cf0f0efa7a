/*
 * Checks how config commits reach the gateway: which edits start a new gateway task, what status
 * and events it leaves, and whether the port really answers over HTTP. Gateway runs take turns on
 * a lock in the server slot and are counted in `serve_runs`. The status can name a new port while
 * the old listener is still up, so tests wait for the run count, `running` or `starting` before
 * they assert on the outcome. Provider health, prices and client keys are checked on the gateway's
 * side of a commit as well.
 */
#include "engine_support.hpp"

#include "engine/serve.hpp"
#include "gateway/route/health.hpp"
#include "gateway/test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>

namespace engine_test {
namespace {

using GatewayTest = EngineFixture;

model::Provider provider(std::string id, std::string model_id) {
  model::Provider p;
  p.id = std::move(id);
  // Reads `p.id`, because `id` itself was moved from on the line before.
  p.name = "P-" + p.id;
  p.base_url = "http://127.0.0.1:1";
  p.api_keys = {"sk-test"};
  model::ModelCfg m;
  m.id = std::move(model_id);
  m.price = model::Price{1.0, 2.0, 0.0, 0.0};
  p.models.push_back(m);
  return p;
}

// Keeps the order of `events()`, newest first, so expected lists read backwards in time.
std::vector<std::string> texts(const engine::Engine& e) {
  std::vector<std::string> out;
  for (const auto& ev : e.events()) out.push_back(ev.text);
  return out;
}

TEST_F(GatewayTest, DeletingAProviderDropsItsHealthAndPrices) {
  model::Config c = config_with(false);
  c.providers = {provider("p1", "alpha"), provider("p2", "beta")};
  write_config(dir.path(), c);
  auto& e = start();
  // This reference is used again after the commit, so the commit has to update the gateway's
  // health object in place rather than replace it.
  auto& health = inner().gateway->health();
  health.failure("p1", 0, gateway::chat::FailureClass::Transient, std::nullopt, "boom");
  // Both providers get the same failure, so that p2 keeping its entry shows the commit drops only
  // what was deleted.
  health.failure("p2", 0, gateway::chat::FailureClass::Transient, std::nullopt, "boom");
  ASSERT_TRUE(inner().prices()->price("p1", "alpha"));
  EXPECT_EQ(e.models(), (std::vector<std::string>{"alpha", "beta"}));

  ASSERT_FALSE(inner().commit([](model::Config& cfg) -> std::optional<std::string> {
    std::erase_if(cfg.providers, [](const auto& p) { return p.id == "p1"; });
    // An empty optional accepts the change. `commit` reports in the same way, which is why success
    // is asserted with ASSERT_FALSE.
    return std::nullopt;
  }));
  EXPECT_FALSE(health.state("p1", 0));
  EXPECT_TRUE(health.state("p2", 0));
  // The prices are fetched anew after the commit; a pointer kept from before could still show the
  // old table.
  EXPECT_FALSE(inner().prices()->price("p1", "alpha"));
  EXPECT_TRUE(inner().prices()->price("p2", "beta"));
  // The route table changed with the same commit.
  EXPECT_EQ(e.models(), (std::vector<std::string>{"beta"}));
}

TEST_F(GatewayTest, ADisabledKeyIsPushedAndRefusedAsDisabled) {
  model::Config c = config_with(true);
  model::ClientKey k;
  k.id = "k1";
  k.name = "Off";
  k.key = "qv-" + std::string(40, 'd');
  k.enabled = false;
  c.keys.push_back(k);
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  // The disabled key is handed to the gateway rather than filtered out. That lets the gateway tell
  // it from an unknown key and answer with the message checked below.
  ASSERT_EQ(inner().gateway->keys()->size(), 1u);
  EXPECT_FALSE(inner().gateway->keys()->front().enabled);

  testing_http::Client client(c.settings.port);
  auto r = client.get("/v1/models", {{"authorization", "Bearer " + k.key}});
  EXPECT_GE(r.status, 400);
  EXPECT_NE(r.body.find("这个访问密钥已被停用。"), std::string::npos) << r.body;
  // The same request with the local key succeeds, so the refusal above was about the key and not
  // about the route or the gateway.
  auto ok = client.get("/v1/models", {{"authorization", "Bearer " + c.settings.local_key}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(GatewayTest, OnlyACommitThatChangesPortLanOrSwitchStartsAGatewayTask) {
  model::Config c = config_with(true);
  write_config(dir.path(), c);
  auto& e = start();
  // The run counts itself only once it has reported the gateway running.
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() >= 1 && e.gateway().running; }));
  ASSERT_EQ(inner().serve_runs.load(), 1u);
  const std::string started = fmt::format("网关已启动:127.0.0.1:{}", c.settings.port);
  EXPECT_EQ(texts(e), std::vector<std::string>{started});

  // Neither field affects the listener, so this commit must not start a task. That cannot be seen
  // at once; the run count after the next edit proves it.
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) {
    s.theme = model::Theme::dark;
    s.max_attempts = 7;
  }));

  const std::uint16_t other = free_port();
  ASSERT_FALSE(e.edit_settings([&](model::Settings& s) { s.port = other; }));
  // Written by the commit itself, before the task runs.
  EXPECT_EQ(e.gateway().port, other);
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() >= 2 && e.gateway().running; }));
  // Runs are served in turn: had the first edit spawned one, it would have run before this one.
  EXPECT_EQ(inner().serve_runs.load(), 2u);
  // Newest first: the start on the new port, the stop of the old listener, the first start. An
  // extra restart from the theme edit would add entries here.
  EXPECT_EQ(texts(e), (std::vector<std::string>{fmt::format("网关已启动:127.0.0.1:{}", other),
                                                "网关已停止", started}));
  EXPECT_EQ(e.gateway(), (engine::GatewayStatus{"", other, true, true, false}));
  EXPECT_EQ(testing_http::Client(other).get("/health").status, 200);
  // Status 0 is the client's result when nothing answers, so the old port has been given up.
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 0);
}

TEST_F(GatewayTest, TheStatusSaysAStartIsOnItsWayUntilItsTaskHasReported) {
  model::Config c = config_with(true);
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() >= 1 && e.gateway().running; }));
  EXPECT_FALSE(e.gateway().starting);

  // The gateway's slot held, so the task the edit spawns waits behind it. The holder polls a flag
  // rather than waiting on a timer cancelled from here: a cancel that lands before its wait began
  // would hold the slot for good. The flag is also set when the test fails early, so the engine's
  // shutdown does not wait on the slot forever.
  std::promise<void> held;
  // Shared ownership, because the coroutine below may still be polling the flag when this
  // function's locals are gone.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // As a local of the test body it is destroyed before the fixture is torn down, on the early
  // return of a failed ASSERT too.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { flag->store(true); }
  } release_on_exit{released};
  boost::asio::co_spawn(
      inner().context(),
      [&held, released, slot = inner().server.get()]() -> boost::asio::awaitable<void> {
        // The guard lives in the coroutine's frame, so the slot stays locked until the loop ends
        // and the coroutine finishes.
        auto guard = co_await slot->lock.lock();
        // Signalled only with the lock in hand. `held` is captured by reference, and is not
        // touched after this line.
        held.set_value();
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        while (!released->load()) {
          tick.expires_after(std::chrono::milliseconds(1));
          boost::system::error_code ec;
          // A timer error goes into `ec` instead of being thrown; an exception here would end the
          // coroutine and free the slot too early.
          co_await tick.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
      },
      boost::asio::detached);
  // Without this wait the edit's task could reach the lock first, and the status would no longer
  // show the state in between.
  held.get_future().wait();

  const std::uint16_t other = free_port();
  ASSERT_FALSE(e.edit_settings([&](model::Settings& s) { s.port = other; }));
  // Still the old listener: only `starting` tells that this is not yet the new port's outcome.
  const auto before = e.gateway();
  EXPECT_TRUE(before.starting);
  EXPECT_TRUE(before.running);
  EXPECT_EQ(before.port, other);

  released->store(true);
  // Waiting on `running` would prove nothing, as it is already true for the old listener.
  // `starting` turns false only when the new task has reported.
  ASSERT_TRUE(wait_until([&] { return !e.gateway().starting; }));
  EXPECT_EQ(e.gateway(), (engine::GatewayStatus{"", other, true, true, false}));
  EXPECT_EQ(testing_http::Client(other).get("/health").status, 200);
}

TEST_F(GatewayTest, ARunWithNothingToChangeLeavesTheServerAlone) {
  model::Config c = config_with(true);
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  // Taken before the extra run: a restart would log a stop and a start, so an unchanged count
  // shows that the listener was left in place.
  const auto events = e.events().size();
  inner().spawn_serve();
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 2; }));
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  EXPECT_EQ(e.events().size(), events);
  EXPECT_EQ(e.gateway().text, "");
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 200);
}

TEST_F(GatewayTest, APortInUseIsReportedAndRetriedByTheNextRun) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor keeps listening on it, so the
  // gateway's own bind is sure to fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  model::Config c = config_with(true);
  c.settings.port = port;
  write_config(dir.path(), c);
  auto& e = start();
  // The failure is told by the status text, so the wait needs that as well as the run count.
  ASSERT_TRUE(
      wait_until([&] { return inner().serve_runs.load() == 1 && !e.gateway().text.empty(); }));
  const std::string why = fmt::format("端口 {} 已被占用,请换一个端口", port);
  EXPECT_EQ(e.gateway(), (engine::GatewayStatus{why, port, true, false, false}));
  EXPECT_TRUE(has_event("网关没能启动:" + why, common::EventLevel::error, "网关"));

  taken.close();
  // Freeing the port changes no setting and so starts no task; the retry has to be asked for.
  inner().spawn_serve();
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  // A successful start also clears the error text of the failed one.
  EXPECT_EQ(e.gateway().text, "");
  EXPECT_TRUE(
      has_event(fmt::format("网关已启动:127.0.0.1:{}", port), common::EventLevel::info, "网关"));
}

TEST_F(GatewayTest, SwitchingTheGatewayOffStopsItAndOnStartsIt) {
  model::Config c = config_with(true);
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.gateway_on = false; }));
  // Waits for the second run to be counted as well as for the stop, so that run is over before the
  // switch is turned on again.
  ASSERT_TRUE(wait_until([&] { return !e.gateway().running && inner().serve_runs.load() == 2; }));
  EXPECT_TRUE(has_event("网关已停止", common::EventLevel::info, "网关"));
  EXPECT_FALSE(e.gateway().gateway_on);
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 0);

  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.gateway_on = true; }));
  // `running` is known to be false here, so this wait can only end through a new start.
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 200);
}

TEST_F(GatewayTest, WithLanAccessItListensOnAllAddresses) {
  model::Config c = config_with(true);
  c.settings.lan = true;
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  EXPECT_TRUE(has_event(fmt::format("网关已启动:0.0.0.0:{}", c.settings.port),
                        common::EventLevel::info, "网关"));
  EXPECT_TRUE(e.gateway().lan);
}

TEST_F(GatewayTest, ShutdownStopsTheGatewayAndNoLaterRunStartsIt) {
  model::Config c = config_with(true);
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  e.shutdown();
  // Checked with no wait in between: the listener must be closed by the time `shutdown()` returns.
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 0);
  inner().spawn_serve();
  // The config still has the gateway switched on, and the late run is executed and counted. It is
  // the shutdown that keeps this run from opening the port again.
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 2; }));
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 0);
  // Quick operations still answer.
  EXPECT_EQ(e.settings().port, c.settings.port);
}

}  // namespace
}  // namespace engine_test
