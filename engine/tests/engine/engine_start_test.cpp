#include "engine/account/items.hpp"
#include "engine_support.hpp"

#include "common/runtime.hpp"
#include "usage/ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

namespace engine_test {
namespace {

using engine::account::SyncTesting;

constexpr std::string_view kSetAside =
    " 读不出来(文件可能被改坏了)。原文件已改名成 .bad 留在数据目录里,现在用的是空白内容。";

using StartTest = EngineFixture;

bool valid_local_key(const std::string& key) {
  if (key.size() != 43 || key.rfind("qv-", 0) != 0) return false;
  for (char c : key.substr(3))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

TEST_F(StartTest, EmptyDirectoryGetsDefaultsAFreshKeyAndAPrivatePrettyConfig) {
  auto& e = start();
  const model::Config c = e.config();
  EXPECT_TRUE(valid_local_key(c.settings.local_key)) << c.settings.local_key;
  model::Config expected = model::Config::make_default();
  expected.settings.local_key = c.settings.local_key;
  EXPECT_EQ(c, expected);
  EXPECT_FALSE(e.notice());
  for (const auto& ev : e.events()) EXPECT_NE(ev.category, "存储") << ev.text;

  // The created key marks the configuration changed: the loop's first pass writes it.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "config.json"); }));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(dir / "config.json");
  // The configuration, and after it the digest of what it syncs, which marks the file as this
  // application wrote it.
  EXPECT_EQ(text, engine::account::config_text(c));
  const std::string plain = codec::to_pretty(c);
  EXPECT_EQ(text.substr(0, plain.size() - 2), plain.substr(0, plain.size() - 2));
  EXPECT_EQ(engine::account::digest_member(text), engine::account::synced_digest(c));
  EXPECT_EQ(text.rfind("{\n  \"v\": 1,\n", 0), 0u) << text.substr(0, 40);
  auto back = model::Config::from_json(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->settings.local_key, c.settings.local_key);
}

TEST(Start, CreatesMissingDataDirectories) {
  TempDir t;
  const fs::path nested = t / "a" / "b";
  {
    auto e = engine::Engine::start(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    e.shutdown();
  }
  EXPECT_TRUE(fs::exists(nested / "config.json"));
}

TEST_F(StartTest, CorruptConfigAndAccountAreSetAsideAndNamedInTheNotice) {
  write_file(dir / "config.json", "{\"v\": 1, oops");
  write_file(dir / "account.json", "{\"email\": ");
  auto& e = start();
  EXPECT_EQ(read_file(dir / "config.bad"), "{\"v\": 1, oops");
  EXPECT_EQ(read_file(dir / "account.bad"), "{\"email\": ");
  EXPECT_FALSE(fs::exists(dir / "account.json"));
  const std::string notice = "config.json、account.json" + std::string(kSetAside);
  EXPECT_EQ(e.notice(), notice);
  EXPECT_TRUE(has_event(notice, common::EventLevel::error, "存储"));
  // Defaults are in use.
  EXPECT_TRUE(e.config().providers.empty());
  EXPECT_TRUE(valid_local_key(e.settings().local_key));
}

TEST_F(StartTest, AReplicaWithAKeyGivenTwiceIsSetAsideAndNamedInTheNotice) {
  write_config(dir.path(), config_with(false));
  engine::account::AccountState account;
  account.email = "a@b.co";
  account.token = "tok";
  account.met = true;
  account.version = "v7";
  write_file(dir / "account.json", account.to_pretty());
  const std::string twice = R"({"k":{"edited_at":1},"k":{"edited_at":2,"deleted":true}})";
  write_file(dir / "replica.json", twice);
  auto o = options();
  o.cloud = std::make_shared<engine_test::NoCloudSteps>();
  auto& e = start(std::move(o));
  EXPECT_EQ(read_file(dir / "replica.bad"), twice);
  EXPECT_EQ(e.notice(), "replica.json" + std::string(kSetAside));
  std::lock_guard lock(inner().state_mu);
  EXPECT_TRUE(SyncTesting::ledger(inner().state.sync).replica.entries.empty());
  EXPECT_FALSE(SyncTesting::account(inner().state.sync).met)
      << "the next round meets the account again";
}

TEST_F(StartTest, CorruptUsageIsSetAsideWithoutANotice) {
  write_config(dir.path(), config_with(false));
  write_file(dir / "usage.json", "garbage");
  write_file(dir / "keys.json", "{\"k\": ");
  auto& e = start();
  EXPECT_EQ(read_file(dir / "usage.bad"), "garbage");
  EXPECT_TRUE(fs::exists(dir / "keys.bad"));
  EXPECT_FALSE(e.notice());
  EXPECT_TRUE(e.events().empty());
}

TEST_F(StartTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  // A directory in the file's place cannot be read as a file (whoever runs the test).
  fs::create_directories(dir / "config.json");
  write_file(dir / "config.json" / "keep", "x");
  fs::create_directories(dir / "usage.json");
  auto& e = start();
  const std::string notice =
      "config.json、usage.json 打不开(没有读取权限或磁盘出错)。原文件原样留着,"
      "现在用的是空白内容,改动不会写进这些文件。";
  EXPECT_EQ(e.notice(), notice);
  EXPECT_TRUE(has_event(notice, common::EventLevel::error, "存储"));
  EXPECT_TRUE(valid_local_key(e.settings().local_key));

  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.theme = model::Theme::dark; }));
  sink().record(record_at(*clock));
  inner().save(true);
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "config.json" / "keep"), "x");
  EXPECT_TRUE(fs::is_directory(dir / "usage.json"));
  EXPECT_FALSE(fs::exists(dir / "config.bad"));
  // Skipped on purpose, so no write failure is reported for them.
  for (const auto& ev : e.events()) EXPECT_EQ(ev.text.find("写入"), std::string::npos) << ev.text;
}

