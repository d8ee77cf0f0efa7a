/*
 * Drives the account sync state machine through whole rounds with hand-built service replies and a
 * hand-set clock, so no network or real time is involved. A round begins with a read, whose
 * outcome says whether a write must follow; the fixture's begin, finish and write wrap those steps
 * and do what the engine's loop does around them, such as moving waiters, recording events and
 * marking the configuration dirty. The tests share one engine state per fixture and reach into its
 * account, round, ledger and clock to set up or inspect what the calls leave behind. Call order
 * matters: a write is granted after a read that asked for it, and each begun request must be
 * finished before another begins.
 */
#include "engine/account/round.hpp"

#include "engine/account/items.hpp"
#include "engine/account/journal.hpp"
#include "engine/account/secrets.hpp"
#include "engine/inner.hpp"
#include "engine_support.hpp"
#include "sync_rules.hpp"

#include <gtest/gtest.h>

namespace {

using engine::account::SyncTesting;

namespace acc = engine::account;
using acc::RoundOutcome;
using acc::RoundRequest;

// Used both for the fixture's account and for the snapshots in wire_of, so items built for a reply
// line up with those the device builds from its own configuration.
constexpr std::string_view kRoundEmail = "a@b.co";
// Milliseconds. The checks on meeting times and synced_at divide by 1000 because those are kept in
// seconds, here 1,750,000,000.
constexpr std::int64_t kRoundNow = 1'750'000'000'000;

// Name and key are built from p.id rather than from the parameter, which has been moved from by
// then. Different ids therefore give providers that differ in all three fields.
model::Provider round_provider(std::string id) {
  model::Provider p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.api_keys = {"sk-" + p.id};
  return p;
}

// The account's items as a sync reply carries them.
std::vector<replica::WireItem> wire_of(const model::Config& c, std::int64_t at) {
  // The items carry one edit time and no member stamps. The merge then treats every member as
  // edited at `at`; tests that need members of different ages set the stamps themselves.
  std::vector<replica::WireItem> out;
  for (auto& [key, value] : acc::snapshot(c, kRoundEmail).items)
    out.push_back(replica::WireItem{key, at, false, value});
  return out;
}

// A time of 0 stands for a reply without a usable service time and leaves the skew as it was. An
// empty item list is not a deletion: what the replica already holds stays there.
cloud::Outcome<cloud::Synced> reply(std::vector<replica::WireItem> items = {},
                                    std::int64_t time = 0, std::string version = "v1") {
  return cloud::Synced{std::move(version), time, false, std::move(items)};
}

struct RoundTest : ::testing::Test {
  engine_test::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and loading the stores
  // needs the directory's path.
  engine::State s{usage::Stores::load(dir.path(), kRoundNow, 0)};

  RoundTest() {
    s.config = model::Config::make_default();
    SyncTesting::account(s.sync).email = kRoundEmail;
    SyncTesting::account(s.sync).token = "tok";
  }

