/*
 * Drives a started engine through its public calls and checks the async pieces beneath them:
 * one-shot replies, the change feed and the wake signal. The fixture tests write a config before
 * they start the engine, then use `inner()` to inject data or to wait for background work to be
 * counted. Replies, the feed and `Wake` are built directly, with no engine behind them. Most waits
 * in the `Wake` tests carry a time limit, so a lost notification shows as a failed check.
 */
#include "engine_support.hpp"

#include "engine/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace engine_test {
namespace {

using engine::account::SyncTesting;

using FacadeTest = EngineFixture;

TEST_F(FacadeTest, EventsAreNewestFirstAndAtMost200) {
  write_config(dir.path(), config_with(false));
  auto& e = start();
  EXPECT_TRUE(e.events().empty());
  // Writes e0 to e249. With 200 kept, the oldest survivor is number 250 - 200 = 50, which is why
  // the list runs from e249 down to e50.
  for (int i = 0; i < 250; ++i)
    inner().log_event(common::EventLevel::info, "存储", "e" + std::to_string(i));
  const auto events = e.events();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().text, "e249");
  EXPECT_EQ(events.back().text, "e50");
}

TEST_F(FacadeTest, NoticeIsNoneAfterACleanStartAndDismissingStillSignals) {
  write_config(dir.path(), config_with(false));
  auto& e = start();
  EXPECT_FALSE(e.notice());
  // The subscription below must come after the gateway task's first run, whose own change message
  // would otherwise satisfy `try_receive()` even if dismissing sent nothing.
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
  auto rx = e.changes();
  e.dismiss_notice();
  EXPECT_TRUE(rx->try_receive());
  EXPECT_FALSE(e.notice());
}

