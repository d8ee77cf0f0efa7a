#include "usage/request_log.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace fs = std::filesystem;

namespace {

using usage::RequestLog;
using usage_test::read_file;
using usage_test::rec;
using usage_test::TempDir;
using usage_test::write_file;

gateway::RequestRecord numbered(int i) {
  return rec(1700000000000 + i, "p", "m" + std::to_string(i));
}

std::string line(int i) { return numbered(i).serialize() + "\n"; }

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += line(i);
  return out;
}

std::vector<std::int64_t> stamps(const std::vector<gateway::RequestRecord>& rs) {
  std::vector<std::int64_t> out;
  for (const auto& r : rs) out.push_back(r.ts - 1700000000000);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(RequestLog, LoadKeepsTheNewestTwoThousandAndRewritesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  write_file(path, lines(0, 2500));
  auto log = RequestLog::load(path);
  EXPECT_EQ(log.size(), 2000u);
  EXPECT_EQ(stamps(log.recent(1)), (std::vector<std::int64_t>{2499}));
  EXPECT_EQ(stamps(log.all()).back(), 500);
  EXPECT_EQ(read_file(path), lines(500, 2500));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(log.take_flush().has_value());
}

TEST(RequestLog, BadLinesAreSkippedAloneAndAFinalLineNeedsNoLineFeed) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  std::string last = line(4);
  last.pop_back();
  write_file(path, line(0) + "{not json\n" + line(1) + "\n" + "  " + line(2) +
                       "{\"id\": \"\xff\xfe\"}\n" + line(3) + last);
  auto log = RequestLog::load(path);
  EXPECT_EQ(stamps(log.all()), (std::vector<std::int64_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(read_file(path), lines(0, 5));
}

TEST(RequestLog, MissingFileIsCreatedEmpty) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "requests.jsonl";
  auto log = RequestLog::load(path);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(read_file(path), "");
}

TEST(RequestLog, FileThatCannotBeReadIsNotReplaced) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  // A link that points at itself exists but cannot be opened; a rewrite would replace the link.
  fs::create_symlink("requests.jsonl", path);
  auto log = RequestLog::load(path);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(log.writable());

  // Nor later in its life: not by appends, not by the rewrite after a failed write, not by the
  // rewrite every 500 records. The records still count in memory.
  for (int i = 0; i < 600; ++i) {
    log.push(numbered(i));
    if (i % 50 == 49) {
      EXPECT_FALSE(log.take_flush().has_value()) << i;
      log.write_failed();
    }
  }
  log.clear();
  EXPECT_FALSE(log.take_flush().has_value());
  EXPECT_TRUE(log.pending().empty());
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(RequestLog, PushesAppendUntilTheFiveHundredthAsksForARewrite) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  auto log = RequestLog::load(path);
  std::string expected;
  for (int i = 0; i < 499; ++i) {
    log.push(numbered(i));
    expected += line(i);
    if (i % 100 == 99) {
      auto f = log.take_flush();
      ASSERT_TRUE(f.has_value());
      EXPECT_FALSE(f->rewrite);
      ASSERT_TRUE(std::move(*f).write().ok());
    }
  }
  EXPECT_FALSE(log.rewrite_requested());
  EXPECT_EQ(log.appended(), 499u);
  auto f = log.take_flush();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->rewrite);
  ASSERT_TRUE(std::move(*f).write().ok());
  EXPECT_EQ(read_file(path), expected);

  log.push(numbered(499));
  EXPECT_TRUE(log.rewrite_requested());
  f = log.take_flush();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->rewrite);
  EXPECT_EQ(f->bytes, lines(0, 500));
  EXPECT_TRUE(log.pending().empty());
  EXPECT_EQ(log.appended(), 0u);
  EXPECT_FALSE(log.take_flush().has_value());
}

// However many records come between two flushes, the lines waiting to be appended never pass a
// rewrite's worth: once the whole file is to be rewritten they would be dropped anyway.
TEST(RequestLog, PendingLinesStayBoundedBetweenFlushes) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  auto log = RequestLog::load(path);
  std::size_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    log.push(numbered(i));
    most = std::max(most, log.pending().size());
  }
  EXPECT_LE(most, lines(0, 499).size());
  EXPECT_TRUE(log.pending().empty());
  auto f = log.take_flush();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->rewrite);
  EXPECT_EQ(f->bytes, lines(3000, 5000));
  ASSERT_TRUE(std::move(*f).write().ok());
  EXPECT_EQ(read_file(path), lines(3000, 5000));
}

