#include "common/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#if defined(__linux__)
#include <sched.h>
#endif

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(Runtime, WorkerCountByProcessors) {
  const std::pair<long, std::size_t> cases[] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2},
                                                {3, 3},  {4, 4}, {8, 4}, {12, 4}};
  for (auto [cpus, want] : cases) EXPECT_EQ(common::worker_count(cpus), want) << cpus;
}

TEST(Runtime, ShardsAndWorkersKeepToSeparateProcessors) {
  struct Case {
    std::vector<int> allowed;
    std::size_t shards, workers;
    std::vector<int> want_shards, want_workers;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, 4, 4, {0, 1, 2}, {3}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4, 4, {0, 1, 2, 3}, {4, 5, 6, 7}},
      {{0, 1, 2, 3, 4, 5}, 4, 4, {0, 1, 2, 3}, {4, 5}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 4, 4, {0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11}},
      {{2, 5, 7}, 3, 3, {2, 5}, {7}},
      // Too few processors, or no shards to keep clear: no restriction.
      {{0, 1}, 2, 2, {}, {}},
      {{}, 4, 4, {}, {}},
      {{0, 1, 2, 3}, 0, 4, {}, {}},
  };
  for (const auto& c : cases) {
    const auto split = common::split_processors(c.allowed, c.shards, c.workers);
    EXPECT_EQ(split.shards, c.want_shards) << c.allowed.size() << " processors";
    EXPECT_EQ(split.workers, c.want_workers) << c.allowed.size() << " processors";
  }
}

#if defined(__linux__)
std::vector<int> processors_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

std::vector<int> processors_on(boost::asio::io_context& ctx) {
  std::promise<std::vector<int>> seen;
  boost::asio::post(ctx, [&] { seen.set_value(processors_of_this_thread()); });
  return seen.get_future().get();
}

TEST(Runtime, ThreadsRunOnTheProcessorsOfTheirKind) {
  const auto allowed = processors_of_this_thread();
  const auto split = common::split_processors(allowed, 2, 2);
  common::Runtime rt("zz-test", 2, 2);
  EXPECT_EQ(processors_on(rt.context()), split.workers.empty() ? allowed : split.workers);
  for (std::size_t i = 0; i < rt.shards(); ++i)
    EXPECT_EQ(processors_on(rt.shard(i)), split.shards.empty() ? allowed : split.shards) << i;
}
#endif

std::string name_on(boost::asio::io_context& ctx) {
  std::promise<std::string> name;
  boost::asio::post(ctx, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  return name.get_future().get();
}

TEST(Runtime, BuildsBetweenTwoAndFourNamedWorkersAndAsManyShards) {
  auto rt = common::runtime("zirozuru");
  ASSERT_TRUE(rt.ok());
  const auto n = (*rt)->workers();
  EXPECT_EQ(n, common::worker_count(static_cast<long>(std::thread::hardware_concurrency())));
  EXPECT_EQ((*rt)->shards(), n);
  EXPECT_FALSE((*rt)->running_in_this_thread());
  std::promise<bool> inside;
  boost::asio::post((*rt)->shard(n - 1),
                    [&] { inside.set_value((*rt)->running_in_this_thread()); });
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_EQ(name_on((*rt)->context()), "zirozuru");
  // Each shard is its own thread.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(name_on((*rt)->shard(i)), "zirozuru-io");
    std::promise<std::thread::id> id;
    boost::asio::post((*rt)->shard(i), [&] { id.set_value(std::this_thread::get_id()); });
    std::ostringstream text;
    text << id.get_future().get();
    ids.insert(text.str());
  }
  EXPECT_EQ(ids.size(), n);
}

TEST(Runtime, AShardThreadKnowsItsShardAndNoOtherThreadHasOne) {
  common::Runtime rt("zirozuru", 2, 2);
  EXPECT_EQ(common::Runtime::this_shard(), nullptr);
  const auto shard_seen = [](boost::asio::io_context& ctx) {
    std::promise<boost::asio::io_context*> seen;
    boost::asio::post(ctx, [&] { seen.set_value(common::Runtime::this_shard()); });
    return seen.get_future().get();
  };
  EXPECT_EQ(shard_seen(rt.context()), nullptr);
  for (std::size_t i = 0; i < rt.shards(); ++i)
    EXPECT_EQ(shard_seen(rt.shard(i)), &rt.shard(i)) << i;
}

TEST(Runtime, LongNamesAreCutToFitAThreadName) {
  common::Runtime rt("zirozuru-engine-workers", 2, 1);
  EXPECT_EQ(name_on(rt.context()), "zirozuru-engine");
  EXPECT_EQ(name_on(rt.shard(0)), "zirozuru-engine");
}

TEST(Runtime, AThrowingHandlerDoesNotTakeItsWorkerDown) {
  common::Runtime rt("zz-test", 2);
  for (int i = 0; i < 4; ++i)
    boost::asio::post(rt.context(), [] { throw std::runtime_error("boom"); });
  // Both workers still serve: two handlers that each wait for the other can only finish when
  // they run at the same time.
  std::promise<void> a, b;
  auto fa = a.get_future().share();
  auto fb = b.get_future().share();
  std::promise<void> done1, done2;
  boost::asio::post(rt.context(), [&] {
    a.set_value();
    fb.wait();
    done1.set_value();
  });
  boost::asio::post(rt.context(), [&] {
    b.set_value();
    fa.wait();
    done2.set_value();
  });
  done1.get_future().wait();
  done2.get_future().wait();
  rt.stop();
  rt.stop();  // idempotent
}

// What is left waiting in one context when the runtime goes may hold an object of another: a
// worker's task a connection accepted onto a shard, a shard's task a socket of the workers. All of
// it goes while every context still stands; in any other order one of the two sockets is
// destroyed after its context (AddressSanitizer reports a use after free).
TEST(Runtime, WorkLeftInOneContextMayHoldObjectsOfAnother) {
  namespace asio = boost::asio;
  auto rt = std::make_unique<common::Runtime>("zz-test", 1, 1);
  // A wait that never ends on its own, in `where`, holding `held` until it is destroyed.
  const auto hold = [](asio::io_context& where, std::shared_ptr<void> held) {
    auto timer = std::make_shared<asio::steady_timer>(where, std::chrono::hours(24));
    timer->async_wait([timer, held](boost::system::error_code) {});
  };
  auto shard_socket = std::make_shared<asio::ip::tcp::socket>(rt->shard(0));
  shard_socket->open(asio::ip::tcp::v4());
  auto worker_socket = std::make_shared<asio::ip::tcp::socket>(rt->context());
  worker_socket->open(asio::ip::tcp::v4());
  const std::weak_ptr<void> watched[] = {shard_socket, worker_socket};
  hold(rt->context(), std::exchange(shard_socket, nullptr));
  hold(rt->shard(0), std::exchange(worker_socket, nullptr));
  for (const auto& w : watched) EXPECT_FALSE(w.expired());
  rt.reset();
  for (const auto& w : watched) EXPECT_TRUE(w.expired());
}

}  // namespace
