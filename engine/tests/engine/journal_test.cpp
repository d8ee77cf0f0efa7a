#include "engine/account/journal.hpp"

#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/secrets.hpp"
#include "model/config_json.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <functional>
#include <set>

namespace {

namespace acc = engine::account;
using replica::Entry;
using replica::Replica;

constexpr std::string_view kJournalEmail = "j@b.co";

model::Provider journal_provider(std::string id) {
  model::Provider p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.base_url = "https://example.test/v1";
  p.api_keys = {"sk-" + p.id};
  return p;
}

model::Route journal_route(std::string id) {
  model::Route r;
  r.id = std::move(id);
  r.name = "R " + r.id;
  r.targets = {model::RouteTarget{"p1", "m", 1}};
  return r;
}

std::string json_text(const boost::json::value& v) { return common::json::write(v); }

std::vector<std::string> provider_ids(const std::vector<model::Provider>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// The names of the marked members of an item.
std::vector<std::string> names(const acc::Marks& marks) {
  std::vector<std::string> out;
  for (const auto& [m, mark] : marks.members) out.push_back(m);
  return out;
}

// A device that has met its account: the ledger's replica holds its configuration's items, each
// member stamped at 100.
struct Met : ::testing::Test {
  model::Config config = [] {
    model::Config c = model::Config::make_default();
    c.providers = {journal_provider("p1"), journal_provider("p2")};
    c.routes = {journal_route("r1")};
    return c;
  }();
  acc::Ledger ledger;

  Met() {
    for (auto& [key, value] : acc::snapshot(config, kJournalEmail).items) {
      Entry e{100, false, value, {}};
      e.fill_stamps();
      ledger.replica.entries[key] = std::move(e);
    }
  }
  bool edit(const std::function<void(model::Config&)>& change, std::int64_t now) {
    return edit_in(ledger, true, change, now);
  }
  bool edit_in(acc::Ledger& l, bool met, const std::function<void(model::Config&)>& change,
               std::int64_t now) {
    const model::Config before = config;
    change(config);
    return acc::record_edits(l, met, kJournalEmail, before, config, {now, false, 0, {}});
  }
  const Entry& entry(std::string_view text) {
    return ledger.replica.entries.at(acc::item_key(text));
  }
  acc::Marks marks(std::string_view text) {
    auto it = ledger.journal.find(acc::item_key(text));
    return it == ledger.journal.end() ? acc::Marks{} : it->second;
  }
  // A first round's merge: the account holds `theirs`, every item stamped 500; this device holds
  // `mine` and its ledger of edits `own`, which becomes the account's.
  static void meeting(const model::Config& theirs, const model::Config& mine, acc::Ledger& own) {
    Replica account;
    std::vector<replica::WireItem> items;
    for (auto& [key, value] : acc::snapshot(theirs, kJournalEmail).items) {
      replica::WireItem w{key, 500, false, value, {}};
      acc::understand(w);
      items.push_back(std::move(w));
    }
    account.absorb(std::move(items));
    (void)acc::meet(own, std::move(account), acc::snapshot(mine, kJournalEmail), 1000, 1000,
                    60'000);
  }
};

TEST_F(Met, AnEditIsStampedInTheEntryAndMarkedWhenMade) {
  struct Case {
    const char* name;
    std::function<void(model::Config&)> change;
    const char* item;                  // the key's text
    std::vector<std::string> members;  // recorded
  } cases[] = {
      {"a provider's name",
       [](auto& c) { c.providers[0].name = "renamed"; },
       "provider:p1",
       {"name"}},
      {"a key rotated and a note together",
       [](auto& c) {
         c.providers[1].api_keys = {"sk-new"};
         c.providers[1].note = "n";
       },
       "provider:p2",
       {"api_keys", "note"}},
      {"a price ratio",
       [](auto& c) { c.providers[0].price_ratio = 2; },
       "provider:p1",
       {"price_ratio"}},
      {"the price ratio back to its default, which leaves it out",
       [](auto& c) { c.providers[0].price_ratio = 1; },
       "provider:p1",
       {"price_ratio"}},
      {"a route's sticky time",
       [](auto& c) { c.routes[0].sticky_minutes = 5; },
       "route:r1",
       {"sticky_minutes"}},
      {"one setting",
       [](auto& c) { c.settings.fallback_model = "m2"; },
       "settings",
       {"fallback_model"}},
      {"a provider moved",
       [](auto& c) { std::swap(c.providers[0], c.providers[1]); },
       "settings",
       {"provider_order"}},
      {"one list of the policies",
       [](auto& c) { c.policies.mask.words = {"w"}; },
       "policies",
       {"mask.words"}},
      {"the system prompt's text",
       [](auto& c) { c.policies.system.text = "t"; },
       "policies",
       {"system.text"}},
      {"a setting that does not travel",
       [](auto& c) { c.settings.theme = model::Theme::dark; },
       "settings",
       {}},
  };
  std::int64_t now = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger.journal.clear();
    const Entry before = entry(c.item);
    now += 1000;
    EXPECT_EQ(edit(c.change, now), !c.members.empty());
    const Entry& after = entry(c.item);
    EXPECT_EQ(names(marks(c.item)), c.members);
    for (const auto& m : c.members) EXPECT_EQ(after.stamps.at(m), now) << m;
    if (c.members.empty()) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(after.edited_at, now);
    for (const auto& [m, at] : before.stamps) {
      if (std::find(c.members.begin(), c.members.end(), m) == c.members.end()) {
        EXPECT_EQ(after.stamps.at(m), at) << m << " was not edited";
      }
    }
    // What the entry holds is what the configuration's item holds.
    EXPECT_EQ(*after.data, acc::snapshot(config, kJournalEmail).items.at(acc::item_key(c.item)));
    EXPECT_EQ(acc::check(ledger, true), std::nullopt);
  }
}

TEST_F(Met, AddsRemovalsAndStampsThatOnlyGrow) {
  // Added: every member this version reads, absent ones too, at one stamp.
  EXPECT_TRUE(edit([](auto& c) { c.providers.push_back(journal_provider("p3")); }, 5000));
  const Entry& added = entry("provider:p3");
  EXPECT_EQ(added.stamps.size(), acc::understood_members("provider").size());
  EXPECT_EQ(marks("provider:p3").members.size(), added.stamps.size());
  EXPECT_EQ(names(marks("settings")), std::vector<std::string>{"provider_order"});
  EXPECT_EQ(entry("settings").stamps.at("provider_order"), 5000);

  // Removed: a tombstone, the item's marks replaced by the removal.
  EXPECT_TRUE(edit([](auto& c) { c.providers.pop_back(); }, 6000));
  EXPECT_EQ(entry("provider:p3"), (Entry{6000, true, std::nullopt, {}}));
  EXPECT_EQ(marks("provider:p3"), (acc::Marks{{}, acc::Mark{}}));

  // The clock set back: the key's stamp still grows.
  EXPECT_TRUE(edit([](auto& c) { c.providers[0].note = "x"; }, 10));
  EXPECT_EQ(entry("provider:p1").stamps.at("note"), 101);
  EXPECT_TRUE(edit([](auto& c) { c.providers[0].note = "y"; }, 10));
  EXPECT_EQ(entry("provider:p1").stamps.at("note"), 102);

  // Too large to sync: nothing recorded, and the replica keeps what it had.
  const Entry p2 = entry("provider:p2");
  EXPECT_FALSE(edit([](auto& c) { c.providers[1].note = std::string(60000, 'n'); }, 7000));
  EXPECT_EQ(entry("provider:p2"), p2);
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);
}

TEST_F(Met, AMovedOrderKeepsTheAccountsOtherIds) {
  // The account lists a provider this device does not have (too large here, say), after p1.
  auto& settings = *ledger.replica.entries.at(acc::settings_key()).data;
  settings.as_object()["provider_order"] = boost::json::array{"p1", "big", "p2"};
  EXPECT_TRUE(edit([](auto& c) { std::swap(c.providers[0], c.providers[1]); }, 2000));
  EXPECT_EQ(json_text(entry("settings").data->at("provider_order")), R"(["p2","p1","big"])");
}

TEST_F(Met, BeforeTheDeviceMeetsItsAccountItsLedgerHoldsTheEditedItemsAlone) {
  acc::Ledger own;
  EXPECT_TRUE(edit_in(
      own, false, [](auto& c) { c.providers[0].name = "renamed"; }, 2000));
  EXPECT_TRUE(edit_in(
      own, false, [](auto& c) { c.providers.push_back(journal_provider("p3")); }, 3000));
  EXPECT_TRUE(edit_in(
      own, false, [](auto& c) { c.routes.clear(); }, 4000));
  EXPECT_EQ(acc::check(own, false), std::nullopt);

  // p1 as the configuration holds it, its name edited at 2000 and nothing else edited here.
  const Entry& p1 = own.replica.entries.at(acc::item_key("provider:p1"));
  EXPECT_EQ(*p1.data, acc::provider_item(config.providers[0], kJournalEmail));
  EXPECT_EQ(p1.stamps.at("name"), 2000);
  EXPECT_EQ(p1.stamps.at("base_url"), 0);
  EXPECT_EQ(names(own.journal.at(acc::item_key("provider:p1"))), std::vector<std::string>{"name"});
  EXPECT_EQ(own.journal.at(acc::item_key("provider:p3")).members.size(),
            acc::understood_members("provider").size());
  EXPECT_EQ(own.replica.entries.at(acc::item_key("route:r1")),
            (Entry{4000, true, std::nullopt, {}}));
  EXPECT_TRUE(own.journal.at(acc::item_key("route:r1")).removal);
  EXPECT_FALSE(own.replica.entries.contains(acc::item_key("provider:p2"))) << "never edited";

  // "config.json" lost: the configuration takes the edited values back.
  model::Config lost = model::Config::make_default();
  lost.providers = {journal_provider("p1"), journal_provider("p2")};
  lost.routes = {journal_route("r1")};
  EXPECT_TRUE(acc::restore_edits(own, lost, kJournalEmail));
  EXPECT_EQ(lost.providers[0].name, "renamed");
  EXPECT_EQ(provider_ids(lost.providers), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_TRUE(lost.routes.empty());
}

TEST_F(Met, ASentEditWaitsForAReadLongAfterItsWriteToShowItHeld) {
  ASSERT_TRUE(edit([](auto& c) { c.providers[0].name = "a"; }, 2000));
  ASSERT_TRUE(edit([](auto& c) { c.routes.clear(); }, 2000));
  std::vector<replica::WireItem> sent;
  for (const auto& [key, e] : ledger.replica.entries)
    sent.push_back({key, e.edited_at, e.deleted, e.data, e.stamps});
  acc::mark_sent(ledger.journal, sent, 2500);
  // Made while the write travelled: not carried, so still to send.
  ASSERT_TRUE(edit([](auto& c) { c.providers[0].note = "b"; }, 3000));
  EXPECT_EQ(marks("provider:p1").members.at("name").sent, 2500);
  EXPECT_TRUE(marks("provider:p1").unsent()) << "the note";
  EXPECT_EQ(marks("route:r1").removal->sent, 2500);
  EXPECT_FALSE(marks("route:r1").unsent());

  // The account holds both as sent. A read soon after shows it, but a device that read before the
  // write may still write its older copy over them: they wait.
  std::vector<std::string> keys;
  for (const auto& [key, e] : ledger.replica.entries) keys.push_back(key);
  acc::absorbed(ledger, acc::before_absorb(ledger), keys, {}, 2600, 60'000);
  EXPECT_EQ(marks("provider:p1").members.size(), 2u);
  EXPECT_TRUE(ledger.journal.contains(acc::item_key("route:r1")));
  // A read long enough after shows them held for good.
  acc::absorbed(ledger, acc::before_absorb(ledger), keys, {}, 2500 + 60'000, 60'000);
  EXPECT_EQ(names(marks("provider:p1")), std::vector<std::string>{"note"})
      << "the note was never sent";
  EXPECT_FALSE(ledger.journal.contains(acc::item_key("route:r1")));

  // A reply without the item: what was sent of it did not stay, and goes again.
  acc::mark_sent(ledger.journal, sent, 70'000);
  EXPECT_FALSE(marks("provider:p1").unsent());
  acc::absorbed(ledger, acc::before_absorb(ledger), {}, {}, 200'000, 60'000);
  EXPECT_TRUE(marks("provider:p1").unsent());

  // Another device's later edit of the member: the mark is done, whatever its sending.
  const acc::Before before = acc::before_absorb(ledger);
  Entry& p1 = ledger.replica.entries.at(acc::item_key("provider:p1"));
  p1.stamps["note"] = 4000;
  replica::set_member(*p1.data, "note", nullptr);
  acc::absorbed(ledger, before, keys, {}, 4100, 60'000);
  EXPECT_FALSE(ledger.journal.contains(acc::item_key("provider:p1")));
}

TEST_F(Met, MeetingTheAccountKeepsOnlyLaterMarkedEdits) {
  // Signed out: only the edits are kept. Edits meanwhile, and before.
  acc::Ledger own;
  ASSERT_TRUE(edit_in(
      own, false, [](auto& c) { c.providers[0].name = "early"; }, 150));
  ASSERT_TRUE(edit_in(
      own, false, [](auto& c) { c.providers[1].name = "late"; }, 900));
  ASSERT_TRUE(edit_in(
      own, false, [](auto& c) { c.routes.clear(); }, 900));
  ASSERT_TRUE(edit_in(
      own, false, [](auto& c) { c.providers.push_back(journal_provider("p4")); }, 900));

  // The account: every item stamped 500; its p1 and p2 renamed there.
  model::Config theirs = config;
  theirs.providers = {journal_provider("p1"), journal_provider("p2")};
  theirs.providers[0].name = "theirs 1";
  theirs.providers[1].name = "theirs 2";
  theirs.routes = {journal_route("r1")};
  meeting(theirs, config, own);
  const Replica& account = own.replica;

  auto name_of = [&](std::string_view id) {
    const auto& e = account.entries.at(acc::item_key("provider:" + std::string(id)));
    return std::string(e.data->at("name").as_string());
  };
  EXPECT_EQ(name_of("p1"), "theirs 1") << "the account's later edit wins";
  EXPECT_EQ(name_of("p2"), "late") << "this device's later edit holds";
  EXPECT_EQ(account.entries.at(acc::item_key("provider:p2")).stamps.at("name"), 900);
  EXPECT_GT(account.entries.at(acc::item_key("provider:p2")).edited_at, 500);
  EXPECT_TRUE(account.entries.at(acc::item_key("route:r1")).deleted) << "removed later here";
  EXPECT_EQ(name_of("p4"), "P p4") << "the account lacked it";

  EXPECT_FALSE(own.journal.contains(acc::item_key("provider:p1")));
  EXPECT_EQ(names(own.journal.at(acc::item_key("provider:p2"))), std::vector<std::string>{"name"});
  EXPECT_TRUE(own.journal.at(acc::item_key("route:r1")).removal);
  EXPECT_EQ(own.journal.at(acc::item_key("provider:p4")).members.size(),
            acc::understood_members("provider").size())
      << "uploaded whole, at its own stamps";
  EXPECT_EQ(account.entries.at(acc::item_key("provider:p4")).stamps.at("name"), 900);
  EXPECT_EQ(acc::check(own, true), std::nullopt);
}

TEST_F(Met, AnEarlierVersionsFilesAreTakenOver) {
  // Met: the journal's stamps on the replica kept apart; a mark the replica holds no value for
  // (a crash left the replica behind the journal) is gone.
  std::map<std::string, acc::OldEntry> old;
  old[acc::item_key("provider:p1")].members = {{"name", 100}, {"note", 100}};
  old[acc::item_key("provider:p1")].sent = {{"name", 90}};
  old[acc::item_key("provider:p2")].members = {{"name", 200}};
  old[acc::item_key("route:r1")].removed = 100;
  acc::Ledger taken;
  acc::take_over(taken, old, &ledger.replica, true, kJournalEmail, {});
  EXPECT_EQ(taken.replica, ledger.replica);
  EXPECT_EQ(names(taken.journal.at(acc::item_key("provider:p1"))),
            (std::vector<std::string>{"name", "note"}));
  EXPECT_EQ(taken.journal.at(acc::item_key("provider:p1")).members.at("name").sent, 90);
  EXPECT_FALSE(taken.journal.contains(acc::item_key("provider:p2"))) << "the replica is older";
  EXPECT_FALSE(taken.journal.contains(acc::item_key("route:r1"))) << "the replica holds it live";
  EXPECT_EQ(acc::check(taken, true), std::nullopt);

  // Not met: the values the journal kept, plain, sealed now; without one, the configuration's.
  old.clear();
  model::Provider renamed = config.providers[0];
  renamed.name = "kept";
  old[acc::item_key("provider:p1")].members = {{"name", 300}};
  old[acc::item_key("provider:p1")].value = acc::provider_item(renamed, {});
  old[acc::item_key("provider:p2")].members = {{"note", 400}};
  old[acc::item_key("route:r1")].removed = 500;
  acc::take_over(taken, old, nullptr, false, kJournalEmail, acc::snapshot(config, kJournalEmail));
  const Entry& p1 = taken.replica.entries.at(acc::item_key("provider:p1"));
  EXPECT_EQ(*p1.data, acc::provider_item(renamed, kJournalEmail));
  EXPECT_EQ(p1.stamps.at("name"), 300);
  EXPECT_EQ(p1.stamps.at("note"), 0);
  EXPECT_EQ(*taken.replica.entries.at(acc::item_key("provider:p2")).data,
            acc::provider_item(config.providers[1], kJournalEmail));
  EXPECT_TRUE(taken.journal.at(acc::item_key("route:r1")).removal);
  EXPECT_EQ(acc::check(taken, false), std::nullopt);
}

TEST_F(Met, AnOrderMissingSyncedIdsIsCompletedWithoutAnEdit) {
  Replica& rep = ledger.replica;
  auto& settings = *rep.entries.at(acc::settings_key()).data;
  settings.as_object()["provider_order"] = boost::json::array{"p2"};
  const Replica before = rep;
  // Two providers of the account this order lacks: created at 300 (p4) and at 200 (p3).
  for (auto [id, at] : {std::pair<const char*, std::int64_t>{"p4", 300}, {"p3", 200}}) {
    config.providers.push_back(journal_provider(id));
    Entry e{at, false, acc::provider_item(config.providers.back(), kJournalEmail), {}};
    e.fill_stamps();
    rep.entries[acc::item_key("provider:" + std::string(id))] = std::move(e);
  }
  // And one too large to sync, which stays on this device.
  config.providers.push_back(journal_provider("big"));
  EXPECT_TRUE(acc::complete_orders(rep, config));
  EXPECT_EQ(provider_ids(config.providers),
            (std::vector<std::string>{"p2", "p1", "p3", "p4", "big"}))
      << "the missing ones after the listed, oldest first";
  // Every device holding this replica comes to the same order: no edit, so a user's move,
  // however old, beats it.
  EXPECT_EQ(rep.entries.at(acc::settings_key()), before.entries.at(acc::settings_key()));
  EXPECT_TRUE(ledger.journal.empty());
  EXPECT_FALSE(acc::complete_orders(rep, config)) << "complete now";
  std::reverse(config.providers.begin(), config.providers.end());
  EXPECT_TRUE(acc::complete_orders(rep, config)) << "from any local order";
  EXPECT_EQ(provider_ids(config.providers),
            (std::vector<std::string>{"p2", "p1", "p3", "p4", "big"}));
  config.providers.push_back(journal_provider("local"));
  EXPECT_FALSE(acc::complete_orders(rep, config)) << "one that does not sync";
}

TEST_F(Met, StampsTakenBeforeTheFirstReplyMoveToWhenTheyWereTaken) {
  const auto record = [&](const std::function<void(model::Config&)>& change, std::int64_t at,
                          std::int64_t mono, const char* boot = "boot-1") {
    const model::Config before = config;
    change(config);
    ASSERT_TRUE(
        acc::record_edits(ledger, true, kJournalEmail, before, config, {at, true, mono, boot}));
  };
  // On a clock an hour behind, before the service has answered once.
  record([](auto& c) { c.settings.fallback_model = "early"; }, 1000, 10);
  record([](auto& c) { c.providers[0].name = "renamed"; }, 1030, 40);
  record([](auto& c) { c.routes.clear(); }, 1050, 60);
  EXPECT_EQ(marks("settings").members.at("fallback_model").provisional->mono, 10);
  std::map<std::string, acc::Ledger> none;
  // The first reply says the account's time at monotonic 100 is 3'601'100.
  acc::rebase(ledger, true, none, 3'601'100, 100, "boot-1");
  EXPECT_EQ(entry("settings").stamps.at("fallback_model"), 3'601'010);
  EXPECT_FALSE(marks("settings").members.at("fallback_model").provisional);
  EXPECT_EQ(entry("settings").edited_at, 3'601'060) << "its route order went with the removal";
  EXPECT_EQ(entry("provider:p1").stamps.at("name"), 3'601'040);
  EXPECT_EQ(entry("provider:p1").edited_at, 3'601'040);
  EXPECT_EQ(entry("route:r1").edited_at, 3'601'060);
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);

  // A clock that was ahead instead: never below what the item had before the first edit, and a
  // second edit of the item is not held up by the first one's wrong stamp.
  record([](auto& c) { c.settings.max_attempts = 9; }, 9'000'000, 200);
  record([](auto& c) { c.settings.fallback_model = "later"; }, 9'000'050, 250);
  acc::rebase(ledger, true, none, 3'601'150, 300, "boot-1");
  EXPECT_EQ(entry("settings").stamps.at("max_attempts"), 3'601'061)
      << "just above the item's last stamp (its route order, from the removal)";
  EXPECT_EQ(entry("settings").stamps.at("fallback_model"), 3'601'100);
  EXPECT_EQ(entry("settings").edited_at, 3'601'100);
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);

  // Taken in a run before the machine restarted: its monotonic time says nothing now, so a stamp
  // from a clock that was ahead comes back to the account's time, and one that was behind stays.
  record([](auto& c) { c.providers[0].note = "ahead, then a restart"; }, 9'999'000, 400);
  record([](auto& c) { c.providers[1].note = "behind, then a restart"; }, 3'700'000, 410);
  acc::rebase(ledger, true, none, 5'000'000, 50, "boot-2");
  EXPECT_EQ(entry("provider:p1").stamps.at("note"), 5'000'000);
  EXPECT_EQ(entry("provider:p2").stamps.at("note"), 3'700'000);
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);

  // Moved wherever they go, a later edit of an item stays later than an earlier one: the first
  // taken before a restart (clamped to now), the second after it (placed exactly).
  record([](auto& c) { c.providers[1].name = "before the restart"; }, 9'999'100, 500, "boot-2");
  record([](auto& c) { c.providers[1].name = "after it"; }, 9'999'200, 20, "boot-3");
  acc::rebase(ledger, true, none, 6'000'000, 60, "boot-3");
  EXPECT_EQ(entry("provider:p2").stamps.at("name"), 6'000'000 - 40);
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);
}

TEST_F(Met, AStampTakenOverAnotherBeforeTheFirstReplyStaysAboveWhatTheMemberHeldBefore) {
  const auto record = [&](const std::string& value, std::int64_t at, bool provisional,
                          std::int64_t mono) {
    const model::Config before = config;
    config.settings.fallback_model = value;
    ASSERT_TRUE(acc::record_edits(ledger, true, kJournalEmail, before, config,
                                  {at, provisional, mono, "boot-1"}));
  };
  // The member stands at 2'000, the item's others at 100; then the app restarts and the member is
  // edited twice before the service answers, the reply arriving long after it was sent.
  record("account's", 2'000, false, 0);
  record("first", 2'010, true, 10);
  record("second", 2'020, true, 20);
  std::map<std::string, acc::Ledger> none;
  acc::rebase(ledger, true, none, 2'005, 100, "boot-1");
  EXPECT_EQ(entry("settings").stamps.at("fallback_model"), 2'001)
      << "above the stamp the first edit replaced, though the second replaced the first";
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);
}

TEST_F(Met, AfterARestartAStampForcedAboveAClockThatWasAheadGoesBackToWhenItWasTaken) {
  const auto record = [&](const std::string& value, std::int64_t at, std::int64_t mono) {
    const model::Config before = config;
    config.settings.fallback_model = value;
    ASSERT_TRUE(
        acc::record_edits(ledger, true, kJournalEmail, before, config, {at, true, mono, "boot-1"}));
  };
  // The clock is a day ahead, then set right; the second edit is stamped above the first.
  record("on a clock ahead", 90'000'000, 10);
  record("on a clock set right", 3'000'000, 20);
  ASSERT_GT(entry("settings").stamps.at("fallback_model"), 90'000'000);
  std::map<std::string, acc::Ledger> none;
  // The machine restarted before the service answered.
  acc::rebase(ledger, true, none, 5'000'000, 5, "boot-2");
  EXPECT_EQ(entry("settings").stamps.at("fallback_model"), 3'000'000)
      << "when the clock said it was made, not the reply's time";
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);

  // The other way round: a clock that was right, then set an hour back. The later edit's reading
  // is the wrong one, and drags the earlier edit nowhere.
  const auto record_attempts = [&](std::uint32_t n, std::int64_t at, std::int64_t mono) {
    const model::Config before = config;
    config.settings.max_attempts = n;
    ASSERT_TRUE(
        acc::record_edits(ledger, true, kJournalEmail, before, config, {at, true, mono, "boot-2"}));
  };
  record("on a clock that is right", 6'000'000, 10);
  record_attempts(7, 2'500'000, 20);
  acc::rebase(ledger, true, none, 7'000'000, 5, "boot-3");
  EXPECT_EQ(entry("settings").stamps.at("fallback_model"), 6'000'000);
  EXPECT_EQ(entry("settings").stamps.at("max_attempts"), 6'000'001);
  EXPECT_EQ(acc::check(ledger, true), std::nullopt);
}

TEST_F(Met, EditsParkedForAnAccountComeBackAtItsNextMeeting) {
  ASSERT_TRUE(edit([](auto& c) { c.settings.fallback_model = "parked"; }, 2000));
  ASSERT_TRUE(edit([](auto& c) { c.providers[1].api_keys = {"sk-rotated"}; }, 2000));
  ASSERT_TRUE(edit([](auto& c) { c.routes.clear(); }, 2000));
  ASSERT_TRUE(edit([](auto& c) { c.providers.push_back(journal_provider("p9")); }, 2000));
  acc::Ledger parked;
  acc::join(parked, acc::edits_of(ledger));
  EXPECT_EQ(parked.journal, ledger.journal);
  EXPECT_EQ(acc::check(parked, false), std::nullopt);
  EXPECT_FALSE(parked.replica.entries.contains(acc::item_key("provider:p1"))) << "not edited";

  // Meanwhile the device was in another account: its configuration holds other values, and
  // its own later edit of the fallback model (signed out) beats the parked one.
  model::Config here = model::Config::make_default();
  here.providers = {journal_provider("p1"), journal_provider("p2")};
  here.routes = {journal_route("r1")};
  here.settings.fallback_model = "typed later";
  model::Config before_typing = here;
  before_typing.settings.fallback_model = "from the other account";
  acc::Ledger signed_out;
  ASSERT_TRUE(acc::record_edits(signed_out, false, {}, before_typing, here, {3000, false, 0, {}}));
  acc::Ledger own = parked;
  acc::join(own, acc::sealed(signed_out, kJournalEmail));
  EXPECT_EQ(acc::check(own, false), std::nullopt);

  // The account: every item of the configuration before the edits.
  model::Config theirs = model::Config::make_default();
  theirs.providers = {journal_provider("p1"), journal_provider("p2")};
  theirs.routes = {journal_route("r1")};
  meeting(theirs, here, own);
  const Replica& account = own.replica;

  const auto& settings = account.entries.at(acc::settings_key());
  EXPECT_EQ(settings.data->at("fallback_model"), "typed later");
  EXPECT_EQ(settings.stamps.at("fallback_model"), 3000);
  const auto& p2 = account.entries.at(acc::item_key("provider:p2"));
  const auto opened = acc::open_secret(kJournalEmail, p2.data->at("api_keys").at(0).as_string());
  EXPECT_EQ(opened, "sk-rotated") << "the parked value, not this configuration's";
  EXPECT_EQ(p2.stamps.at("api_keys"), 2000);
  EXPECT_GT(p2.edited_at, 500) << "later than the account's copy it replaces";
  EXPECT_TRUE(account.entries.at(acc::item_key("route:r1")).deleted);
  EXPECT_TRUE(account.entries.at(acc::item_key("provider:p9")).live()) << "added whole, back";
  for (const char* key : {"provider:p2", "route:r1", "provider:p9"})
    EXPECT_TRUE(own.journal.contains(acc::item_key(key))) << key << " goes up";
  EXPECT_EQ(acc::check(own, true), std::nullopt);
}

}  // namespace
