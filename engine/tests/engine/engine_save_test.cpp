#include "engine_support.hpp"

#include "usage/ledger.hpp"
#include "usage/request_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <thread>

namespace engine_test {
namespace {

using engine::account::SyncTesting;

using SaveTest = EngineFixture;

// Starts with the gateway off and waits for the loop's first pass, so that later passes are only
// those the test causes (the pass period is an hour).
engine::Engine& quiet_start(EngineFixture& f) {
  write_config(f.dir.path(), config_with(false));
  auto& e = f.start();
  EXPECT_TRUE(wait_until([&] { return f.inner().passes.load() >= 1; }));
  return e;
}

std::uint64_t requests_in(const fs::path& usage_file) {
  auto l = usage::Ledger::from_text(read_file(usage_file));
  if (!l) return 0;
  std::uint64_t n = 0;
  for (const auto& [day, cells] : l->days)
    for (const auto& [k, c] : cells) n += c.requests;
  return n;
}

TEST_F(SaveTest, FiftiethRecordWakesTheLoopWhichWritesUsageAndKeys) {
  quiet_start(*this);
  for (int i = 0; i < 48; ++i) sink().record(record_at(*clock));
  sink().record(record_at(*clock, "k1"));
  // 49 within the same moment: not due.
  inner().save(false);
  EXPECT_FALSE(fs::exists(dir / "usage.json"));
  EXPECT_FALSE(fs::exists(dir / "keys.json"));

  const auto passes = inner().passes.load();
  sink().record(record_at(*clock));
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
  EXPECT_EQ(requests_in(dir / "usage.json"), 50u);
  auto keys = usage::KeyUsage::from_text(read_file(dir / "keys.json"));
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_TRUE(keys->ledgers.contains("k1"));
}

TEST_F(SaveTest, FiftiethRecordOnAnIoThreadWakesTheLoopOnceItsHandlerIsDone) {
  quiet_start(*this);
  ASSERT_GT(inner().runtime->shards(), 0u);
  const auto passes = inner().passes.load();
  std::promise<bool> passed_meanwhile;
  boost::asio::post(inner().runtime->shard(0), [&] {
    for (int i = 0; i < 50; ++i) sink().record(record_at(*clock));
    // Nothing is woken while the handler that recorded (and would answer) still runs.
    passed_meanwhile.set_value(wait_until([&] { return inner().passes.load() > passes; }, 300ms));
  });
  EXPECT_FALSE(passed_meanwhile.get_future().get());
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
  EXPECT_EQ(requests_in(dir / "usage.json"), 50u);
}

TEST_F(SaveTest, AfterAFailedWriteTheNextRecordWakesTheLoopToWriteAgain) {
  quiet_start(*this);
  // A folder where usage.json belongs: its writes fail until the folder goes.
  fs::create_directories(dir / "usage.json" / "x");
  auto passes = inner().passes.load();
  for (int i = 0; i < 50; ++i) sink().record(record_at(*clock));
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
  ASSERT_TRUE(fs::is_directory(dir / "usage.json"));

  fs::remove_all(dir / "usage.json");
  passes = inner().passes.load();
  sink().record(record_at(*clock));
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
  EXPECT_EQ(requests_in(dir / "usage.json"), 51u);
}

TEST_F(SaveTest, OneRecordIsWrittenByTheFirstPassThirtySecondsAfterTheLastWrite) {
  quiet_start(*this);
  sink().record(record_at(*clock));
  inner().save(false);
  EXPECT_FALSE(fs::exists(dir / "usage.json"));
  advance(29s);
  inner().save(false);
  EXPECT_FALSE(fs::exists(dir / "usage.json"));
  advance(1s);
  inner().save(false);
  EXPECT_EQ(requests_in(dir / "usage.json"), 1u);
}

TEST_F(SaveTest, AWallClockSetBackAnHourStillSavesAfterThirtySeconds) {
  quiet_start(*this);
  sink().record(record_at(*clock));
  *clock -= 3'600'000;
  *mono += 29'999;
  inner().save(false);
  EXPECT_FALSE(fs::exists(dir / "usage.json")) << "29.999 s are 29 whole seconds";
  *mono += 1;
  inner().save(false);
  EXPECT_EQ(requests_in(dir / "usage.json"), 1u);
}

TEST_F(SaveTest, ForcedSaveWritesUsageAndKeysAtOnce) {
  quiet_start(*this);
  sink().record(record_at(*clock, "k1"));
  inner().save(true);
  EXPECT_EQ(requests_in(dir / "usage.json"), 1u);
  EXPECT_TRUE(fs::exists(dir / "keys.json"));
  EXPECT_NE(read_file(dir / "requests.jsonl").find("\"key_id\":\"k1\""), std::string::npos);
}

std::size_t events_starting(engine::Engine& e, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& ev : e.events())
    if (ev.text.rfind(prefix, 0) == 0 && ev.level == common::EventLevel::error &&
        ev.category == "存储")
      ++n;
  return n;
}

// A non-empty folder where a state file belongs: every write of it fails, whoever runs the test
// (root included, whom no permission stops). A save may be writing the file meanwhile; once the
// folder stands, no write replaces it.
void block(const fs::path& file) {
  for (std::error_code ec; !fs::is_directory(file / "x");) {
    fs::remove_all(file, ec);
    fs::create_directories(file / "x", ec);
  }
}

TEST_F(SaveTest, AFailedWriteIsNamedOnceWhileItKeepsFailingAndRetriedUntilItGoesIn) {
  auto& e = quiet_start(*this);
  for (const char* name : {"config.json", "usage.json", "keys.json", "requests.jsonl"})
    block(dir / name);

  const auto passes = inner().passes.load();
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.theme = model::Theme::dark; }));
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
  EXPECT_EQ(events_starting(e, "写入 config.json 失败:"), 1u);

  // Every later pass tries again, and says nothing new while the same files keep failing.
  sink().record(record_at(*clock, "k1"));
  inner().save(true);
  sink().record(record_at(*clock + 1, "k1"));
  inner().save(true);
  inner().save(false);
  EXPECT_EQ(events_starting(e, "写入 config.json 失败:"), 1u);
  EXPECT_EQ(events_starting(e, "写入 usage.json 失败:"), 1u);
  EXPECT_EQ(events_starting(e, "写入 keys.json 失败:"), 1u);
  EXPECT_EQ(events_starting(e, "写入 requests.jsonl 失败:"), 1u);

  for (const char* name : {"config.json", "usage.json", "keys.json", "requests.jsonl"})
    fs::remove_all(dir / name);
  sink().record(record_at(*clock + 2));
  inner().save(false);  // config is due at once; usage waits for its rule
  auto cfg = model::Config::from_json(read_file(dir / "config.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->settings.theme, model::Theme::dark);
  inner().save(true);
  EXPECT_EQ(requests_in(dir / "usage.json"), 3u);
  EXPECT_TRUE(fs::exists(dir / "keys.json"));
  // The lines of the failed appends were not lost: the file was rewritten from memory.
  const std::string lines = read_file(dir / "requests.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_EQ(events_starting(e, "写入"), 4u);

  // Once a file went in, its next failure is news again.
  block(dir / "config.json");
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.theme = model::Theme::light; }));
  inner().save(false);
  EXPECT_EQ(events_starting(e, "写入 config.json 失败:"), 2u);
  EXPECT_EQ(events_starting(e, "写入"), 5u);
}

