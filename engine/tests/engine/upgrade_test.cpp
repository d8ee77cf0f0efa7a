// Files of the previous version, as its own code wrote them (engine/tests/engine/earlier: the
// histories that made them, and how to make them again), taken over by this version: engines on a
// data directory holding them, against the fake cloud holding what the service held then. And the
// other way: what this version writes, read by the rules the previous version checks its files by.

#include "engine/account/items.hpp"
#include "engine/account/state.hpp"
#include "engine/account/sync.hpp"
#include "engine/testing.hpp"
#include "engine_support.hpp"
#include "support/fake_cloud.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using engine_test::TempDir;
using engine_test::wait_until;

const fs::path kEarlier = fs::path(ZZ_EARLIER_FILES);

json::object read_json(const fs::path& p) {
  return json::parse(engine_test::read_file(p)).as_object();
}

struct UpgradeTest : ::testing::Test {
  fake::Cloud cloud;
  TempDir dir;
  std::optional<engine::Engine> eng;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);

  UpgradeTest() { fake::clear_proxy_environment(); }
  ~UpgradeTest() override {
    if (eng) eng->shutdown();
  }

  // The device's files of a history, and what the service held of it: its accounts' items, the
  // device's session, the access codes.
  void take(const std::string& history) {
    const fs::path from = kEarlier / history;
    for (const char* name : {"config.json", "account.json", "replica.json"})
      if (fs::exists(from / name)) fs::copy_file(from / name, dir.path() / name);
    const json::object state = read_json(from / "cloud.json");
    // A while after the history ended.
    clock->store(state.at("time").as_int64() + 600'000);
    cloud.set_clock([c = clock] { return c->load(); });
    for (const auto& a : state.at("accounts").as_array()) {
      const std::string email(a.at("email").as_string());
      for (const auto& kv : a.at("items").as_object())
        cloud.set_item(email, kv.value().as_object());
    }
    const json::object account = read_json(dir.path() / "account.json");
    if (const auto* token = account.if_contains("token");
        token && token->is_string() && !token->get_string().empty())
      cloud.add_device(std::string(account.at("email").as_string()),
                       fake::CloudDevice{"", "device-0", std::string(token->get_string()), 0, 0});
    for (const auto& c : state.at("shares").as_array()) {
      const json::object& record = c.at("record").as_object();
      cloud.set_share(std::string(c.at("owner").as_string()),
                      std::string(record.at("id").as_string()), record);
    }
  }

  // The files of a history in a data directory emptied first, for a test that takes several.
  void take_alone(const std::string& history) {
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    take(history);
  }

  void start() {
    engine::Options o;
    o.clock = [c = clock] { return c->load(); };
    o.monotonic = [c = clock] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(c->load()));
    };
    o.pass_period = std::chrono::hours(1);
    o.cloud_base = cloud.base();
    o.cloud_timeout = 5s;
    eng.emplace(engine::Engine::start(dir.path(), std::move(o)));
  }
  void stop() {
    eng->shutdown();
    eng.reset();
  }

  static common::Status settle(engine::Pending<void> p) {
    auto got = p.wait_for(30s);
    if (!got) return common::err("no answer");
    return engine::settle<void>(std::move(*got));
  }
  common::Status sync() {
    *clock += 61'000;
    return settle(eng->account_sync());
  }
  void sign_in(const std::string& email) {
    auto sent = eng->account_send_code(email).wait_for(30s);
    ASSERT_TRUE(sent && *sent && (*sent)->ok());
    auto in = eng->account_verify(email, cloud.code_for(email)).wait_for(30s);
    ASSERT_TRUE(in && *in && (*in)->ok()) << (in && *in ? (*in)->message() : "no answer");
  }
  // A sync round after the quiet a sent edit waits for, so that its marks are confirmed.
  void rounds(int n = 2) {
    for (int i = 0; i < n; ++i) {
      *clock += 301'000;
      ASSERT_TRUE(sync().ok());
    }
  }

  engine::account::AccountFile saved() {
    auto file = engine::account::AccountFile::from_json(
        engine_test::read_file(dir.path() / "account.json"));
    EXPECT_TRUE(file.ok()) << file.message();
    return file.ok() ? std::move(file).value() : engine::account::AccountFile{};
  }
  // The service's live items of an account by provider id: the provider's plain name and note.
  std::map<std::string, std::string> notes_at(const std::string& email) {
    std::map<std::string, std::string> out;
    for (const auto& kv : cloud.items(email)) {
      const json::object& item = kv.value().as_object();
      if (item.contains("deleted")) continue;
      const json::object& data = item.at("data").as_object();
      if (data.at("type").as_string() != "provider") continue;
      out[std::string(data.at("id").as_string())] = std::string(data.at("note").as_string());
    }
    return out;
  }
  std::vector<std::string> provider_ids() {
    std::vector<std::string> out;
    for (const auto& p : eng->config().providers) out.push_back(p.id);
    return out;
  }
};