TEST_F(FacadeTest, UsageSumsAndCostsAtCurrentPrices) {
  model::Config c = config_with(false);
  model::Provider p;
  p.id = "p1";
  p.name = "P";
  model::ModelCfg m;
  m.id = "m";
  // The first record costs 1,000,000 tokens at $2 plus 500,000 at $4 per million, so $4. The
  // totals below are therefore in millionths of a dollar: 4,000,000 for today, and 5,000,000 for
  // the month with the earlier $1 added.
  m.price = model::Price{2.0, 4.0, 0.0, 0.0};  // per million tokens
  p.models.push_back(m);
  c.providers.push_back(p);
  write_config(dir.path(), c);
  auto& e = start();
  const std::int64_t day = 24LL * 3600 * 1000;
  sink().record(record_at(*clock, "", 1'000'000, 500'000));    // $2 + $2
  // The month totals count this record only if the fixture's clock stands on the third of a month
  // or later; before that, two days back would fall in the previous month.
  sink().record(record_at(*clock - 2 * day, "", 500'000, 0));  // earlier this month: $1
  // A request without a price still counts towards requests and tokens (1,000,000 + 10 input),
  // adds nothing to the cost, and appears as the 1 in the cost summaries.
  auto unpriced = record_at(*clock, "", 10, 10);
  unpriced.upstream_model = "zz-model-nobody-prices";
  sink().record(unpriced);

  EXPECT_EQ(e.today().requests, 2u);
  EXPECT_EQ(e.today().input, 1'000'010u);
  EXPECT_EQ(e.month().requests, 3u);
  EXPECT_EQ(e.cost_today(), (engine::CostSummary{4'000'000, 1}));
  EXPECT_EQ(e.cost_month(), (engine::CostSummary{5'000'000, 1}));
  EXPECT_EQ(e.usage_report(usage::Range::today).total.cost, 4'000'000u);
  // Records lie on two dates with an empty day between them, and that empty day gets no entry.
  EXPECT_EQ(e.usage_report(usage::Range::all).days.size(), 2u);
  const auto recent = e.recent(2);
  ASSERT_EQ(recent.size(), 2u);
  // This record has the same clock value as the first one, so what puts it in front is that it was
  // recorded last.
  EXPECT_EQ(recent[0].upstream_model, "zz-model-nobody-prices");
}

TEST_F(FacadeTest, SettingsEditsAndTheLocalKey) {
  model::Config c = config_with(false);
  write_config(dir.path(), c);
  auto& e = start();
  // The gateway task's own change message comes first.
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
  auto rx = e.changes();

  // The returned optional holds the reason for a refusal, and is empty when the edit went through.
  // A refused edit must leave the settings as they were and send no change message.
  auto refused = e.edit_settings([](model::Settings& s) { s.upstream_proxy = "ftp://proxy"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "代理地址要以 http://、https:// 或 socks5:// 开头");
  EXPECT_EQ(e.settings(), c.settings);
  EXPECT_FALSE(rx->try_receive());

  // Sanitised on the way in; a blank local key is replaced.
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) {
    // Zero attempts is raised to 1 rather than refused, so this edit succeeds.
    s.max_attempts = 0;
    s.local_key = "  ";
  }));
  EXPECT_TRUE(rx->try_receive());
  EXPECT_EQ(e.settings().max_attempts, 1u);
  // The two blanks are gone: a generated key has 43 characters.
  EXPECT_EQ(e.settings().local_key.size(), 43u);
  // The gateway must see the new key together with the engine, or it would go on checking clients
  // against the old one.
  EXPECT_EQ(inner().gateway->settings().local_key, e.settings().local_key);

  auto key = e.reset_local_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(e.settings().local_key, *key);
  EXPECT_EQ(inner().gateway->settings().local_key, *key);
}

TEST_F(FacadeTest, ResettingTheLocalKeyReportsARefusedEdit) {
  model::Config c = config_with(false);
  // The start accepts this value from the file. The check runs on the settings as a whole at the
  // next edit, so even a key reset, which leaves the proxy alone, is refused and the old key
  // stays.
  c.settings.upstream_proxy = "ftp://stored-before";  // a file edited by hand
  write_config(dir.path(), c);
  auto& e = start();
  auto key = e.reset_local_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.message(), "代理地址要以 http://、https:// 或 socks5:// 开头");
  EXPECT_EQ(e.settings().local_key, c.settings.local_key);
}

TEST_F(FacadeTest, ForegroundAsksForARoundOnlyAfterAMinute) {
  write_config(dir.path(), config_with(false));
  // A real round would take the request (and clear the flag) before the test reads it.
  auto o = options();
  o.cloud = std::make_shared<NoCloudSteps>();
  start(std::move(o));
  // On the monotonic clock: the wall clock set back an hour changes nothing.
  *clock -= 3'600'000;
  // The limit is strict: 61 seconds since the last round asks for a new one, exactly 60 does not.
  // With no round yet the request is made at once, and without a token it is not made however long
  // ago the round was.
  struct Case {
    std::string token;
    std::optional<std::int64_t> synced_ago;  // seconds; none: no round of this run yet
    bool requested;
  } cases[] = {{"t", 61, true}, {"t", 60, false}, {"t", std::nullopt, true}, {"", 1000, false}};
  for (const auto& c : cases) {
    {
      // The engine's threads share this state, so it is set under its mutex. The block ends before
      // `on_foreground()` so that the call is not made with the mutex held.
      std::lock_guard lock(inner().state_mu);
      SyncTesting::account(inner().state.sync).token = c.token;
      // Cleared first, because the third case has no time of its own and would otherwise inherit
      // the 60 seconds of the second.
      SyncTesting::round(inner().state.sync).synced_mono.reset();
      if (c.synced_ago)
        SyncTesting::round(inner().state.sync).synced_mono = *mono - *c.synced_ago * 1000;
      // A flag left set by the previous case would make this one pass or fail for the wrong
      // reason.
      SyncTesting::round(inner().state.sync).requested = false;
    }
    eng->on_foreground();
    std::lock_guard lock(inner().state_mu);
    EXPECT_EQ(SyncTesting::round(inner().state.sync).requested, c.requested)
        << c.synced_ago.value_or(-1) << " " << c.token;
  }
}

TEST_F(FacadeTest, GatewayStatusRightAfterStartShowsTheSettings) {
  model::Config c = config_with(false);
  c.settings.lan = true;
  write_config(dir.path(), c);
  auto& e = start();
  // Read without waiting for the gateway task, so the port and the LAN flag cannot depend on that
  // task having run.
  const auto st = e.gateway();
  EXPECT_EQ(st.port, c.settings.port);
  EXPECT_FALSE(st.gateway_on);
  EXPECT_TRUE(st.lan);
  EXPECT_FALSE(st.running);
}

TEST_F(FacadeTest, SlowOperationsAnswerOnceOrCloseWhenTheirTaskFails) {
  write_config(dir.path(), config_with(false));
  start();
  auto ok = inner().spawn_slow<int>(
      [](std::shared_ptr<engine::Inner>) -> boost::asio::awaitable<common::Result<int>> {
        co_return 42;
      });
  auto out = ok.wait();
  ASSERT_TRUE(out && out->ok());
  // Two layers to unwrap: the optional says whether an answer came at all, the result inside
  // whether it was a value or an error.
  EXPECT_EQ(**out, 42);

  auto failed = inner().spawn_slow<int>(
      [](std::shared_ptr<engine::Inner>) -> boost::asio::awaitable<common::Result<int>> {
        throw std::runtime_error("broken");
        // Never reached, but the `co_return` makes this lambda a coroutine. Without it the
        // exception would leave the call itself instead of the awaited task.
        co_return 0;
      });
  // The exception ends the task before it answers, so the wait returns an empty outcome instead of
  // blocking or throwing.
  auto closed = failed.wait();
  EXPECT_FALSE(closed);
  // `settle` turns the empty outcome into an ordinary error result, so a caller has one kind of
  // failure to show.
  auto shown = engine::settle<int>(std::move(closed));
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.message(), "引擎已经停止");

  auto message = inner().spawn_slow<int>(
      [](std::shared_ptr<engine::Inner>) -> boost::asio::awaitable<common::Result<int>> {
        co_return common::err("连不上");
      });
  // The callback may run on another thread and holds `got` by reference; the `get()` below keeps
  // the promise alive until the text has arrived.
  std::promise<std::string> got;
  message.then([&](engine::Pending<int>::Outcome o) {
    got.set_value(o ? o->message() : std::string("(closed)"));
  });
  EXPECT_EQ(got.get_future().get(), "连不上");
}