  // Puts the account past its first merge, so the next read is an ordinary one. Without this call
  // a test runs the first-sync path, with its meeting summary and its own merge rules.
  void met() {
    SyncTesting::account(s.sync).met = true;
    SyncTesting::account(s.sync).version = "v0";
  }
  // The round's read, with the sync callers waiting for the next round moved to it, as the
  // engine's loop does.
  std::optional<RoundRequest> try_begin(std::int64_t now = kRoundNow) {
    // The wall and steady readings are given the same value, so no test sees the clocks drift
    // apart unless it passes them separately.
    auto req = s.sync.begin_read({now, now}, "Mac · test", s.config);
    // Waiters move only when a round really began. After a refusal they stay in next_waiters for a
    // later round.
    if (req)
      for (auto& w : std::exchange(s.next_waiters, {})) s.running_waiters.push_back(std::move(w));
    return req;
  }
  RoundRequest begin(std::int64_t now = kRoundNow) {
    auto req = try_begin(now);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. The empty request on the next line lets the test go on to report its other
    // failures.
    EXPECT_TRUE(req.has_value());
    return req ? std::move(*req) : RoundRequest{};
  }
  // An outcome with the number of sync callers it answered.
  struct Done : RoundOutcome {
    std::size_t answered = 0;
  };
  Done finish(const RoundRequest& req, cloud::Outcome<cloud::Synced> result,
              std::int64_t now = kRoundNow) {
    // The request is taken to have left 100 ms before `now`. The outcome fills the base part of
    // Done, and `answered` keeps its default of 0 unless the round ends here.
    Done out{s.sync.finish(req, std::move(result), {now - 100, now - 100}, {now, now}, s.config)};
    if (out.config_changed) s.config_dirty = true;
    // Notes are drained right after finish, so events.back() in a test is the last thing this
    // round reported.
    for (auto& note : s.sync.take_notes())
      common::push_event(s.events, note.level, "账号", std::move(note.text));
    // A read that is followed by a write leaves `answer` unset, so the callers stay in
    // running_waiters and are counted when the write finishes.
    if (out.answer) {
      out.answered = s.running_waiters.size();
      s.running_waiters.clear();
    }
    return out;
  }
  // The round's write, which the read's outcome asked for.
  std::optional<RoundRequest> try_write() {
    // Gives nothing when no round is running or when a broken rule holds the write back; tests of
    // those cases call this instead of write().
    return s.sync.begin_write({kRoundNow, kRoundNow}, "Mac · test");
  }
  RoundRequest write() {
    auto req = try_write();
    EXPECT_TRUE(req.has_value());
    return req ? std::move(*req) : RoundRequest{};
  }
  // Runs a whole round whose read fails. It begins even while a retry time lies ahead, since
  // begin_read does not hold a round back for that, which lets tests pile up failures at one
  // instant.
  Done fail(cloud::Failure f, std::int64_t now = kRoundNow) {
    return finish(begin(now), cloud::Outcome<cloud::Synced>(std::move(f)), now);
  }
  engine::Pending<void> wait_for_sync() {
    auto [reply, pending] = engine::make_pending<void>();
    s.next_waiters.push_back(std::move(reply));
    return std::move(pending);
  }
  // An edit of the configuration as a commit records it, at `at` on the account's clock.
  void edit(const std::function<void(model::Config&)>& change, std::int64_t at = kRoundNow) {
    // A full copy, because record_edits finds what was edited by comparing the configuration
    // before and after the change. A change that sets a member to the value it already had gives
    // it nothing to find.
    const model::Config before = s.config;
    change(s.config);
    acc::record_edits(SyncTesting::ledger(s.sync), SyncTesting::account(s.sync).met,
                      SyncTesting::account(s.sync).email, before, s.config, {at, false, 0, {}});
  }
  std::size_t events_with(std::string_view text) {
    // Matches the whole text, not a part of it, so the expected string must include any prefix
    // such as the one for failed syncs.
    std::size_t n = 0;
    for (const auto& e : s.events) n += e.text == text ? 1 : 0;
    return n;
  }
};

TEST_F(RoundTest, ABrokenRuleHoldsTheNextWriteBackAndIsCounted) {
  s.config.providers = {round_provider("p1")};
  met();
  (void)finish(begin(), reply(wire_of(s.config, kRoundNow - 5000), kRoundNow));
  // A state no event makes: a member stamped later than its entry, which would outlast every
  // later edit of the item at the service.
  auto& entry = SyncTesting::ledger(s.sync).replica.entries.begin()->second;
  // Gives the entry explicit member stamps first; entries merged from wire_of items start from one
  // time for the whole item, and the next line needs a stamp to move.
  entry.fill_stamps();
  // One millisecond past the entry's own time is enough to break the rule that an entry is at
  // least as late as each of its members.
  entry.stamps.begin()->second = entry.edited_at + 1;
  // The counter belongs to the class and not to this state, so earlier tests may have raised it.
  // The check compares against this reading instead of against 1.
  const std::uint64_t before = acc::Sync::violations();
  engine_test::expect_broken_rules(1);
  // The next event checks the rules; the round it asks for reads, and writes nothing.
  ASSERT_TRUE(s.sync.ask());
  EXPECT_EQ(acc::Sync::violations(), before + 1);
  const Done read = finish(begin(kRoundNow + 1000), reply({}, kRoundNow + 1000, "v2"));
  // The read still reports that a write is due, because ask() requested one. The refusal comes
  // from begin_write, which also ends the round and leaves the error text that says syncing is
  // paused.
  EXPECT_TRUE(read.write);
  EXPECT_FALSE(try_write().has_value());
  EXPECT_EQ(SyncTesting::round(s.sync).error, "同步暂停了:本机的同步记录前后不一致,详情见日志");
  EXPECT_FALSE(SyncTesting::round(s.sync).running);
}

TEST_F(RoundTest, ACodePublishedAfterTheLastReadAsksForARoundFirst) {
  model::Provider p = round_provider("p1");
  p.models.emplace_back();
  p.models.back().id = "m";
  s.config.providers = {p};
  met();
  (void)finish(begin(), reply(wire_of(s.config, kRoundNow - 5000), kRoundNow));
  // The read at kRoundNow settled the device. Without this check, an empty answer from owed()
  // below could come from an unsettled device instead of from the publication time.
  ASSERT_TRUE(s.sync.settled_for_publishing());
  engine::shares::ShareView row;
  row.id = "code";
  row.readable = true;
  row.state = "active";
  row.config.all = true;
  row.config.bundle_fp = "published from what another device held";
  // Published after this device's last read: what it holds may be older than what that was made
  // from.
  row.updated_at = kRoundNow + 1;
  const acc::Now later{kRoundNow + 10'000, kRoundNow + 10'000};
  // Shows that nothing else has asked for a round by then, so the due round seen after owed() was
  // requested by owed() itself. That call is not a plain query.
  ASSERT_FALSE(s.sync.due(later));
  EXPECT_TRUE(s.sync.owed({row}, s.config).empty());
  EXPECT_TRUE(s.sync.due(later)) << "a read comes first, at once";
  // Once read later than the publication, the code is owed its bundle.
  (void)finish(begin(kRoundNow + 10'000), reply({}, kRoundNow + 10'000, "v2"), kRoundNow + 10'000);
  // The second read carried the service time kRoundNow + 10,000, which is past the row's kRoundNow
  // + 1, so the same row now yields work, and a bundle rather than a revocation.
  const auto owed = s.sync.owed({row}, s.config);
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_FALSE(owed.front().revoke);
}

TEST_F(RoundTest, BeginNeedsATokenAndNoRoundRunning) {
  SyncTesting::account(s.sync).token.clear();
  EXPECT_FALSE(try_begin().has_value());
  // The token comes back before the running flag is set, so the second refusal can only be due to
  // the running round. The refused call must also leave that flag set, or a third call could start
  // a round beside the first.
  SyncTesting::account(s.sync).token = "tok";
  SyncTesting::round(s.sync).running = true;
  EXPECT_FALSE(try_begin().has_value());
  EXPECT_TRUE(SyncTesting::round(s.sync).running);
}

// Follows one replica through a first round, an edited round, a confirming read and a requested
// round. The point to keep is that a write sends every entry, tombstones included, even when a
// single member was edited.
TEST_F(RoundTest, EveryRoundReadsFirstAndWritesTheWholeReplicaOnlyWhenItHasEdits) {
  s.config.providers = {round_provider("p1")};
  // A pending change time that begin must consume; left in place, it would go on asking for the
  // round that has already started.
  SyncTesting::round(s.sync).changed_at = 1;
  auto waiting = wait_for_sync();
  RoundRequest first = begin();
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(first.write);
  EXPECT_TRUE(first.items.empty());
  EXPECT_EQ(first.version, "");
  EXPECT_EQ(first.device, "Mac · test");
  EXPECT_TRUE(SyncTesting::round(s.sync).running);
  EXPECT_FALSE(SyncTesting::round(s.sync).changed_at.has_value());
  EXPECT_TRUE(s.next_waiters.empty());
  EXPECT_EQ(s.running_waiters.size(), 1u);
  EXPECT_TRUE(SyncTesting::ledger(s.sync).replica.entries.empty())
      << "a first round stamps nothing before the merge";

  // The reply holds the same three items as the device, so the merge leaves nothing to send and
  // the round ends with the read, answering its caller there.
  Done read = finish(first, reply(wire_of(s.config, kRoundNow)));
  ASSERT_TRUE(SyncTesting::ledger(s.sync).journal.empty()) << "the account held every item already";
  EXPECT_FALSE(read.write) << "nothing to write";
  EXPECT_EQ(read.answered, 1u);
  EXPECT_FALSE(try_write().has_value()) << "no round running";

  // A deleted entry without data, placed straight into the replica and not into the journal. It
  // goes up because the whole replica is written, not because it counts as an edit.
  SyncTesting::ledger(s.sync).replica.entries["gone"] =
      replica::Entry{kRoundNow - 1000, true, std::nullopt, {}};
  // Stamps one member at kRoundNow + 5. The others keep kRoundNow from the merge, which is what
  // the loop over the written items tells apart.
  edit([](model::Config& c) { c.settings.fallback_model = "m2"; }, kRoundNow + 5);
  auto waiting_again = wait_for_sync();
  RoundRequest next = begin();
  EXPECT_FALSE(next.first);
  EXPECT_FALSE(next.write);
  EXPECT_TRUE(next.items.empty()) << "the read carries nothing";
  EXPECT_EQ(next.version, "v1");
  read = finish(next, reply({}, 0, "v2"));
  ASSERT_TRUE(read.write) << "an edit waits: the write follows";
  EXPECT_TRUE((read.answered == 0)) << "answered when the whole round ends";
  EXPECT_TRUE(SyncTesting::round(s.sync).running);
  RoundRequest w = write();
  EXPECT_TRUE(w.write);
  // The write names the version its own read returned, v2, and not the v1 the device held when the
  // round began, so it is based on the account as just read.
  EXPECT_EQ(w.version, "v2") << "the version the read returned";
  ASSERT_EQ(w.items.size(), 4u) << "three items and the tombstone";
  EXPECT_TRUE(std::is_sorted(w.items.begin(), w.items.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  EXPECT_EQ(w.items.back().key, "gone");
  EXPECT_TRUE(w.items.back().deleted);
  for (const auto& item : w.items) {
    if (item.key != acc::settings_key()) continue;
    EXPECT_EQ(item.edited_at, kRoundNow + 5);
    EXPECT_EQ(item.stamps.at("fallback_model"), kRoundNow + 5) << "stamped when made";
    EXPECT_EQ(item.stamps.at("max_attempts"), kRoundNow) << "as the merge stamped it";
  }
  Done done = finish(w, reply(w.items, 0, "v3"));
  EXPECT_FALSE(done.write);
  EXPECT_FALSE(done.again);
  EXPECT_EQ(done.answered, 1u);
  EXPECT_FALSE(acc::has_unsent(SyncTesting::ledger(s.sync).journal)) << "nothing waits to go up";
  // The mark remains after a successful write, changed from unsent to sent. It goes once a
  // sufficiently late read shows the value still there.
  EXPECT_FALSE(SyncTesting::ledger(s.sync).journal.empty()) << "until a later read shows it stayed";
  EXPECT_FALSE(SyncTesting::round(s.sync).running);
  EXPECT_FALSE(s.sync.due({kRoundNow + 10'000, kRoundNow + 10'000})) << "a sent edit waits";
  EXPECT_FALSE(
      finish(begin(kRoundNow + 200'000), reply(w.items, 0, "v3"), kRoundNow + 200'000).write);
  EXPECT_TRUE(SyncTesting::ledger(s.sync).journal.empty()) << "a read long after the write";

  // Asked for: the round writes even with nothing waiting.
  SyncTesting::round(s.sync).requested = true;
  read = finish(begin(kRoundNow + 300'000), reply({}, 0, "v3"), kRoundNow + 300'000);
  EXPECT_TRUE(read.write);
  EXPECT_EQ(write().items.size(), 4u);
}

TEST_F(RoundTest, TheWriteCarriesWhatTheAccountHeldBeforeIt) {
  met();
  s.config.settings.fallback_model = "old";
  // Seeds the replica with the configuration as it stands, all members at kRoundNow, so that the
  // edit below is the one local difference.
  for (auto& item : wire_of(s.config, kRoundNow)) {
    acc::understand(item);
    SyncTesting::ledger(s.sync).replica.entries[item.key] =
        replica::Entry{item.edited_at, false, item.data, item.stamps};
  }
  // Another device set the fallback model after this device's last round; this one changes the
  // attempts without having seen it.
  model::Config theirs = s.config;
  theirs.settings.fallback_model = "set elsewhere";
  // The unstamped items make every member of theirs count as kRoundNow + 100. Merged member by
  // member, their fallback model (100 over 0) wins, while this device's attempts (200 over 100)
  // hold.
  std::vector<replica::WireItem> account = wire_of(theirs, kRoundNow + 100);
  edit([](model::Config& c) { c.settings.max_attempts = 7; }, kRoundNow + 200);

  Done read = finish(begin(kRoundNow + 300), reply(account, 0, "v9"), kRoundNow + 300);
  ASSERT_TRUE(read.write);
  EXPECT_EQ(s.config.settings.fallback_model, "set elsewhere");
  RoundRequest w = write();
  const auto settings = std::find_if(w.items.begin(), w.items.end(),
                                     [](const auto& i) { return i.key == acc::settings_key(); });
  ASSERT_NE(settings, w.items.end());
  EXPECT_EQ(settings->data->at("fallback_model"), "set elsewhere");
  EXPECT_EQ(settings->data->at("max_attempts"), 7);
  // The merged members are at +100 and +200, so the item is at +200. Taking the time of the read,
  // +300, would make the item look later than any edit in it.
  EXPECT_EQ(settings->edited_at, kRoundNow + 200) << "as late as its latest member, no later";
}

TEST_F(RoundTest, EditsWaitInTheJournalUntilAReadLongAfterTheirWriteShowsThem) {
  // The replies in this test carry no time, so this skew lasts throughout: kRoundNow + 10 on the
  // device is kRoundNow + 5,010 on the account's clock.
  SyncTesting::account(s.sync).skew_ms = 5000;
  const auto held = wire_of(s.config, kRoundNow);
  (void)finish(begin(), reply(held));
  ASSERT_TRUE(SyncTesting::ledger(s.sync).journal.empty());
  const std::int64_t account_now =
      SyncTesting::clock(s.sync).now(kRoundNow + 10, kRoundNow + 10, 0);
  EXPECT_EQ(account_now, kRoundNow + 5010) << "the service's time, moved on by the clocks";

  edit([](model::Config& c) { c.settings.max_attempts = 7; }, account_now);
  // A reference to the live journal, so each later check sees what the rounds in between did to
  // it.
  const auto& journal = SyncTesting::ledger(s.sync).journal;
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(
      SyncTesting::ledger(s.sync).replica.entries.at(acc::settings_key()).stamps.at("max_attempts"),
      account_now);
  // The account still returns its old items, which lack the edit, so the read must ask for a
  // write.
  ASSERT_TRUE(finish(begin(kRoundNow + 1000), reply(held), kRoundNow + 1000).write);
  RoundRequest req = write();
  ASSERT_FALSE(req.items.empty());
  // Marked as sent when the request is built, before any reply. That is how an edit made during
  // the trip can be told from those the request carries.
  EXPECT_TRUE(journal.at(acc::settings_key()).members.at("max_attempts").sent);
  // An edit made while the request travels is not carried by it.
  edit([](model::Config& c) { c.settings.fallback_model = "later"; }, account_now + 1);
  Done out = finish(req, reply(req.items), kRoundNow + 1000);
  // The write succeeded, yet one member is still unsent, so the outcome asks for another round
  // instead of ending here.
  EXPECT_TRUE(out.again) << "a round of its own takes it up";
  ASSERT_EQ(journal.size(), 1u);
  const acc::Marks& settings = journal.at(acc::settings_key());
  EXPECT_EQ(settings.members.size(), 2u);
  EXPECT_TRUE(settings.members.at("max_attempts").sent) << "the account has it, for now";
  EXPECT_FALSE(settings.members.at("fallback_model").sent);

  ASSERT_TRUE(finish(begin(kRoundNow + 2000), reply(req.items), kRoundNow + 2000).write);
  RoundRequest follow = write();
  (void)finish(follow, reply(follow.items), kRoundNow + 2000);
  EXPECT_FALSE(acc::has_unsent(journal));
  EXPECT_FALSE(finish(begin(kRoundNow + 3000), reply(follow.items), kRoundNow + 3000).write)
      << "nothing waits, nothing asked";
  EXPECT_FALSE(journal.empty()) << "too soon after the write to be sure it stays";
  // Another device that read before this write may still write over it; past the longest such
  // device's read and write take, a read that shows the account holding it settles it.
  const std::int64_t later = kRoundNow + 2000 + 10'000 + 3 * 15'000;
  (void)finish(begin(later), reply(follow.items), later);
  EXPECT_TRUE(journal.empty());
}

TEST_F(RoundTest, AWriteUndoneBeforeTheConfirmingReadGoesUpAgain) {
  met();
  for (auto& item : wire_of(s.config, kRoundNow)) {
    acc::understand(item);
    SyncTesting::ledger(s.sync).replica.entries[item.key] =
        replica::Entry{item.edited_at, false, item.data, item.stamps};
  }
  edit([](model::Config& c) { c.settings.fallback_model = "mine"; }, kRoundNow + 100);
  ASSERT_TRUE(finish(begin(kRoundNow + 200), reply(), kRoundNow + 200).write);
  RoundRequest w = write();
  (void)finish(w, reply(w.items), kRoundNow + 200);
  // Another device that had read the account before this write writes its older copy over it,
  // with a later stamp of another member.
  model::Config theirs = s.config;
  theirs.settings.fallback_model = "";
  theirs.settings.max_attempts = 9;
  std::vector<replica::WireItem> account = wire_of(theirs, kRoundNow + 150);
  for (auto& item : account) {
    if (item.key != acc::settings_key()) continue;
    // The whole item is at +150 but its other members are set back to kRoundNow. Their empty
    // fallback model is thus older than the local edit at +100, while their attempts are newer
    // than the local value.
    for (const auto& name : acc::understood_members("settings")) item.stamps[name] = kRoundNow;
    item.stamps["max_attempts"] = kRoundNow + 150;
  }
  // This device's next read finds its member older there: it goes up again.
  Done read = finish(begin(kRoundNow + 400'000), reply(account), kRoundNow + 400'000);
  // The member was already marked as sent, so the write is asked for because the account's copy is
  // older, not because something new was edited. The merge still takes the 9 attempts from the
  // same item.
  EXPECT_TRUE(read.write);
  EXPECT_EQ(s.config.settings.fallback_model, "mine");
  EXPECT_EQ(s.config.settings.max_attempts, 9u);
}

TEST_F(RoundTest, SkewFromTheReplyTimeAsItArrived) {
  // Never from the middle of the exchange: a wall clock stepped while the request travelled
  // would move the skew by half the step.
  struct Case {
    // The skew is the reply's time less the arrival time: 10,500 - 10,400 = 100, where the middle
    // of the exchange, 10,200, would give 300. The row with time 0 keeps the earlier 77.
    std::int64_t time, sent, now, skew;
  } cases[] = {{10500, 10000, 10400, 100},
               {0, 10000, 10400, 77},
               {10000, 10000, 10001, -1},
               {9000, 10000, 10001, -1001},
               {10500, 10000, 3'610'400, 10500 - 3'610'400}};
  for (const auto& c : cases) {
    SyncTesting::account(s.sync).skew_ms = 77;
    // Clears the way for begin_read, which refuses while a round runs. The calls go straight to
    // the sync object because the fixture's finish fixes the gap between sending and arrival at
    // 100 ms.
    SyncTesting::round(s.sync).running = false;
    auto req = s.sync.begin_read({c.sent, c.sent}, "d", s.config);
    ASSERT_TRUE(req);
    (void)s.sync.finish(*req, reply({}, c.time), {c.sent, c.sent}, {c.now, c.now}, s.config);
    EXPECT_EQ(SyncTesting::account(s.sync).skew_ms, c.skew) << c.time;
  }
}

TEST_F(RoundTest, FailuresBackOffAndWarnOncePerSeries) {
  met();
  auto waiting = wait_for_sync();
  const std::string text = "连不上云端服务:connection refused";
  Done first = fail(cloud::Failure::transport("connection refused"));
  // A failed read ends the round at once, so its callers are answered with the failure and do not
  // wait for the retry.
  ASSERT_EQ(first.answered, 1u);
  EXPECT_EQ(first.message, text);
  EXPECT_FALSE(first.again);
  EXPECT_FALSE(first.config_changed);
  EXPECT_EQ(SyncTesting::round(s.sync).error, text);
  EXPECT_FALSE(SyncTesting::round(s.sync).running);
  EXPECT_FALSE(SyncTesting::dirty(s.sync));

  // The wait doubles from 30 seconds and stops at 15 minutes: after 480,000 the next would be
  // 960,000, which is cut to 900,000 and stays there.
  const std::int64_t waits[] = {30000, 60000, 120000, 240000, 480000, 900000, 900000};
  EXPECT_EQ(SyncTesting::round(s.sync).retry_at, kRoundNow + waits[0]);
  for (int i = 1; i < 7; ++i) {
    (void)fail(cloud::Failure::other("x"));
    EXPECT_EQ(SyncTesting::round(s.sync).retry_at, kRoundNow + waits[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(SyncTesting::round(s.sync).failures, 7u);
  EXPECT_EQ(events_with("同步失败:" + text), 1u);
  EXPECT_EQ(events_with("同步失败:x"), 0u) << "only the first of a series warns";
  EXPECT_EQ(s.events.back().level, common::EventLevel::warning);

  // The service's own wait, 90 seconds, takes the place of the computed one. As the eighth failure
  // in a row it would otherwise have waited 900,000 ms.
  cloud::ServiceError busy{"too_many_requests", "", 429, 90, {}, {}};
  (void)fail(cloud::Failure::service(busy));
  EXPECT_EQ(SyncTesting::round(s.sync).retry_at, kRoundNow + 90000);

  (void)finish(begin(), reply());
  // One good read clears the count, the retry time and the error together. The next failure then
  // warns again and starts over at 30 seconds.
  EXPECT_EQ(SyncTesting::round(s.sync).failures, 0u);
  EXPECT_EQ(SyncTesting::round(s.sync).retry_at, 0);
  EXPECT_EQ(SyncTesting::round(s.sync).error, "");
  (void)fail(cloud::Failure::other("again"));
  EXPECT_EQ(events_with("同步失败:again"), 1u) << "a success starts a new series";
  EXPECT_EQ(SyncTesting::round(s.sync).retry_at, kRoundNow + 30000);
}

TEST_F(RoundTest, RefusedSessionExpiresWithoutMovingTheRetryTime) {
  met();
  struct Case {
    std::uint16_t status;
    // The last case has a 401 with an empty code, so the status alone is enough there to end the
    // session.
    const char* code;
  } cases[] = {{401, "unauthorized"}, {403, "email_not_allowed"}, {401, ""}};
  for (const auto& c : cases) {
    SyncTesting::round(s.sync).expired = false;
    // An arbitrary mark. An expired session must leave it as it is, since waiting and retrying
    // cannot renew a login.
    SyncTesting::round(s.sync).retry_at = 123;
    // Emptied for each case so that the count of one event below belongs to this refusal.
    s.events.clear();
    Done out = fail(cloud::Failure::service(cloud::ServiceError{c.code, "", c.status, {}, {}, {}}));
    EXPECT_TRUE(SyncTesting::round(s.sync).expired) << c.code;
    EXPECT_EQ(SyncTesting::round(s.sync).retry_at, 123) << c.code;
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events.back().text, "登录已经失效,需要重新登录才能继续同步");
    EXPECT_EQ(s.events.back().level, common::EventLevel::error);
    EXPECT_EQ(s.events.back().category, "账号");
    EXPECT_TRUE(out.message.has_value());
  }
  (void)finish(begin(), reply());
  // The round could begin while the session was marked expired, and its success removes the mark.
  EXPECT_FALSE(SyncTesting::round(s.sync).expired);
}

TEST_F(RoundTest, AnotherSessionDuringTheRoundLeavesTheStateAlone) {
  met();
  auto waiting = wait_for_sync();
  RoundRequest req = begin();
  SyncTesting::account(s.sync).token = "new-session";
  SyncTesting::round(s.sync).running = false;
  // Copies, not references: they are compared with the live state after the late reply, whose time
  // of 99999 and items stamped 1 would show up if any of it were taken in.
  const auto account = SyncTesting::account(s.sync);
  const auto replica = SyncTesting::ledger(s.sync).replica;
  Done out = finish(req, reply(wire_of(s.config, 1), 99999));
  // The outcome says the login has ended, but the waiter stays queued. The reply belongs to the
  // earlier token, so neither its data nor its ending may touch the state of the new one.
  EXPECT_EQ(out.message, "已退出账号登录");
  EXPECT_TRUE((out.answered == 0));
  EXPECT_FALSE(out.config_changed);
  EXPECT_FALSE(out.again);
  EXPECT_EQ(SyncTesting::account(s.sync), account);
  EXPECT_EQ(SyncTesting::ledger(s.sync).replica, replica);
  EXPECT_EQ(s.running_waiters.size(), 1u) << "the new session's round answers it";
}

TEST_F(RoundTest, FirstRoundTakesTheAccountsItems) {
  model::Config account = model::Config::make_default();
  account.providers = {round_provider("acct")};
  account.settings.fallback_model = "m-acct";
  account.policies.system.text = "be brief";
  auto waiting = wait_for_sync();
  RoundRequest req = begin();
  // The account's items are stamped 7, far in the past, and still replace the local settings,
  // because values this device has no recorded edit for count as older than anything stamped.
  Done out = finish(req, reply(wire_of(account, 7), 0, "v5"));

  // The numbers in the summary add up: 3 items in the account plus 2 local ones, less the 2 found
  // on both sides, make 3, with 1 taken from the account.
  EXPECT_TRUE(s.events.back().text ==
              "第一次同步,合并本机和账号的配置:账号里原有 3 项,本机原有 2 项;2 项相同的合并为一项,"
              "从账号取回 1 项,合并后共 3 项。")
      << s.events.back().text;
  EXPECT_EQ(s.events.back().level, common::EventLevel::info);
  ASSERT_TRUE(SyncTesting::account(s.sync).meeting.has_value());
  EXPECT_EQ(SyncTesting::account(s.sync).meeting->at, kRoundNow / 1000);
  EXPECT_EQ(s.config.providers, account.providers);
  EXPECT_EQ(s.config.settings.fallback_model, "m-acct");
  EXPECT_EQ(s.config.policies, account.policies);
  EXPECT_TRUE(out.config_changed);
  EXPECT_TRUE(s.config_dirty);
  EXPECT_TRUE(SyncTesting::dirty(s.sync));
  EXPECT_TRUE(SyncTesting::account(s.sync).met);
  EXPECT_EQ(SyncTesting::account(s.sync).version, "v5");
  EXPECT_EQ(SyncTesting::account(s.sync).synced_at, kRoundNow / 1000);
  // Everything merged came from the account, so nothing is owed to it and the round ends without a
  // write.
  EXPECT_TRUE(SyncTesting::ledger(s.sync).journal.empty());
  EXPECT_FALSE(out.again);
  EXPECT_EQ(out.answered, 1u);
  EXPECT_FALSE(out.message.has_value());
}

TEST_F(RoundTest, AnEditMadeWhileTheFirstRoundTravelsHolds) {
  model::Config account = model::Config::make_default();
  account.settings.fallback_model = "m-acct";
  account.settings.max_attempts = 9;
  RoundRequest req = begin();
  // Recorded before the first merge, when the device has no other stamps. The merge must compare
  // this member at +700 with the account's at -1,000, and take the account's value for members
  // without a local edit.
  edit([](model::Config& c) { c.settings.fallback_model = "mine, after signing in"; },
       kRoundNow + 700);
  ASSERT_EQ(SyncTesting::ledger(s.sync).replica.entries.size(), 1u)
      << "not met yet: the ledger holds the edited item alone";
  Done out = finish(req, reply(wire_of(account, kRoundNow - 1000)), kRoundNow + 800);
  EXPECT_EQ(s.config.settings.fallback_model, "mine, after signing in");
  EXPECT_EQ(s.config.settings.max_attempts, 9u) << "the account's other values are taken";
  EXPECT_TRUE(out.write) << "the edit goes up in the round's write";

  RoundRequest follow = write();
  const auto settings = std::find_if(follow.items.begin(), follow.items.end(),
                                     [](const auto& i) { return i.key == acc::settings_key(); });
  ASSERT_NE(settings, follow.items.end());
  EXPECT_EQ(settings->data->at("fallback_model"), "mine, after signing in");
  // The merge keeps the time at which the edit was made. A stamp from the merge or the write would
  // let it beat edits made elsewhere in between.
  EXPECT_EQ(settings->stamps.at("fallback_model"), kRoundNow + 700);
  (void)finish(follow, reply(follow.items), kRoundNow + 1000);
  EXPECT_FALSE(acc::has_unsent(SyncTesting::ledger(s.sync).journal));
}

TEST_F(RoundTest, FirstDeviceOfAnEmptyAccountUploadsInTheSameRound) {
  s.config.providers = {round_provider("p1")};
  auto waiting = wait_for_sync();
  Done out = finish(begin(), reply());
  EXPECT_EQ(SyncTesting::account(s.sync).meeting,
            (replica::Meeting{kRoundNow / 1000, 0, 3, 0, 3, 0, 0, 3}));
  EXPECT_EQ(s.events.back().text,
            "第一次同步,合并本机和账号的配置:账号里原来没有配置,已上传本机的 3 项。");
  EXPECT_FALSE(SyncTesting::ledger(s.sync).journal.empty());
  // Items that exist only on this device count as unsent, so the first read asks for a write
  // although nobody edited anything.
  EXPECT_TRUE(out.write);
  EXPECT_TRUE((out.answered == 0));
  EXPECT_EQ(s.running_waiters.size(), 1u) << "carried to the round's write";
  EXPECT_FALSE(out.config_changed);

  RoundRequest w = write();
  EXPECT_EQ(w.items.size(), 3u);
  for (const auto& item : w.items)
    for (const auto& [member, at] : item.stamps)
      EXPECT_EQ(at, 0) << member << ": nothing this device knows edited it, so any edit beats it";
  Done done = finish(w, reply(w.items));
  EXPECT_FALSE(acc::has_unsent(SyncTesting::ledger(s.sync).journal));
  EXPECT_FALSE(done.again);
  EXPECT_EQ(done.answered, 1u);
  // A write within the same round is not a follow-up. The count rises when edits arrive during a
  // write and call for a further round.
  EXPECT_EQ(SyncTesting::round(s.sync).follow_ups, 0u);
}

TEST_F(RoundTest, NinthDirtyRoundInARowPauses) {
  met();
  auto waiting = wait_for_sync();
  // Gives the first read something to send; the edit at the end of each pass does that for the
  // next one.
  edit([&](model::Config& c) { c.settings.fallback_model = "m0"; });
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(finish(begin(), reply()).write) << i;
    // The edit that follows is made after the request is built, at a stamp later than the one
    // before, so each write ends with one unsent member.
    RoundRequest w = write();
    // An edit made while the write travels.
    edit([&](model::Config& c) { c.settings.fallback_model = "m" + std::to_string(i); },
         kRoundNow + i);
    Done out = finish(w, reply(w.items));
    // Eight follow-ups are allowed in a row. The ninth is refused: the waiting caller is answered,
    // the count returns to 0 and the next try is put off by 30 seconds, so steady editing cannot
    // keep rounds running back to back.
    if (i < 9) {
      EXPECT_TRUE(out.again) << i;
      EXPECT_TRUE((out.answered == 0)) << i;
      EXPECT_EQ(SyncTesting::round(s.sync).follow_ups, static_cast<std::uint32_t>(i));
    } else {
      EXPECT_FALSE(out.again);
      EXPECT_EQ(out.answered, 1u);
      EXPECT_EQ(SyncTesting::round(s.sync).follow_ups, 0u);
      EXPECT_EQ(SyncTesting::round(s.sync).retry_at, kRoundNow + 30000);
    }
  }
}

TEST_F(RoundTest, OversizeAndUnusableItemsAreCountedAsSkipped) {
  met();
  model::Provider big = round_provider("big");
  // Large enough that the provider is left out of syncing. It is counted when the read begins,
  // before any reply, and remains in the local configuration.
  big.note = std::string(60000, 'n');
  s.config.providers = {big};
  RoundRequest req = begin();
  EXPECT_EQ(SyncTesting::round(s.sync).oversize, 1u);
  std::vector<replica::WireItem> items;
  // The key is made for route:x but the data inside names y. An item whose content does not fit
  // its key is counted and kept out of the replica.
  items.push_back(replica::WireItem{acc::item_key("route:x"), 5, false,
                                    boost::json::value{{"id", "y"}, {"type", "route"}}});
  (void)finish(req, reply(items));
  // One count for the local provider from begin and one for the account's item from finish: both
  // kinds add to the same number.
  EXPECT_EQ(SyncTesting::round(s.sync).oversize, 2u);
  EXPECT_FALSE(SyncTesting::ledger(s.sync).replica.entries.contains(acc::item_key("route:x")));
  EXPECT_EQ(s.config.providers.size(), 1u);
}

}  // namespace
