#include "common/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(Runtime, WorkerCountByProcessors) {
  const std::pair<long, std::size_t> cases[] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3},
                                                 {4, 4},  {8, 4}, {12, 4}};
  for (auto [cpus, want] : cases) EXPECT_EQ(common::worker_count(cpus), want) << cpus;
}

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
  boost::asio::post((*rt)->shard(n - 1), [&] { inside.set_value((*rt)->running_in_this_thread()); });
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
  boost::asio::post(rt.context(), [&] { a.set_value(); fb.wait(); done1.set_value(); });
  boost::asio::post(rt.context(), [&] { b.set_value(); fa.wait(); done2.set_value(); });
  done1.get_future().wait();
  done2.get_future().wait();
  rt.stop();
  rt.stop();  // idempotent
}

}  // namespace