TEST(PendingReply, DroppedUnsentIsClosed) {
  auto [reply, pending] = engine::make_pending<std::string>();
  EXPECT_FALSE(pending.ready());
  EXPECT_FALSE(pending.wait_for(1ms));
  { auto gone = std::move(reply); }
  // Ready means that waiting is over, not that a value exists: destroying the reply unsent settles
  // it with nothing.
  EXPECT_TRUE(pending.ready());
  EXPECT_FALSE(pending.wait());
}

TEST(ChangeFeed, MessagesCoalescePerReceiverAndCloseWithTheFeed) {
  auto feed = std::make_unique<engine::ChangeFeed>();
  auto a = feed->subscribe();
  auto b = feed->subscribe();
  int calls = 0;
  b->on_message([&] { ++calls; });
  feed->send();
  // Two sends before a read leave one message to receive, while `sent()` and the callback still
  // count both.
  feed->send();
  EXPECT_TRUE(a->try_receive());
  EXPECT_FALSE(a->try_receive());
  EXPECT_EQ(a->sent(), 2u);
  EXPECT_EQ(calls, 2);
  // The callback did not use up the message: `b` still has one waiting.
  EXPECT_TRUE(b->wait_for(1ms));
  feed.reset();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(a->wait_for(1h));  // returns at once: closed
}

