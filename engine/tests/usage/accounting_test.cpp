/*
 * Exercises usage::Stores, which counts requests in a ledger, in ledgers per key and in a request
 * log, and saves them as files in one folder. A save runs in three steps: take_save picks up the
 * changes, write puts them on disk, and finish_save settles what was written. Change counters with
 * a time of last write decide when an unforced save is due. Some tests go through FakeEngine,
 * while others call the steps themselves to drop, overlap or reorder them.
 */
#include "usage/accounting.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

namespace fs = std::filesystem;

namespace {

using usage_test::ms_at;
using usage_test::read_file;
using usage_test::rec;
using usage_test::TempDir;
using usage_test::write_file;

const std::int64_t kStart = ms_at(2025, 3, 15);

// A small engine: the stores behind one lock, a settable clock and request logging on or off.
class FakeEngine : public usage::Accounting {
 public:
  // The files are loaded here, so a test that needs existing ones must write them before it builds
  // the engine.
  FakeEngine(const fs::path& dir, std::int64_t now)
      : now_(now), stores_(usage::Stores::load(dir, now, now)) {}

  void record(gateway::RequestRecord r) override {
    std::lock_guard lock(mutex_);
    // A true result asks for the saver to be woken. Counting these lets SaveRule check that the
    // 50th change does it and the 49th does not.
    if (stores_.record(std::move(r), log_requests)) ++wakes;
  }
  // The lock is held to take the work and again to settle it, but not during the write, so records
  // can arrive while the disk is busy. Those stay pending for a later save.
  void save(bool forced) override {
    usage::SaveWork work;
    {
      std::lock_guard lock(mutex_);
      work = stores_.take_save(forced, now_);
    }
    auto outcome = std::move(work).write();
    std::lock_guard lock(mutex_);
    stores_.finish_save(outcome, now_);
    for (auto& f : outcome.failures) events.push_back(f.text);
  }
  void clear_usage() override {
    std::lock_guard lock(mutex_);
    stores_.clear();
  }

  // Takes no lock, so call it from the single thread that drives the engine.
  void advance(std::int64_t ms) { now_ += ms; }
  usage::Stores& stores() { return stores_; }

  bool log_requests = true;
  int wakes = 0;
  std::vector<std::string> events;