// The rules the previous version checks a parked record by (its check of parked records and of
// their marks), on the JSON this version writes.
std::optional<std::string> earlier_parked_rule(const json::object& parked) {
  const json::object empty;
  const auto* edits_v = parked.if_contains("edits");
  const auto* values_v = parked.if_contains("values");
  const json::object& edits = edits_v ? edits_v->as_object() : empty;
  const json::object& values = values_v ? values_v->as_object() : empty;
  for (const auto& [key, e] : edits) {
    const json::object& entry = e.as_object();
    const auto* members = entry.if_contains("members");
    const bool removed = entry.contains("removed");
    const auto v = values.find(key);
    if (removed && v != values.end())
      return "a parked removal of " + std::string(key) + " keeps a value";
    if (members)
      for (const auto& [m, at] : members->as_object()) {
        if (v == values.end() || v->value().as_object().contains("deleted"))
          return "a parked member " + std::string(m) + " of " + std::string(key) + " has no value";
      }
    for (const char* group : {"sent", "provisional"})
      if (const auto* marks = entry.if_contains(group))
        for (const auto& [name, x] : marks->as_object()) {
          const bool has = name.empty() ? removed : members && members->as_object().contains(name);
          if (!has) return std::string("a parked ") + group + " mark without its edit";
        }
  }
  for (const auto& [key, v] : values)
    if (!edits.contains(key)) return "a parked value of " + std::string(key) + " without an edit";
  return std::nullopt;
}

TEST_F(UpgradeTest, AParkedRemovalReachesItsAccountAndEitherVersionReadsTheFileWithinItsRules) {
  take("parked-removal");
  const json::object expect = read_json(kEarlier / "parked-removal" / "expect.json");
  const std::string removed(expect.at("removed").as_object().at("provider").as_string());
  const std::string edited(expect.at("edited").as_object().at("provider").as_string());
  const std::string note(expect.at("edited").as_object().at("value").as_string());
  const std::uint64_t broken = engine::account::Sync::violations();
  start();
  // The account signed in is written to: nothing is held back.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(engine::account::Sync::violations(), broken);
  // What this version wrote of the parked record, the previous version would read.
  stop();
  const json::object written = read_json(dir.path() / "account.json");
  ASSERT_TRUE(written.contains("parked"));
  for (const auto& [key, p] : written.at("parked").as_object())
    EXPECT_EQ(earlier_parked_rule(p.as_object()), std::nullopt) << key;
  // And this version reads it back: the removal is still parked for its account.
  start();
  sign_in("account0@sim.test");
  rounds();
  const auto at_service = notes_at("account0@sim.test");
  EXPECT_FALSE(at_service.contains(removed)) << "the removal made before the upgrade stands";
  ASSERT_TRUE(at_service.contains(edited));
  EXPECT_EQ(at_service.at(edited), note);
  const auto ids = provider_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), removed), 0);
}

TEST_F(UpgradeTest, ARecordOfListedCodesAloneIsNoRecord) {
  take("parked-codes-only");
  ASSERT_TRUE(read_json(dir.path() / "account.json").contains("parked"));
  const std::uint64_t broken = engine::account::Sync::violations();
  start();
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(engine::account::Sync::violations(), broken);
  stop();
  EXPECT_TRUE(saved().parked.empty());
  EXPECT_FALSE(read_json(dir.path() / "account.json").contains("parked"));
}