// A written flush hands its buffer to the next flush of its kind: whatever it held must not
// reach the file again, whether a rewrite follows a rewrite or appends follow appends.
TEST(RequestLog, AWrittenFlushsBufferCarriesNothingIntoTheNext) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  auto log = RequestLog::load(path);
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) log.push(numbered(next++));
  };
  auto write_next = [&](bool rewrite) {
    auto f = log.take_flush();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->rewrite, rewrite);
    ASSERT_TRUE(std::move(*f).write().ok());
  };
  push(500);
  write_next(true);
  push(3);
  write_next(false);
  push(2);
  write_next(false);
  EXPECT_EQ(read_file(path), lines(0, 505));
  push(495);
  auto f = log.take_flush();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->rewrite);
  EXPECT_EQ(f->bytes, lines(0, 1000));
  ASSERT_TRUE(std::move(*f).write().ok());
  push(1);
  write_next(false);
  EXPECT_EQ(read_file(path), lines(0, 1001));
}

TEST(RequestLog, CapacityAndReading) {
  TempDir dir;
  auto log = RequestLog::load(dir.path() / "requests.jsonl");
  EXPECT_TRUE(log.recent(10).empty());
  for (int i = 0; i < 2001; ++i) log.push(numbered(i));
  EXPECT_EQ(log.size(), 2000u);
  EXPECT_EQ(stamps(log.all()).back(), 1);  // the oldest was pushed out
  EXPECT_TRUE(log.recent(0).empty());
  auto recent = log.recent(1000);
  ASSERT_EQ(recent.size(), 500u);
  EXPECT_EQ(stamps(recent).front(), 2000);
  EXPECT_EQ(stamps(recent).back(), 1501);
  EXPECT_EQ(stamps(log.recent(2)), (std::vector<std::int64_t>{2000, 1999}));
}

// Past its capacity the log keeps the newest records however many came before them: read newest
// first, and written out whole oldest first.
TEST(RequestLog, KeepsTheNewestInOrderAfterAnyNumberOfPushes) {
  for (const int pushed : {3, 1999, 2000, 2001, 4567}) {
    SCOPED_TRACE(pushed);
    TempDir dir;
    auto log = RequestLog::load(dir.path() / "requests.jsonl");
    for (int i = 0; i < pushed; ++i) log.push(numbered(i));
    const int oldest = std::max(0, pushed - 2000);
    std::vector<std::int64_t> newest_first;
    for (int i = pushed - 1; i >= oldest; --i) newest_first.push_back(i);
    EXPECT_EQ(stamps(log.all()), newest_first);
    EXPECT_EQ(stamps(log.recent(2)),
              (std::vector<std::int64_t>(newest_first.begin(), newest_first.begin() + 2)));
    log.write_failed();
    auto f = log.take_flush();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->rewrite);
    EXPECT_EQ(f->bytes, lines(oldest, pushed));
  }
}

TEST(RequestLog, AppendCreatesMissingFolders) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "requests.jsonl";
  usage::Flush f(false, path, "x\n");
  ASSERT_TRUE(std::move(f).write().ok());
  EXPECT_EQ(read_file(path), "x\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(RequestLog, ClearMakesTheNextFlushWriteAnEmptyPrivateFile) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  write_file(path, lines(0, 3));
  auto log = RequestLog::load(path);
  log.push(numbered(3));
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  auto f = log.take_flush();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->rewrite);
  ASSERT_TRUE(std::move(*f).write().ok());
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(RequestLog, FlushesLandInTheOrderTheyWereTaken) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  auto log = RequestLog::load(path);
  log.push(numbered(0));
  auto append = log.take_flush();
  ASSERT_TRUE(append && !append->rewrite);
  for (int i = 1; i < 500; ++i) log.push(numbered(i));
  auto rewrite = log.take_flush();
  ASSERT_TRUE(rewrite && rewrite->rewrite);

  // The newer rewrite is handed to another thread first; it must wait for the older append, or
  // the append would land after it and duplicate a line.
  common::Status rewrite_status;
  std::thread t([&] { rewrite_status = std::move(*rewrite).write(); });
  ASSERT_TRUE(std::move(*append).write().ok());
  t.join();
  ASSERT_TRUE(rewrite_status.ok());
  EXPECT_EQ(read_file(path), lines(0, 500));
}

TEST(RequestLog, ADroppedFlushGivesItsTurnAway) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  auto log = RequestLog::load(path);
  log.push(numbered(0));
  auto first = log.take_flush();
  log.push(numbered(1));
  auto second = log.take_flush();
  ASSERT_TRUE(first && second);
  first.reset();
  ASSERT_TRUE(std::move(*second).write().ok());
  EXPECT_EQ(read_file(path), line(1));
}

TEST(RequestLog, FailedAppendReportsTheError) {
  TempDir dir;
  const auto path = dir.path() / "requests.jsonl";
  fs::create_directories(path);  // a folder where the file should be
  usage::Flush f(false, path, "x\n");
  EXPECT_FALSE(std::move(f).write().ok());
}

}  // namespace
