/*
 * Checks how a Config is read from JSON, written back, and kept on disk. The ConfigJson tests
 * compare parsed values, key order and exact text, mostly by a round trip through from_json and
 * the codec writers. The ConfigFile tests go through the file system: a file that cannot be read
 * is moved aside, and one being replaced must be whole at every moment. The helpers here are
 * shared by both groups, and the default text serves as the reference for parser, writer and saved
 * file alike.
 */
#include "model/config_json.hpp"
#include "util/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using model::Config;

std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. On a parse error the test
// is marked failed and goes on with a plain Config{}, so a later mismatch may only be a
// consequence of the first message.
Config read_config(std::string_view text) {
  auto r = Config::from_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? *r : Config{};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test_support::TempDir;

// Compared byte for byte, so key order, two-space indentation and the missing final newline all
// count. A new setting that is written by default must be added here in its place. `keys` and
// `keep_awake` are absent because they are left out at their default values.
const char* const kDefaultText =
    "{\n"
    "  \"v\": 1,\n"
    "  \"providers\": [],\n"
    "  \"routes\": [],\n"
    "  \"settings\": {\n"
    "    \"port\": 18800,\n"
    "    \"lan\": false,\n"
    "    \"local_key\": \"\",\n"
    "    \"gateway_on\": true,\n"
    "    \"max_attempts\": 4,\n"
    "    \"first_byte_timeout_secs\": 90,\n"
    "    \"stream_idle_timeout_secs\": 120,\n"
    "    \"upstream_proxy\": \"\",\n"
    "    \"fallback_model\": \"\",\n"
    "    \"theme\": \"system\",\n"
    "    \"log_requests\": true,\n"
    "    \"launch_at_login\": false\n"
    "  },\n"
    "  \"policies\": {\n"
    "    \"mask\": {\n"
    "      \"secrets\": \"mask\",\n"
    "      \"personal\": \"off\",\n"
    "      \"custom\": \"off\",\n"
    "      \"words\": [],\n"
    "      \"rules\": [],\n"
    "      \"allow\": []\n"
    "    },\n"
    "    \"system\": {\n"
    "      \"on\": false,\n"
    "      \"text\": \"\",\n"
    "      \"append\": false\n"
    "    },\n"
    "    \"clamp_output\": true\n"
    "  }\n"
    "}";

// Two kinds of default are kept apart: fields missing from the text give plain Policies{}, while
// make_default() switches some policies on. Reading an old or partial file must therefore not turn
// masking on by itself.
TEST(ConfigJson, EmptyObjectHasDefaultSettingsAndAllOffPolicies) {
  Config c = read_config("{}");
  EXPECT_EQ(c.v, 1u);
  EXPECT_TRUE(c.providers.empty());
  EXPECT_TRUE(c.routes.empty());
  EXPECT_TRUE(c.keys.empty());
  EXPECT_EQ(c.settings, model::Settings{});
  EXPECT_EQ(c.policies, model::Policies{});
  EXPECT_NE(c.policies, Config::make_default().policies);
  EXPECT_EQ(read_config(R"({"policies": {}})").policies, model::Policies{});
}

TEST(ConfigJson, DefaultConfigurationFileText) {
  const Config d = Config::make_default();
  EXPECT_EQ(codec::to_pretty(d), kDefaultText);
  EXPECT_EQ(keys_of(codec::to_value(d)),
            (std::vector<std::string>{"v", "providers", "routes", "settings", "policies"}));
  EXPECT_EQ(read_config(kDefaultText), d);

  // Policies switched all off are left out and read back all off.
  Config off = d;
  off.policies = {};
  EXPECT_EQ(keys_of(codec::to_value(off)),
            (std::vector<std::string>{"v", "providers", "routes", "settings"}));
  EXPECT_EQ(read_config(codec::to_pretty(off)), off);

  // Only clamp_output on: the whole policies object appears.
  Config clamp = off;
  clamp.policies.clamp_output = true;
  auto v = codec::to_value(clamp);
  ASSERT_TRUE(v.as_object().contains("policies"));
  EXPECT_EQ(keys_of(v.at("policies")),
            (std::vector<std::string>{"mask", "system", "clamp_output"}));
  EXPECT_EQ(read_config(codec::to_pretty(clamp)), clamp);
}

TEST(ConfigJson, Settings) {
  EXPECT_EQ(read_config(R"({"settings": {}})").settings, model::Settings{});
  model::Settings want;
  want.port = 8080;
  // Settings may also come as an array, filled by position. The first element is the port and the
  // fields not reached keep their defaults.
  EXPECT_EQ(read_config(R"({"settings": [8080]})").settings, want);
  // One element too many is an error rather than being ignored. The limit of 13 is the twelve
  // settings in the default text plus keep_awake, which comes last.
  auto fourteen = Config::from_json(
      R"({"settings": [1, false, "", true, 4, 90, 120, "", "", "system", true, false, false, 1]})");
  ASSERT_FALSE(fourteen.ok());
  EXPECT_NE(fourteen.message().find("invalid length 14, expected struct Settings with 13 elements"),
            std::string::npos);
  EXPECT_TRUE(
      Config::from_json(
          R"({"settings": [1, false, "", true, 4, 90, 120, "", "", "system", true, false, true]})")
          .ok());

  Config c = Config::make_default();
  // keep_awake is written only when it is on, so default files do not mention it. Once on, it must
  // come after the other settings.
  EXPECT_EQ(codec::to_pretty(c).find("keep_awake"), std::string::npos);
  c.settings.keep_awake = true;
  auto s = codec::to_value(c).at("settings");
  EXPECT_EQ(keys_of(s).back(), "keep_awake");
  EXPECT_EQ(read_config(codec::to_pretty(c)), c);

  // Read as they stand; the engine clamps afterwards.
  EXPECT_EQ(read_config(R"({"settings": {"port": 80, "max_attempts": 99}})").settings.port, 80);
  // Each text breaks one rule: 70000 does not fit the 16-bit port, -1 and -5 are negative for
  // unsigned fields, 8080.0 is a floating-point number even though its value is whole, and variant
  // names are case-sensitive.
  for (const char* bad : {R"({"settings": {"port": 70000}})", R"({"settings": {"port": -1}})",
                          R"({"settings": {"port": 8080.0}})", R"({"settings": {"theme": "Dark"}})",
                          R"({"settings": {"first_byte_timeout_secs": -5}})"})
    EXPECT_FALSE(Config::from_json(bad).ok()) << bad;
  // An enum is also accepted as an object with the variant name as its single key and null as the
  // value.
  EXPECT_EQ(read_config(R"({"settings": {"theme": {"dark": null}}})").settings.theme,
            model::Theme::dark);
}

TEST(ConfigJson, FormatNumberAndKeys) {
  Config c = read_config(R"({"v": 7})");
  EXPECT_EQ(c.v, 7u);
  EXPECT_NE(codec::to_pretty(c).find("\"v\": 7,"), std::string::npos);
  // 4294967296 is 2^32, one more than a 32-bit `v` can hold, so it must be refused and not wrap to
  // 0.
  EXPECT_FALSE(Config::from_json(R"({"v": 4294967296})").ok());

  // A key record with only some fields is filled from defaults: enabled, with a monthly limit of
  // zero tokens and zero cost. expires_at is signed, so -1 survives as it is.
  c = read_config(R"({"keys": [{"id": "k1", "key": "qv-x", "expires_at": -1}]})");
  ASSERT_EQ(c.keys.size(), 1u);
  EXPECT_TRUE(c.keys[0].enabled);
  EXPECT_EQ(c.keys[0].limit, (model::KeyLimit{model::Period::month, 0, 0.0}));
  EXPECT_EQ(c.keys[0].expires_at, -1);
  auto written = codec::to_value(c);
  EXPECT_EQ(keys_of(written).back(), "keys");
  // The cost is written as 0.0, not 0, so that it stays a floating-point number in the text.
  EXPECT_EQ(codec::to_compact(written.at("keys").at(0).at("limit")),
            R"({"period":"month","tokens":0,"cost":0.0})");
  EXPECT_EQ(keys_of(written.at("keys").at(0)),
            (std::vector<std::string>{"id", "name", "key", "enabled", "models", "limit",
                                      "expires_at", "created_at", "note"}));
  EXPECT_EQ(read_config(codec::to_pretty(c)), c);
}

TEST(ConfigJson, ReadingErrorsNameTheRecord) {
  auto r = Config::from_json(R"("just text")");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("expected struct Config"), std::string::npos) << r.message();
  r = Config::from_json(R"({"settings": 5})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("expected struct Settings"), std::string::npos) << r.message();
  r = Config::from_json("{\"routes\": [{\"id\": \"a\",\n \"id\": \"b\"}]}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "duplicate field `id` at line 2 column 2");
}

TEST(ConfigFile, ABadFileIsSetAsideAndTheDefaultsAreUsed) {
  TempDir tmp("zz-config");
  const fs::path file = tmp.path() / "config.json";
  std::ofstream(file) << R"({"settings": {"theme": "Dark"}})";
  // A failed load has a side effect: the file is renamed to config.bad, and the caller gets no
  // record, only the state and the parser's message.
  auto loaded = util::load_json<Config>(file, Config::from_json);
  EXPECT_EQ(loaded.state, util::LoadState::set_aside);
  EXPECT_FALSE(loaded.record.has_value());
  EXPECT_NE(loaded.detail.find("unknown variant `Dark`"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(tmp.path() / "config.bad"));

  // A bare JSON string is the wrong shape: set aside too.
  std::ofstream(file) << R"("config")";
  // The second bad file replaces the config.bad left by the first, so only the latest one is kept.
  EXPECT_EQ(util::load_json<Config>(file, Config::from_json).state, util::LoadState::set_aside);
  EXPECT_EQ(slurp(tmp.path() / "config.bad"), R"("config")");

  // Saved into a folder that does not exist yet: exactly the pretty text, owner only.
  const fs::path fresh = tmp.path() / "data" / "config.json";
  ASSERT_TRUE(
      util::save_json(fresh, Config::make_default(), true, codec::append_pretty<Config>).ok());
  EXPECT_EQ(slurp(fresh), kDefaultText);
  // The mask keeps just the nine permission bits, and equality then fails if group, others or
  // execute has any bit set.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = util::load_json<Config>(fresh, Config::from_json);
  ASSERT_EQ(back.state, util::LoadState::loaded);
  EXPECT_EQ(*back.record, Config::make_default());
}

// Returns 0 when the file cannot be examined, so a missing file compares as different from an
// existing one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Versions of a configuration of different sizes, so that a write is cut at many points.
std::vector<Config> versions() {
  std::vector<Config> out;
  for (int i = 0; i < 6; ++i) {
    Config c = Config::make_default();
    // The version number doubles as the index: configs[i] has v = 100 + i, which lets the kill
    // test find the expected configuration from the text it read.
    c.v = static_cast<std::uint32_t>(100 + i);
    // Sizes grow from no providers at i = 0 to 60 at i = 5. The key letter differs per version, so
    // a file mixing two versions cannot equal either of them.
    for (int j = 0; j < i * 12; ++j) {
      model::Provider p;
      p.id = "p" + std::to_string(j);
      p.name = "服务商 " + std::to_string(i);
      p.api_keys = {std::string(64, static_cast<char>('a' + i))};
      c.providers.push_back(p);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Each round forks a writer that replaces the file in an endless loop, kills it after a random
// delay, and then requires the file to hold exactly one of the known texts.
TEST(ConfigFile, SurvivesBeingKilledWhileWriting) {
  // A process killed mid-write loses nothing from the page cache, so a memory-backed folder tests
  // the same thing without paying a device flush per write.
  std::error_code ec;
  TempDir tmp("zz-config",
              fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path file = tmp.path() / "config.json";
  const auto configs = versions();
  std::vector<std::string> texts;
  for (const auto& c : configs) texts.push_back(codec::to_pretty(c));
  // The file must exist before the first round, since a writer may be killed before finishing any
  // write and the reader still expects a complete version.
  ASSERT_TRUE(util::save_json(file, configs[0], true, codec::append_pretty<Config>).ok());

  // Kill moments spread over about two writes of this machine.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(util::atomic_write(file, texts.back(), true).ok());
  auto per_write =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) /
      3;
  // For example, 900 microseconds for three writes give 300 each and a span of 600, so delays run
  // from 0 to 599. The lower bound also keeps the modulo below from dividing by zero.
  const auto span = std::clamp<std::int64_t>(per_write.count() * 2, 200, 50000);

  // The fixed seed repeats the same draws on every run, though the delays still vary with the
  // measured span.
  std::mt19937 rng(20240601);
  std::set<std::uint32_t> seen;
  for (int round = 0; round < 200; ++round) {
    const std::size_t start = rng() % configs.size();
    // The pipe tells the parent that the child is running, so the delay is not spent on process
    // start-up.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this block. It ends only by SIGKILL, so it cannot run the parent's
    // assertions or remove the shared temporary folder.
    if (pid == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      for (std::size_t k = start;; ++k)
        (void)util::atomic_write(file, texts[k % texts.size()], true);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    if (round % 2 == 1) {
      // Every other round lets at least one write land first (the rename gives the file a new
      // inode), so kills also fall between and during later writes.
      const auto before = fs::status(file).type() == fs::file_type::regular ? inode_of(file) : 0;
      // Bounded, so that a writer that edits in place fails below instead of hanging here.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (inode_of(file) == before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Reaping the child first guarantees that nothing writes while the file is read. The status
    // check confirms that the signal ended it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string text = slurp(file);
    // Comparing with whole texts catches an empty, cut or mixed file, even one that would still
    // parse.
    ASSERT_NE(std::find(texts.begin(), texts.end(), text), texts.end())
        << "round " << round << ": " << text.size() << " bytes";
    auto read_back = Config::from_json(text);
    ASSERT_TRUE(read_back.ok()) << read_back.message();
    // With v = 103, for instance, the file must equal configs[3].
    ASSERT_EQ(*read_back, configs[read_back->v - 100]);
    seen.insert(read_back->v);
  }
  // The kills really fell between different writes.
  EXPECT_GE(seen.size(), 2u);
  // What a killed writer leaves behind is only ever its own temporary file.
  for (auto& e : fs::directory_iterator(tmp.path())) {
    const std::string name = e.path().filename().string();
    if (name == "config.json") continue;
    // rfind with position 0 is a prefix test. Together with the length it allows only `config.tmp`
    // plus six characters, 16 in all.
    EXPECT_EQ(name.rfind("config.tmp", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("config.tmp").size() + 6) << name;
  }
}

}  // namespace