TEST_F(UpgradeTest, AMetDevicesUnconfirmedEditsGoUpAndItsReplicaFileGoes) {
  take("met-with-unconfirmed-edits");
  const model::Config before =
      *model::Config::from_json(engine_test::read_file(dir.path() / "config.json"));
  start();
  rounds();
  const std::string email = "account0@sim.test";
  const json::object items = cloud.items(email);
  const json::object& s = items.at(engine::account::settings_key()).as_object();
  EXPECT_EQ(s.at("data").at("fallback_model").as_string(), before.settings.fallback_model);
  EXPECT_EQ(notes_at(email).at(before.providers.front().id), before.providers.front().note);
  stop();
  EXPECT_FALSE(fs::exists(dir.path() / "replica.json"));
  EXPECT_TRUE(saved().account.met);
}

TEST_F(UpgradeTest, EditsMadeSignedOutWinAtTheNextSignIn) {
  take("signed-out-edits");
  const model::Config before =
      *model::Config::from_json(engine_test::read_file(dir.path() / "config.json"));
  start();
  sign_in("account0@sim.test");
  rounds();
  std::map<std::string, std::string> local;
  for (const auto& p : before.providers) local[p.id] = p.note;
  EXPECT_EQ(notes_at("account0@sim.test"), local);
  std::vector<std::string> ids;
  for (const auto& p : before.providers) ids.push_back(p.id);
  auto held = provider_ids();
  std::sort(held.begin(), held.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(held, ids);
}

TEST_F(UpgradeTest, AReplicaFileOfAnotherAccountIsNotTakenForTheOneSignedIn) {
  take("replica-of-another-account");
  // Items only the other account held.
  std::set<std::string> theirs;
  for (const auto& kv : read_json(dir.path() / "replica.json"))
    if (kv.key() != "account") theirs.insert(std::string(kv.key()));
  for (const auto& kv : cloud.items("account1@sim.test")) theirs.erase(std::string(kv.key()));
  ASSERT_FALSE(theirs.empty());
  // What the device may show afterwards: its own configuration's providers and the account's.
  std::set<std::string> allowed;
  const json::object config = read_json(dir.path() / "config.json");
  for (const auto& p : config.at("providers").as_array())
    allowed.insert(std::string(p.as_object().at("id").as_string()));
  start();
  rounds();
  for (const auto& id : provider_ids())
    EXPECT_TRUE(allowed.contains(id) ||
                !theirs.contains(engine::account::item_key("provider:" + id)))
        << id << " of the other account reached this device's configuration";
  for (const auto& kv : cloud.items("account1@sim.test")) {
    if (!theirs.contains(std::string(kv.key()))) continue;
    // Only what the device's configuration holds goes up, as at any first merge.
    const auto& item = kv.value().as_object();
    ASSERT_FALSE(item.contains("deleted"));
    const auto* id_v = item.at("data").as_object().if_contains("id");
    if (!id_v) continue;  // the settings and the privacy rules: every device has its own
    const std::string id(id_v->as_string());
    const auto ids = provider_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end())
        << id << " came from the other account's replica";
  }
}

// The same files as a crash leaves them between the two files of the save after meeting the
// account: "account.json" says met, "replica.json" is still the other account's. Taken for this
// account's, it would say the account holds what it never got, and the device's providers would
// never go up.
TEST_F(UpgradeTest, AReplicaFileOfAnotherAccountBesideAMetAccountFileMeetsTheAccountAgain) {
  take("replica-of-another-account");
  json::object account = read_json(dir.path() / "account.json");
  account["met"] = true;
  engine_test::write_file(dir.path() / "account.json", json::serialize(account));
  start();
  rounds();
  std::set<std::string> held;
  for (const auto& kv : cloud.items("account1@sim.test")) held.insert(std::string(kv.key()));
  ASSERT_FALSE(provider_ids().empty());
  for (const auto& id : provider_ids())
    EXPECT_TRUE(held.contains(engine::account::item_key("provider:" + id)))
        << id << " is on the device but never reached its account";
}

