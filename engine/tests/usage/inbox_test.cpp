#include "usage/accounting.hpp"
#include "usage/inbox.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using usage_test::ms_at;
using usage_test::rec;
using usage_test::TempDir;

const std::int64_t kInboxDay = ms_at(2025, 3, 15);

// Records put from several threads while a taker keeps taking: every one arrives exactly once,
// each thread's in the order it put them, and only logged ones carry their line.
TEST(Inbox, ConcurrentPutsArriveOnceInOrderWithTheirLines) {
  usage::Inbox inbox;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = rec(kInboxDay, "p" + std::to_string(t), "m");
        r.input = static_cast<std::uint64_t>(i);
        inbox.put(std::move(r), i % 2 == 0);
      }
      ++done;
    });
  }
  std::vector<usage::Arrival> all;
  while (done.load() < kThreads || inbox.waiting() > 0) {
    for (auto& a : inbox.take()) all.push_back(std::move(a));
  }
  for (auto& p : putters) p.join();
  for (auto& a : inbox.take()) all.push_back(std::move(a));

  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(inbox.waiting(), 0u);
  std::vector<std::uint64_t> next(kThreads, 0);
  for (const auto& a : all) {
    const int t = a.record.provider_id.back() - '0';
    EXPECT_EQ(a.record.input, next[static_cast<std::size_t>(t)]++) << "thread " << t;
    EXPECT_EQ(a.logged, a.record.input % 2 == 0);
    if (a.logged)
      EXPECT_EQ(a.line, a.record.serialize() + "\n");
    else
      EXPECT_TRUE(a.line.empty());
  }
}

// Applying taken records does what recording them one by one does, taken as a list or as a batch
// left in place, pass after pass.
TEST(Inbox, ApplyingIsRecordingOneByOne) {
  TempDir a_dir;
  TempDir b_dir;
  TempDir c_dir;
  auto one_by_one = usage::Stores::load(a_dir.path(), kInboxDay, kInboxDay);
  auto applied = usage::Stores::load(b_dir.path(), kInboxDay, kInboxDay);
  auto batched = usage::Stores::load(c_dir.path(), kInboxDay, kInboxDay);
  usage::Inbox inbox;
  usage::Inbox batch_inbox;
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 60; ++i) {
      auto r = rec(kInboxDay, "p", i % 3 ? "m" : "n");
      if (i % 4 == 0) r.key_id = "k1";
      r.input = static_cast<std::uint64_t>(pass * 100 + i);
      const bool logged = i % 5 != 0;
      one_by_one.record(r, logged);
      batch_inbox.put(gateway::RequestRecord(r), logged);
      inbox.put(std::move(r), logged);
    }
    applied.apply(inbox.take());
    auto batch = batch_inbox.take_batch();
    EXPECT_EQ(batch.size(), 60u);
    batched.apply(batch);
    batch_inbox.recycle(std::move(batch));
    EXPECT_EQ(batch_inbox.waiting(), 0u);
    for (const auto* stores : {&applied, &batched}) {
      EXPECT_EQ(stores->ledger.to_pretty(), one_by_one.ledger.to_pretty());
      EXPECT_EQ(stores->keys.to_pretty(), one_by_one.keys.to_pretty());
      EXPECT_EQ(stores->ledger_dirty.pending(), one_by_one.ledger_dirty.pending());
      EXPECT_EQ(stores->keys_dirty.pending(), one_by_one.keys_dirty.pending());
      EXPECT_EQ(stores->log.pending(), one_by_one.log.pending());
      EXPECT_EQ(stores->log.size(), one_by_one.log.size());
    }
  }
  EXPECT_EQ(batch_inbox.take_batch().size(), 0u);
}

}  // namespace