// Signed out, an edit is kept in "account.json" for the next sign-in, and that file goes first.
TEST_F(SaveTest, AnEditHeldBackByTheSyncFileIsNamedAndNeverOnDiskUntilBothGoIn) {
  auto& e = quiet_start(*this);
  const std::string before = read_file(dir / "config.json");
  block(dir / "account.json");
  auto rx = e.changes();
  ASSERT_FALSE(
      e.edit_settings([](model::Settings& s) { s.fallback_model = "edited-while-failing"; }));
  auto written = e.write_config().wait();
  ASSERT_TRUE(written.has_value());
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->message().rfind("改动已生效,但还没存进磁盘:config.json 要等 account.json", 0),
            0u)
      << written->message();
  // The configuration never goes ahead of the sync file that describes it.
  EXPECT_EQ(read_file(dir / "config.json"), before);
  EXPECT_EQ(events_starting(e, "写入 account.json 失败:"), 1u);
  EXPECT_EQ(events_starting(e, "写入 config.json 失败:config.json 要等 account.json 先写进去"), 1u);
  const auto why = e.unsaved();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("account.json"), std::string::npos) << *why;
  EXPECT_EQ(e.account().unsaved, *why);
  EXPECT_TRUE(wait_until([&] { return rx->try_receive(); }));

  // A pass every two seconds, for a while: still the one pair of events.
  for (int i = 0; i < 5; ++i) inner().save(false);
  EXPECT_EQ(events_starting(e, "写入 account.json 失败:"), 1u);
  EXPECT_EQ(events_starting(e, "写入 config.json 失败:"), 1u);
  EXPECT_TRUE(e.unsaved().has_value());

  // The disk takes it again: the next save writes both, and nothing says otherwise.
  fs::remove_all(dir / "account.json");
  while (rx->try_receive()) {
  }
  written = e.write_config().wait();
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written) << written->message();
  auto cfg = model::Config::from_json(read_file(dir / "config.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->settings.fallback_model, "edited-while-failing");
  EXPECT_TRUE(fs::is_regular_file(dir / "account.json"));
  EXPECT_FALSE(e.unsaved().has_value());
  EXPECT_EQ(e.account().unsaved, "");
  EXPECT_TRUE(rx->try_receive()) << "the pages that showed it are told it is gone";
}

TEST_F(SaveTest, WriteConfigAnswersForTheEditAlreadyOnItsWay) {
  auto& e = quiet_start(*this);
  // The loop's own pass may take the edit before the call's save looks: the answer is that pass's.
  for (int i = 0; i < 20; ++i) {
    const bool fail = i % 2 == 0;
    if (fail) block(dir / "config.json");
    ASSERT_FALSE(
        e.edit_settings([i](model::Settings& s) { s.fallback_model = fmt::format("m{}", i); }));
    auto written = e.write_config().wait();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->ok(), !fail) << i;
    EXPECT_EQ(e.unsaved().has_value(), fail) << i;
    if (fail) fs::remove_all(dir / "config.json");
  }
}