 private:
  std::mutex mutex_;
  std::int64_t now_;
  usage::Stores stores_;
};

// The key_id chooses the key ledger that counts the record; key is the name that the request
// export shows.
gateway::RequestRecord keyed(std::int64_t ts, std::string key_id) {
  auto r = rec(ts, "p", "m");
  r.key_id = std::move(key_id);
  r.key = "name";
  return r;
}

TEST(Accounting, StartLoadsPrunesAndRewritesTheLog) {
  TempDir dir;
  usage::Ledger old;
  old.add(rec(ms_at(2023, 1, 1), "p", "m"));
  old.add(rec(kStart, "p", "m"));
  write_file(dir.path() / "usage.json", old.to_pretty());
  write_file(dir.path() / "keys.json", "not json");
  std::vector<std::string> unreadable;
  // The 2023 day is too old to keep, so one of the two days remains. The unreadable keys.json
  // gives an empty store, is reported by name and leaves keys.bad behind. The request log file
  // exists after loading although the test wrote none.
  auto s = usage::Stores::load(dir.path(), kStart, kStart, &unreadable);
  EXPECT_EQ(s.ledger.days.size(), 1u);
  EXPECT_TRUE(s.keys.ledgers.empty());
  EXPECT_EQ(unreadable, (std::vector<std::string>{"keys.json"}));
  EXPECT_TRUE(fs::exists(dir.path() / "keys.bad"));
  EXPECT_TRUE(fs::exists(dir.path() / "requests.jsonl"));
}

TEST(Accounting, RecordGoesToLedgerKeyLedgerAndLog) {
  TempDir dir;
  FakeEngine e(dir.path(), kStart);
  e.record(rec(kStart, "p", "m"));
  e.record(keyed(kStart, "k1"));
  // Switching the log off affects the log alone: the third request still counts in both ledgers,
  // giving 3 in all and 2 for k1, while the log stays at 2. The first request has no key id, so
  // the keys store has 2 changes pending against 3 for the ledger.
  e.log_requests = false;
  e.record(keyed(kStart, "k1"));
  auto& s = e.stores();
  EXPECT_EQ(s.ledger.day("2025-03-15").requests, 3u);
  EXPECT_EQ(s.keys.ledgers.at("k1").day("2025-03-15").requests, 2u);
  EXPECT_EQ(s.log.size(), 2u);
  EXPECT_EQ(s.ledger_dirty.pending(), 3u);
  EXPECT_EQ(s.keys_dirty.pending(), 2u);
}

TEST(Accounting, EmptyKeyIdLeavesKeysFileUnchanged) {
  TempDir dir;
  FakeEngine e(dir.path(), kStart);
  e.record(keyed(kStart, "k1"));
  e.save(true);
  const std::string before = read_file(dir.path() / "keys.json");
  // The first save created keys.json, so there is a text to compare with. This record has no key
  // id and must not alter it.
  e.record(rec(kStart, "p", "m"));
  e.save(true);
  EXPECT_EQ(read_file(dir.path() / "keys.json"), before);
  EXPECT_EQ(e.stores().ledger.day("2025-03-15").requests, 2u);
}

TEST(Accounting, SaveRule) {
  TempDir dir;
  FakeEngine e(dir.path(), kStart);
  const auto usage_file = dir.path() / "usage.json";
  e.save(false);
  EXPECT_FALSE(fs::exists(usage_file)) << "nothing changed";

  for (int i = 0; i < 49; ++i) e.record(rec(kStart, "p", "m"));
  EXPECT_EQ(e.wakes, 0);
  e.save(false);
  EXPECT_FALSE(fs::exists(usage_file)) << "49 changes within 29 s are not due";

  e.record(rec(kStart, "p", "m"));
  EXPECT_EQ(e.wakes, 1) << "the 50th change wakes the saver";
  e.save(false);
  ASSERT_TRUE(fs::exists(usage_file));
  EXPECT_FALSE(e.stores().ledger_dirty.changed());
  struct stat st {};
  ASSERT_EQ(::stat(usage_file.c_str(), &st), 0);
  // The owner may read and write the file, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One change is far below the count of 50, so just the time rule can make this save due.
  e.record(rec(kStart, "p", "m"));
  e.advance(29'999);
  e.save(false);
  EXPECT_TRUE(e.stores().ledger_dirty.changed()) << "29.999 s are 29 whole seconds";
  e.advance(1);
  e.save(false);
  EXPECT_FALSE(e.stores().ledger_dirty.changed()) << "30 whole seconds are due";
  // Reading the file back through the parser shows that the later save kept the 50 earlier
  // requests and added one.
  auto back = usage::Ledger::from_text(read_file(usage_file));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->day("2025-03-15").requests, 51u);

  e.record(rec(kStart, "p", "m"));
  e.save(true);
  EXPECT_FALSE(e.stores().ledger_dirty.changed()) << "a forced save writes every change";
}

// The time rule counts whole seconds on the clock it is given: 30 of them since the last write.
TEST(Accounting, TimeRuleNeedsThirtyWholeSeconds) {
  usage::Dirty d;
  d.wrote_at(100'000);
  EXPECT_FALSE(d.due(false, 200'000)) << "nothing changed";
  d.mark();
  struct Case {
    std::int64_t at;
    bool due;
  };
  // Times are measured from the write at 100'000: 129'999 is 29'999 ms later and counts as 29
  // seconds, while 130'000 makes 30. A time before the last write is not due, so a clock set back
  // does not trigger a save.
  const Case cases[] = {
      {100'000, false}, {129'000, false}, {129'001, false}, {129'999, false},
      {130'000, true},  {999'000, true},  {99'999, false},  {-5'000'000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.due(false, c.at), c.due) << c.at;
  EXPECT_TRUE(d.due(true, 100'000)) << "forced";
}

TEST(Accounting, FailedWriteKeepsTheStoreChanged) {
  TempDir dir;
  FakeEngine e(dir.path(), kStart);
  e.record(keyed(kStart, "k1"));
  // Folders where the files should be make both writes fail.
  fs::create_directories(dir.path() / "usage.json" / "x");
  fs::create_directories(dir.path() / "keys.json" / "x");
  e.save(true);
  // A failed write leaves the changes pending. Each failure gives one message that starts with the
  // file's name, the ledger's before the keys'.
  EXPECT_TRUE(e.stores().ledger_dirty.changed());
  EXPECT_TRUE(e.stores().keys_dirty.changed());
  ASSERT_EQ(e.events.size(), 2u);
  EXPECT_EQ(e.events[0].rfind("写入 usage.json 失败:", 0), 0u) << e.events[0];
  EXPECT_EQ(e.events[1].rfind("写入 keys.json 失败:", 0), 0u) << e.events[1];

  fs::remove_all(dir.path() / "usage.json");
  fs::remove_all(dir.path() / "keys.json");
  // Each store has a single pending change, too few for the count rule, so the clock must move 30
  // seconds before an unforced save writes them.
  e.advance(30'000);
  e.save(false);  // the failed changes were not forgotten, so the timed pass writes them
  EXPECT_FALSE(e.stores().ledger_dirty.changed());
  EXPECT_FALSE(e.stores().keys_dirty.changed());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "usage.json"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "keys.json"));
}

TEST(Accounting, ChangesDuringAWriteStayPending) {
  TempDir dir;
  usage::Stores s = usage::Stores::load(dir.path(), kStart, kStart);
  s.record(rec(kStart, "p", "m"), true);
  auto work = s.take_save(true, kStart);
  s.record(rec(kStart, "p", "m"), true);  // arrives while the write runs
  auto outcome = std::move(work).write();
  s.finish_save(outcome, kStart);
  // Two changes were recorded but one was taken, and finish_save settles just the taken one.
  // Resetting the counter to zero here would lose the second from the next save.
  EXPECT_EQ(s.ledger_dirty.pending(), 1u);
}

// A save copies only the days that changed since the pass before; the file must still be exactly
// the whole ledger's text, through new days, old days touched again, clearing and failed writes.
TEST(Accounting, SavedUsageIsAlwaysTheWholeLedger) {
  TempDir dir;
  usage::Ledger old;
  // Twenty days on disk give the first save old days to carry over, and the quote and slash in the
  // names put escaping to the test.
  for (int d = 1; d <= 20; ++d) old.add(rec(ms_at(2025, 2, d), "p\"q", "m/" + std::to_string(d)));
  write_file(dir.path() / "usage.json", old.to_pretty());
  FakeEngine e(dir.path(), kStart);
  const auto file = dir.path() / "usage.json";
  // Compares the saved bytes with a fresh text of the whole ledger in memory, so a stale, missing
  // or misplaced day shows up at the step that caused it.
  auto check = [&](const char* step) {
    e.save(true);
    EXPECT_EQ(read_file(file), e.stores().ledger.to_pretty()) << step;
  };
  e.record(rec(kStart, "p", "m"));
  check("first save: every day");
  e.record(rec(kStart, "p", "m2"));
  e.record(rec(ms_at(2025, 3, 16), "p", "m"));
  check("today changed, a new day");
  e.record(rec(ms_at(2025, 2, 3), "x", "y"));
  check("an old day touched again");

  fs::remove(file);
  fs::create_directories(file / "x");  // the next write fails
  e.record(rec(ms_at(2025, 2, 7), "p", "m"));
  e.save(true);
  EXPECT_TRUE(e.stores().ledger_dirty.changed());
  fs::remove_all(file);
  // This touches 15 March again, not 7 February. The file can match the ledger only if the day
  // taken by the failed pass is written once more.
  e.record(rec(kStart, "p", "m"));
  check("after a failed write: its day is not lost");

  // Days already in the file must vanish too, so a save after clearing cannot build on the text
  // written before.
  e.clear_usage();
  check("cleared");
  e.record(rec(kStart, "p", "m"));
  check("after clearing");
}

// Work taken and never written, or written out of turn, must not leave a stale day in the file.
TEST(Accounting, ALostOrLatePassCostsAWholeCopyNotADay) {
  TempDir dir;
  usage::Stores s = usage::Stores::load(dir.path(), kStart, kStart);
  const auto file = dir.path() / "usage.json";
  // Runs one full pass. The result is true when the ledger was written and nullopt when the pass
  // was refused and wrote nothing.
  auto save = [&] {
    auto outcome = s.take_save(true, kStart).write();
    s.finish_save(outcome, kStart);
    return outcome.ledger_ok;
  };
  s.record(rec(kStart, "p", "m"), false);
  EXPECT_EQ(save(), true);

  s.record(rec(ms_at(2025, 3, 10), "p", "lost"), false);
  (void)s.take_save(true, kStart);  // taken, dropped
  s.record(rec(kStart, "p", "m"), false);
  EXPECT_EQ(save(), std::nullopt) << "out of turn: nothing written, the changes stay pending";
  EXPECT_TRUE(s.ledger_dirty.changed());
  // After the refusal the whole ledger is copied, which brings the dropped change of 10 March into
  // the file.
  EXPECT_EQ(save(), true);
  EXPECT_EQ(read_file(file), s.ledger.to_pretty());

  // Two passes written in the opposite order: the earlier never replaces the later text.
  s.record(rec(ms_at(2025, 3, 11), "p", "a"), false);
  auto first = s.take_save(true, kStart);
  s.record(rec(ms_at(2025, 3, 12), "p", "b"), false);
  // Taken while the first pass is still unwritten, this one rests on changes the file has not
  // received. Written first, it is out of turn and refused, and the first is then refused as well.
  auto second = s.take_save(true, kStart);
  auto o2 = std::move(second).write();
  auto o1 = std::move(first).write();
  s.finish_save(o2, kStart);
  s.finish_save(o1, kStart);
  EXPECT_EQ(o2.ledger_ok, std::nullopt);
  EXPECT_EQ(o1.ledger_ok, std::nullopt) << "once a pass is refused, only a whole copy is trusted";
  EXPECT_TRUE(s.ledger_dirty.changed());
  EXPECT_EQ(save(), true);
  EXPECT_EQ(read_file(file), s.ledger.to_pretty());
  EXPECT_FALSE(s.ledger_dirty.changed());
}

TEST(Accounting, UnreadableStoreIsNeverWrittenOver) {
  TempDir dir;
  // The link points to its own name, so following it fails although the directory entry exists.
  fs::create_symlink("usage.json", dir.path() / "usage.json");  // exists, cannot be read
  std::vector<std::string> unreadable;
  auto s = usage::Stores::load(dir.path(), kStart, kStart, &unreadable);
  EXPECT_EQ(unreadable, (std::vector<std::string>{"usage.json"}));
  s.record(rec(kStart, "p", "m"), true);
  // The record still counts in memory, but even a forced pass hands out no ledger to write.
  auto outcome = s.take_save(true, kStart);
  EXPECT_FALSE(outcome.ledger.has_value());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "usage.json"));
}

TEST(Accounting, ClearEmptiesEverythingAndWritesEmptyFiles) {
  TempDir dir;
  FakeEngine e(dir.path(), kStart);
  e.record(keyed(kStart, "k1"));
  e.save(true);
  e.clear_usage();
  e.save(true);
  // Clearing counts as a change, so the next save replaces the old files with the empty forms. The
  // request log becomes a file of zero bytes.
  EXPECT_EQ(read_file(dir.path() / "usage.json"), "{\n  \"days\": {}\n}");
  EXPECT_EQ(read_file(dir.path() / "keys.json"), "{\n  \"ledgers\": {}\n}");
  EXPECT_EQ(read_file(dir.path() / "requests.jsonl"), "");
}

}  // namespace