TEST(ChangeFeed, AReceiverSubscribedAfterTheOthersWentGetsEveryLaterMessage) {
  engine::ChangeFeed feed;
  feed.send();
  { auto gone = feed.subscribe(); }
  feed.send();
  auto late = feed.subscribe();
  EXPECT_FALSE(late->try_receive());
  feed.send();
  EXPECT_TRUE(late->try_receive());
  feed.send();
  // Counts from the subscription on: the two sends before it are left out.
  EXPECT_EQ(late->sent(), 2u);
  late.reset();
  feed.send();
  auto again = feed.subscribe();
  feed.send();
  EXPECT_EQ(again->sent(), 1u);
}

TEST(Wake, ANotificationEndsTheWaitAtOnceAndTheTimerEndsItOtherwise) {
  boost::asio::thread_pool pool(1);
  engine::Wake wake;
  // Nobody is waiting yet, so the notification has to be remembered for the next wait to end at
  // once.
  wake.notify();
  wake.notify();
  wake.notify();
  auto woken =
      boost::asio::co_spawn(pool, wake.wait(std::chrono::hours(1)), boost::asio::use_future);
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  auto timed = boost::asio::co_spawn(pool, wake.wait(1ms), boost::asio::use_future);
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  wake.close();
  // Once closed, even an hour's wait returns straight away, so a loop blocked on it can finish.
  auto closed =
      boost::asio::co_spawn(pool, wake.wait(std::chrono::hours(1)), boost::asio::use_future);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  pool.join();
}

// The background loop's wait most often ends by its period; a change made while the pass that
// follows runs must still end the next wait at once, or a save waits a whole period.
TEST(Wake, ANotificationAfterAWaitTheTimerEndedIsKept) {
  boost::asio::thread_pool pool(2);
  engine::Wake wake;
  // In each round the notification arrives between two waits, and the hour-long one must pick it
  // up; a lost one fails at the 10-second limit.
  for (int i = 0; i < 20; ++i) {
    auto timed = boost::asio::co_spawn(pool, wake.wait(1ms), boost::asio::use_future);
    ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
    wake.notify();
    auto woken =
        boost::asio::co_spawn(pool, wake.wait(std::chrono::hours(1)), boost::asio::use_future);
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready) << "round " << i;
  }
  wake.close();
  pool.join();
}

// notify() comes from any thread (the gateway's, the window's) while the wait's own timer may end
// it on another: neither may lose a notification nor touch the wait once it is over.
TEST(Wake, NotificationsFromOtherThreadsRacingTheTimer) {
  boost::asio::thread_pool pool(4);
  engine::Wake wake;
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int n = 0; n < 3; ++n)
    notifiers.emplace_back([&wake, &stop, n] {
      while (!stop.load()) {
        wake.notify();
        // Pauses of 50, 87 and 124 microseconds, all well under the 1 ms timer, so notifications
        // land before, during and after its expiry.
        std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * n));
      }
    });
  auto waits = boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3000; ++i) co_await wake.wait(1ms);
      },
      boost::asio::use_future);
  // The result is kept and asserted only after the joins: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable terminates the program.
  const bool done = waits.wait_for(60s) == std::future_status::ready;
  stop = true;
  for (auto& t : notifiers) t.join();
  ASSERT_TRUE(done);
  // A notification after them all still ends the next wait.
  wake.notify();
  auto woken =
      boost::asio::co_spawn(pool, wake.wait(std::chrono::hours(1)), boost::asio::use_future);
  EXPECT_EQ(woken.wait_for(10s), std::future_status::ready);
  wake.close();
  pool.join();
}

TEST_F(FacadeTest, AWakeUpStartsTheNextPassAtOnce) {
  write_config(dir.path(), config_with(false));
  start();  // the pass period is an hour
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() == 1; }));
  // With the first pass counted and the next one an hour off, only this call can bring the count
  // to 2 in time.
  inner().notify_wake();
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() == 2; }));
}

}  // namespace
}  // namespace engine_test