TEST_F(SaveTest, AConfigurationFileThatCouldNotBeReadIsNeverWrittenAndSaysSo) {
  block(dir / "config.json");
  auto& e = start();
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.fallback_model = "m"; }));
  auto written = e.write_config().wait();
  ASSERT_TRUE(written.has_value());
  ASSERT_FALSE(*written);
  EXPECT_NE(written->message().find("config.json 启动时没能读出来"), std::string::npos)
      << written->message();
  EXPECT_TRUE(e.unsaved().has_value());
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
}

TEST_F(SaveTest, ConcurrentSavesNeverLeaveAnOlderCopyBehind) {
  quiet_start(*this);
  // A large configuration keeps the first save busy between taking its copies and writing usage.
  const std::string bulk(1 << 20, 'n');
  for (int i = 0; i < 4; ++i) {
    {
      std::lock_guard lock(inner().state_mu);
      inner().state.config.settings.fallback_model = bulk + std::to_string(i);
      inner().state.config_dirty = true;
    }
    sink().record(record_at(*clock + i));
    std::thread a([&] { inner().save(true); });
    // Once a holds its copies, a newer request and a second save: the newer copy must win.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(inner().state_mu);
      return !inner().state.config_dirty;
    }));
    sink().record(record_at(*clock + i, "k1"));
    inner().save(true);
    a.join();
    std::string expected;
    {
      std::lock_guard lock(inner().state_mu);
      expected = inner().state.stores.ledger.to_pretty();
    }
    ASSERT_EQ(read_file(dir / "usage.json"), expected) << "after record " << i;
  }
}