constexpr std::string_view kUnreadable =
    " 打不开(没有读取权限或磁盘出错)。原文件原样留着,现在用的是空白内容,改动不会写进这些文件。";

TEST_F(StartTest, AFileThatCannotBeSetAsideIsNeitherReplacedNorPassedOverInSilence) {
  write_file(dir / "config.json", "{\"v\": 1, oops");
  write_file(dir / "usage.json", "garbage");
  // Folders holding the set-aside names make the renames fail, whoever runs the test.
  fs::create_directories(dir / "config.bad");
  fs::create_directories(dir / "usage.bad");
  // A folder that cannot be read beside them is told apart: that one could not even be opened.
  fs::create_directories(dir / "keys.json");
  auto& e = start();
  EXPECT_EQ(e.notice(),
            "config.json、usage.json 读不出来(文件可能被改坏了),也没能改名成 .bad。原文件原样留着,"
            "现在用的是空白内容,改动不会写进这些文件。keys.json" +
                std::string(kUnreadable));
  EXPECT_TRUE(e.config().providers.empty());

  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.theme = model::Theme::dark; }));
  sink().record(record_at(*clock));
  inner().save(true);
  EXPECT_EQ(read_file(dir / "config.json"), "{\"v\": 1, oops");
  EXPECT_EQ(read_file(dir / "usage.json"), "garbage");
  EXPECT_TRUE(fs::is_directory(dir / "config.bad"));
  EXPECT_TRUE(fs::is_directory(dir / "usage.bad"));
}