TEST_F(UpgradeTest, ACodeOfTheEarlierVersionForEveryProviderGoesWithTheLastOfThem) {
  take("code-for-all-providers");
  start();
  rounds();
  ASSERT_TRUE(settle(eng->shares_refresh()).ok());
  ASSERT_EQ(cloud.shares().size(), 1u);
  ASSERT_EQ(cloud.shares().front().at("state").as_string(), "active");
  (void)engine::Testing::inner(*eng)->commit([](model::Config& c) -> std::optional<std::string> {
    c.providers.clear();
    return std::nullopt;
  });
  for (int i = 0; i < 4 && cloud.shares().front().at("state").as_string() != "revoked"; ++i) {
    rounds(1);
    *clock += 301'000;
    engine::Testing::inner(*eng)->notify_wake();
    (void)wait_until([&] { return cloud.shares().front().at("state").as_string() == "revoked"; },
                     5s);
  }
  EXPECT_EQ(cloud.shares().front().at("state").as_string(), "revoked")
      << "its holders would keep the deleted providers' keys";
}

TEST_F(UpgradeTest, ProvisionalMarksOfAnEarlierRunTakeTheirTimeAtTheFirstReply) {
  for (const char* history : {"provisional-marks", "provisional-marks-met"}) {
    SCOPED_TRACE(history);
    take_alone(history);
    const std::uint64_t broken = engine::account::Sync::violations();
    start();
    rounds();
    EXPECT_EQ(engine::account::Sync::violations(), broken);
    stop();
    for (const auto& [key, marks] : saved().ledger.journal) {
      for (const auto& [m, mark] : marks.members) EXPECT_FALSE(mark.provisional) << key << m;
      if (marks.removal) {
        EXPECT_FALSE(marks.removal->provisional) << key;
      }
    }
  }
}

// A hand, or a file damaged on the disk, may leave a mark's floor past its stamp. Re-based there,
// the edit would be stamped years ahead, where a stamp counts as the oldest there is.
TEST_F(UpgradeTest, AProvisionalFloorAboveItsStampIsHeldAtTheStampAndTheEditGoesUpAsMade) {
  for (const char* history : {"provisional-marks", "provisional-marks-met"}) {
    SCOPED_TRACE(history);
    take_alone(history);
    const json::object journal =
        read_json(kEarlier / history / "expect.json").at("journal").as_object();
    const std::string item(journal.at("item").as_string());
    const std::string member(journal.at("member").as_string());
    json::object account = read_json(dir.path() / "account.json");
    json::object& marks = account.at("edits").as_object().at(item).as_object();
    marks.at("provisional").as_object().at(member).as_object()["floor"] = 3'500'000'000'000;
    // The value the edit made: kept with the mark before the first merge, else in the replica.
    const json::value made =
        marks.contains("value")
            ? marks.at("value").as_object().at(member)
            : read_json(dir.path() / "replica.json").at(item).at("data").as_object().at(member);
    engine_test::write_file(dir.path() / "account.json", json::serialize(account));

    const std::uint64_t broken = engine::account::Sync::violations();
    start();
    rounds();
    EXPECT_EQ(engine::account::Sync::violations(), broken);
    stop();
    const json::object up =
        cloud.items(std::string(account.at("email").as_string())).at(item).as_object();
    const json::object& data = up.at("data").as_object();
    EXPECT_EQ(data.at(member), made);
    EXPECT_LE(data.at("stamps").as_object().at(member).to_number<std::int64_t>(), clock->load());
  }
}

TEST_F(UpgradeTest, AnEditACrashLeftInTheSyncFileAloneComesBackAndGoesUp) {
  take("cut-save");
  const json::object edited =
      read_json(kEarlier / "cut-save" / "expect.json").at("edited").as_object();
  const std::string id(edited.at("provider").as_string());
  const std::string note(edited.at("value").as_string());
  start();
  rounds();
  const auto config = eng->config();
  const auto p = std::find_if(config.providers.begin(), config.providers.end(),
                              [&](const model::Provider& x) { return x.id == id; });
  ASSERT_NE(p, config.providers.end());
  EXPECT_EQ(p->note, note);
  EXPECT_EQ(notes_at("account0@sim.test").at(id), note);
}

}  // namespace
