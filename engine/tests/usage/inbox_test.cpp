#include "usage/inbox.hpp"
#include "usage/accounting.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using usage_test::ms_at;
using usage_test::rec;
using usage_test::TempDir;

const std::int64_t kInboxDay = ms_at(2025, 3, 15);

// Moves every waiting record to the end of `to`, oldest first.
void drain(usage::Inbox& inbox, std::vector<usage::Arrival>& to) {
  auto batch = inbox.take_batch();
  for (usage::Arrival* a : batch.arrivals()) to.push_back(std::move(*a));
  inbox.recycle(std::move(batch));
}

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
  while (done.load() < kThreads || inbox.waiting() > 0) drain(inbox, all);
  for (auto& p : putters) p.join();
  drain(inbox, all);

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

// Applying taken records does what recording them one by one does, pass after pass, with the
// batch's room handed back between passes.
TEST(Inbox, ApplyingIsRecordingOneByOne) {
  TempDir a_dir;
  TempDir b_dir;
  auto one_by_one = usage::Stores::load(a_dir.path(), kInboxDay, kInboxDay);
  auto batched = usage::Stores::load(b_dir.path(), kInboxDay, kInboxDay);
  usage::Inbox batch_inbox;
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 60; ++i) {
      auto r = rec(kInboxDay, "p", i % 3 ? "m" : "n");
      if (i % 4 == 0) r.key_id = "k1";
      r.input = static_cast<std::uint64_t>(pass * 100 + i);
      const bool logged = i % 5 != 0;
      one_by_one.record(r, logged);
      batch_inbox.put(std::move(r), logged);
    }
    auto batch = batch_inbox.take_batch();
    EXPECT_EQ(batch.size(), 60u);
    batched.apply(batch);
    batch_inbox.recycle(std::move(batch));
    EXPECT_EQ(batch_inbox.waiting(), 0u);
    EXPECT_EQ(batched.ledger.to_pretty(), one_by_one.ledger.to_pretty());
    EXPECT_EQ(batched.keys.to_pretty(), one_by_one.keys.to_pretty());
    EXPECT_EQ(batched.ledger_dirty.pending(), one_by_one.ledger_dirty.pending());
    EXPECT_EQ(batched.keys_dirty.pending(), one_by_one.keys_dirty.pending());
    EXPECT_EQ(batched.log.pending(), one_by_one.log.pending());
    EXPECT_EQ(batched.log.size(), one_by_one.log.size());
  }
  EXPECT_EQ(batch_inbox.take_batch().size(), 0u);
}

// A batch larger than the request log writes lines only for the records the log keeps, and
// applying it leaves the log and its next flush as recording one by one does.
TEST(Inbox, ABatchLargerThanTheLogWritesOnlyTheLinesItKeeps) {
  TempDir a_dir;
  TempDir b_dir;
  auto one_by_one = usage::Stores::load(a_dir.path(), kInboxDay, kInboxDay);
  auto batched = usage::Stores::load(b_dir.path(), kInboxDay, kInboxDay);
  usage::Inbox inbox;
  constexpr int kRecords = 5000;
  for (int i = 0; i < kRecords; ++i) {
    auto r = rec(kInboxDay, "p", "m");
    r.input = static_cast<std::uint64_t>(i);
    const bool logged = i % 7 != 0;
    one_by_one.record(r, logged);
    inbox.put(std::move(r), logged);
  }
  EXPECT_EQ(inbox.peak(), static_cast<std::uint64_t>(kRecords));
  auto batch = inbox.take_batch();
  std::size_t logged_after = 0;  // logged records newer than the one looked at
  const auto arrivals = batch.arrivals();
  for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
    const usage::Arrival& a = **it;
    if (a.logged && logged_after < usage::kLogCapacity)
      EXPECT_EQ(a.line, a.record.serialize() + "\n") << a.record.input;
    else
      EXPECT_TRUE(a.line.empty()) << a.record.input;
    if (a.logged) ++logged_after;
  }
  batched.apply(batch);
  inbox.recycle(std::move(batch));
  EXPECT_EQ(batched.ledger.to_pretty(), one_by_one.ledger.to_pretty());
  EXPECT_EQ(batched.log.size(), usage::kLogCapacity);
  EXPECT_TRUE(batched.log.pending().empty());
  auto mine = batched.log.take_flush();
  auto theirs = one_by_one.log.take_flush();
  ASSERT_TRUE(mine && theirs);
  EXPECT_TRUE(mine->rewrite);
  EXPECT_EQ(mine->bytes, theirs->bytes);
  EXPECT_EQ(std::count(mine->bytes.begin(), mine->bytes.end(), '\n'),
            static_cast<std::ptrdiff_t>(usage::kLogCapacity));
}

}  // namespace