TEST_F(SaveTest, TheSyncStateIsOneFileWrittenWhileSignedInAndDeletedAfterSignOut) {
  // An earlier version kept the replica apart: the first save takes it in and removes it.
  write_file(dir / "replica.json", "{}");
  quiet_start(*this);
  {
    std::lock_guard lock(inner().state_mu);
    SyncTesting::account(inner().state.sync).token = "session";
    SyncTesting::account(inner().state.sync).email = "a@b.c";
    SyncTesting::ledger(inner().state.sync).replica.entries["settings"].edited_at = 5;
    SyncTesting::dirty(inner().state.sync) = true;
  }
  inner().save(false);
  auto file = engine::account::AccountFile::from_json(read_file(dir / "account.json"));
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(file->account.email, "a@b.c");
  EXPECT_EQ(file->ledger.replica.entries.at("settings").edited_at, 5);
  EXPECT_FALSE(fs::exists(dir / "replica.json"));

  {
    std::lock_guard lock(inner().state_mu);
    SyncTesting::account(inner().state.sync).token.clear();
    SyncTesting::ledger(inner().state.sync) = {};
    SyncTesting::dirty(inner().state.sync) = true;
  }
  inner().save(false);
  EXPECT_FALSE(fs::exists(dir / "account.json"));
  inner().save(true);
  EXPECT_FALSE(fs::exists(dir / "account.json"));
}

TEST_F(SaveTest, EditsWaitingForTheAccountOutliveASignOutAndARestart) {
  quiet_start(*this);
  // An edit made signed out: the item as edited, and the mark on its member.
  engine::account::Ledger waiting;
  waiting.replica.entries["settings"] =
      replica::Entry{7,
                     false,
                     boost::json::parse(R"({"type":"settings","fallback_model":"m"})"),
                     {{"fallback_model", 7}}};
  waiting.journal["settings"].members["fallback_model"];
  {
    std::lock_guard lock(inner().state_mu);
    SyncTesting::ledger(inner().state.sync) = waiting;
    SyncTesting::dirty(inner().state.sync) = true;
  }
  inner().save(false);
  auto file = engine::account::AccountFile::from_json(read_file(dir / "account.json"));
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(file->account, engine::account::AccountState{});
  EXPECT_EQ(file->ledger, waiting);

  eng->shutdown();
  eng.reset();
  start();
  {
    std::lock_guard lock(inner().state_mu);
    EXPECT_EQ(SyncTesting::ledger(inner().state.sync), waiting);
    EXPECT_TRUE(SyncTesting::account(inner().state.sync).token.empty());
  }
}

TEST_F(SaveTest, ClearUsageEmptiesEverythingAndTheNextDueSaveWritesIt) {
  auto& e = quiet_start(*this);
  for (int i = 0; i < 3; ++i) sink().record(record_at(*clock + i, "k1"));
  inner().save(true);
  ASSERT_EQ(requests_in(dir / "usage.json"), 3u);

  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
  auto rx = e.changes();
  e.clear_usage();
  EXPECT_TRUE(rx->try_receive());
  EXPECT_EQ(e.today().requests, 0u);
  EXPECT_TRUE(e.recent(10).empty());
  inner().save(true);
  EXPECT_EQ(requests_in(dir / "usage.json"), 0u);
  auto keys = usage::KeyUsage::from_text(read_file(dir / "keys.json"));
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->ledgers.empty());
  EXPECT_EQ(read_file(dir / "requests.jsonl"), "");
}

TEST_F(SaveTest, ShutdownSavesWhatIsPending) {
  quiet_start(*this);
  sink().record(record_at(*clock, "k1"));
  eng->shutdown();
  EXPECT_EQ(requests_in(dir / "usage.json"), 1u);
  EXPECT_TRUE(fs::exists(dir / "keys.json"));
  eng.reset();
}

}  // namespace
}  // namespace engine_test