// A FIFO would block the open until a writer came, a link to /dev/zero would be read for ever, an
// oversized file would fill memory: each is passed over at once and never written.
TEST_F(StartTest, StateFilesThatAreNotRegularFilesDoNotHoldTheStart) {
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "usage.json");
  { std::ofstream out(dir / "keys.json"); }
  fs::resize_file(dir / "keys.json", util::kMaxStateFileBytes + 1);
  auto& e = start();
  EXPECT_EQ(e.notice(), "config.json、usage.json、keys.json" + std::string(kUnreadable));
  EXPECT_TRUE(valid_local_key(e.settings().local_key));
  EXPECT_EQ(e.today().requests, 0u);

  sink().record(record_at(*clock, "k1"));
  inner().save(true);
  EXPECT_TRUE(fs::is_fifo(dir / "config.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "usage.json"));
  EXPECT_EQ(fs::file_size(dir / "keys.json"), util::kMaxStateFileBytes + 1);
}

TEST_F(StartTest, ARequestLogThatCannotBeReadIsNeverWritten) {
  write_config(dir.path(), config_with(false));
  const fs::path log = dir / "requests.jsonl";
  // Permission bits stop only a process that is not root; a link that points at itself exists but
  // cannot be opened by anyone.
  const bool root = ::geteuid() == 0;
  std::string before;
  if (root) {
    fs::create_symlink("requests.jsonl", log);
  } else {
    for (int i = 0; i < 3; ++i) before += record_at(*clock - 1000 * (3 - i)).serialize() + "\n";
    write_file(log, before);
    fs::permissions(log, fs::perms::none);
  }
  auto& e = start();
  EXPECT_EQ(e.notice(), "requests.jsonl" + std::string(kUnreadable));

  // Past a failed write and past the whole rewrite every 500 records.
  for (int i = 0; i < 600; ++i) {
    sink().record(record_at(*clock));
    if (i % 50 == 49) inner().save(false);
  }
  EXPECT_EQ(e.recent(1000).size(), 500u);
  e.shutdown();
  eng.reset();
  if (root) {
    EXPECT_TRUE(fs::is_symlink(log));
  } else {
    fs::permissions(log, fs::perms::owner_read);
    EXPECT_EQ(read_file(log), before);
  }
}

std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (auto* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::string comm = read_file(fs::path("/proc/self/task") / ent->d_name / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

TEST_F(StartTest, RunsOnTwoToFourWorkersNamedZirozuru) {
  EXPECT_EQ(common::worker_count(1), 2u);
  EXPECT_EQ(common::worker_count(12), 4u);
  EXPECT_EQ(common::worker_count(0), 2u);
  write_config(dir.path(), config_with(false));
  // An earlier test's runtime may still be winding down on a thread of its own.
  (void)wait_until([] { return threads_named("zirozuru") == 0; });
  const std::size_t before = threads_named("zirozuru");
  start();
  EXPECT_EQ(inner().runtime->workers(), common::worker_count(::sysconf(_SC_NPROCESSORS_ONLN)));
  // Each worker names itself as it begins.
  EXPECT_TRUE(wait_until([&] {
    return threads_named("zirozuru") - before == inner().runtime->workers();
  })) << threads_named("zirozuru") - before;
}

TEST_F(StartTest, ReadsBackUsageKeysAndRequestsPrunedTo400Days) {
  write_config(dir.path(), config_with(false));
  const std::int64_t day = 24LL * 3600 * 1000;
  {
    auto& e = start();
    sink().record(record_at(*clock, "k1"));
    sink().record(record_at(*clock - 401 * day));
    sink().record(record_at(*clock - 10 * day));
    e.shutdown();
    eng.reset();
  }
  auto& e = start();
  EXPECT_EQ(e.today().requests, 1u);
  EXPECT_EQ(e.recent(10).size(), 3u);
  const auto report = e.usage_report(usage::Range::all);
  ASSERT_EQ(report.days.size(), 2u);  // the day 401 days back is gone
  EXPECT_EQ(report.days.back().first, util::local_day(*clock));
  std::lock_guard lock(inner().state_mu);
  EXPECT_TRUE(inner().state.stores.keys.ledgers.contains("k1"));
}

}  // namespace
}  // namespace engine_test
