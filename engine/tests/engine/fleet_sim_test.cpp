// The seeded fleet simulation: random sequences of edits, rounds, late and lost answers, crashes,
// damaged files, clock steps, sign-ins, account switches and access codes on 2 to 4 devices, each
// checked once the fleet is quiet (fleet_sim.hpp says what is checked); and scripted sequences of
// the same events, each the order of events of a fault the fleet once had.
//
// CI runs a fixed set of seeds and every history kept in fleet_histories/ (a failing history as
// its events, which no later change to how seeds draw can lose). ZZ_FLEET_SEEDS=N runs N seeds per
// shard instead, from ZZ_FLEET_BASE (0 unless set); ZZ_FLEET_SEED=S runs the one seed S and prints
// its events (ZZ_FLEET_HISTORY=FILE keeps them in FILE); ZZ_FLEET_HISTORY=FILE alone replays that
// history; ZZ_FLEET_SHARES=0 leaves access codes out of the random events. A failing seed prints its
// history and how to run it again.

#include "fleet_sim.hpp"

#include "engine/account/items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kShards = 8;
constexpr std::uint64_t kSeedsPerShard = 250;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The shape a seed runs with: how many devices and accounts, and which kinds of trouble.
fleet::Shape shape_of(std::uint64_t seed) {
  fleet::Shape shape;
  shape.devices = 2 + static_cast<int>(seed % 3);
  shape.accounts = 1 + static_cast<int>((seed / 3) % 2);
  // One seed in four keeps every clock right, so that the later edit must win.
  shape.clock_steps = seed % 4 != 0;
  shape.far_ahead = seed % 4 != 0;
  shape.steps = 80 + static_cast<int>((seed * 7) % 120);
  // ZZ_FLEET_SHARES=0 leaves access codes out, to tell a fault of theirs from one of sync.
  shape.shares = env_number("ZZ_FLEET_SHARES", 1) == 1;
  return shape;
}

// A failing seed's failures and its history, which a file keeps as it is (see FleetHistories).
std::string report(std::uint64_t seed, const fleet::Sim& sim,
                   const std::vector<std::string>& failures) {
  std::string out = "seed " + std::to_string(seed) +
                    " failed (ZZ_FLEET_SEED=" + std::to_string(seed) +
                    " runs it again; ZZ_FLEET_HISTORY=FILE beside it keeps its history):\n";
  for (const auto& f : failures) out += "  " + f + "\n";
  out += "history:\n" + sim.script();
  return out;
}

class FleetSeeds : public ::testing::TestWithParam<int> {};

TEST_P(FleetSeeds, EverySeedEndsAgreedWithNothingLost) {
  if (std::getenv("ZZ_FLEET_SEED")) GTEST_SKIP() << "one seed runs in FleetSim.OneSeed";
  const std::uint64_t per_shard = env_number("ZZ_FLEET_SEEDS", kSeedsPerShard);
  const std::uint64_t base = env_number("ZZ_FLEET_BASE", 0);
  const std::uint64_t first = base + static_cast<std::uint64_t>(GetParam()) * per_shard;
  // ZZ_FLEET_MAX_FAILS=N reports up to N failing seeds a shard (3 unless set).
  const std::uint64_t max_fails = env_number("ZZ_FLEET_MAX_FAILS", 3);
  std::uint64_t failed = 0;
  for (std::uint64_t seed = first; seed < first + per_shard && failed < max_fails; ++seed) {
    fleet::Sim sim(seed, shape_of(seed));
    const auto failures = sim.run();
    if (failures.empty()) continue;
    ++failed;
    ADD_FAILURE() << report(seed, sim, failures);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FleetSeeds, ::testing::Range(0, kShards));

TEST(FleetSim, OneSeed) {
  const char* v = std::getenv("ZZ_FLEET_SEED");
  if (!v) GTEST_SKIP() << "set ZZ_FLEET_SEED to run one seed";
  const std::uint64_t seed = std::strtoull(v, nullptr, 10);
  fleet::Sim sim(seed, shape_of(seed));
  const auto failures = sim.run();
  // ZZ_FLEET_HISTORY=FILE keeps the seed's history there, to replay as its events.
  if (const char* keep = std::getenv("ZZ_FLEET_HISTORY"); keep && *keep) {
    std::ofstream out(keep);
    out << sim.script();
  }
  if (failures.empty()) {
    std::string events;
    for (const auto& line : sim.log()) events += line + "\n";
    std::printf("seed %llu held; events:\n%s", static_cast<unsigned long long>(seed),
                events.c_str());
    return;
  }
  ADD_FAILURE() << report(seed, sim, failures) << sim.dump();
}

// ---- scripted sequences -------------------------------------------------------------------

using fleet::Damage;
using fleet::EditKind;
using fleet::Sim;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// Each device started and signed in to `account`, its first round done.
void join(Sim& sim, std::initializer_list<int> devices, int account = 0) {
  for (int d : devices) {
    sim.start(d);
    sim.sign_in(d, account);
    sim.round_trip(d);
  }
}

// Past the quiet a burst of edits waits for and the periodic round: each device's rounds, in order.
void rounds(Sim& sim, std::initializer_list<int> devices) {
  sim.advance(301'000);
  for (int d : devices) sim.round_trip(d);
}

// Heals the fleet and expects every check to hold; the events on failure.
void expect_healed(Sim& sim) {
  const auto failures = sim.heal_and_check();
  std::string out;
  for (const auto& f : failures) out += f + "\n";
  if (!failures.empty()) {
    out += "events:\n";
    for (const auto& line : sim.log()) out += "  " + line + "\n";
  }
  EXPECT_TRUE(failures.empty()) << out;
}

// Every running device holds `value` as its fallback model.
void expect_fallback(Sim& sim, int devices, const std::string& value) {
  for (int d = 0; d < devices; ++d) {
    if (!sim.running(d)) continue;
    EXPECT_EQ(sim.config(d).settings.fallback_model, value) << "device " << d;
  }
}

// The fallback model "config.json" of a device holds on its disk.
std::string fallback_in_file(const Sim& sim, int d) {
  const auto c = model::Config::from_json(sim.file(d, fleet::File::config));
  return c ? c->settings.fallback_model : std::string();
}

// A fleet of two that synced two providers with keys, a route and a fallback model.
void synced_pair(Sim& sim) {
  join(sim, {0, 1});
  sim.edit(0, EditKind::add_provider);
  sim.edit(0, EditKind::add_provider);
  sim.edit(0, EditKind::add_route);
  sim.edit(0, EditKind::fallback_model);
  rounds(sim, {0, 1, 0});
  ASSERT_EQ(sim.config(1).providers.size(), 2u);
  ASSERT_EQ(sim.config(1).routes.size(), 1u);
}

class FleetConfigLost : public ::testing::TestWithParam<Damage> {};

TEST_P(FleetConfigLost, AConfigFileMissingOrUnreadableAtStartKeepsTheAccount) {
  Sim sim(11);
  synced_pair(sim);
  const model::Config held = sim.config(1);
  sim.quit(0);
  sim.damage(0, fleet::File::config, GetParam());
  sim.start(0);
  rounds(sim, {0, 1});
  expect_healed(sim);
  for (int d : {0, 1}) {
    EXPECT_EQ(sim.config(d).providers, held.providers) << "device " << d;
    EXPECT_EQ(sim.config(d).routes, held.routes) << "device " << d;
    EXPECT_EQ(sim.config(d).settings.fallback_model, held.settings.fallback_model);
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, FleetConfigLost,
                         ::testing::Values(Damage::remove, Damage::cut, Damage::unreadable));

TEST(FleetSequences, TwoDevicesChangingOneCodesBundleBothReachItsHolders) {
  Sim sim(12);
  join(sim, {0, 1});
  sim.edit(0, EditKind::add_provider);  // P
  sim.edit(0, EditKind::add_provider);  // Q
  rounds(sim, {0, 1});
  sim.share_create(0);
  sim.round_trip(0);
  sim.share_refresh(1);
  sim.round_trip(1);
  ASSERT_EQ(sim.bundles(0).size(), 1u);
  // B, offline, rotates Q's key; A rotates P's and republishes.
  sim.edit(1, EditKind::rotate_key, 1);
  sim.edit(0, EditKind::rotate_key, 0);
  rounds(sim, {0});
  // B comes online: it takes P's key, sends Q's, and republishes.
  rounds(sim, {1});
  expect_healed(sim);
  const auto bundles = sim.bundles(0);
  ASSERT_EQ(bundles.size(), 1u);
  for (int d : {0, 1})
    for (const auto& p : sim.config(d).providers)
      EXPECT_NE(bundles.front().find("\"" + p.api_keys.front() + "\""), std::string::npos)
          << "device " << d << " holds " << p.api_keys.front() << ", the holders do not";
}

class FleetOfflineClock : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(FleetOfflineClock, EditsOfARunThatNeverHeardTheServiceTakeTheirRealTime) {
  const std::int64_t offset = GetParam();
  Sim sim(13);
  synced_pair(sim);
  // B runs offline with its clock off and edits; A edits a minute before or after it in real time.
  sim.quit(1);
  sim.set_clock(1, offset);
  sim.start(1);
  std::string later;
  if (offset > 0) {
    sim.edit(1, EditKind::fallback_model);
    sim.advance(60'000);
    sim.edit(0, EditKind::fallback_model);
    later = sim.config(0).settings.fallback_model;
  } else {
    sim.edit(0, EditKind::fallback_model);
    sim.advance(60'000);
    sim.edit(1, EditKind::fallback_model);
    later = sim.config(1).settings.fallback_model;
  }
  sim.quit(1);
  rounds(sim, {0});
  // B starts again with its clock right.
  sim.set_clock(1, 0);
  sim.start(1);
  rounds(sim, {1, 0});
  expect_healed(sim);
  expect_fallback(sim, 2, later);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FleetOfflineClock, ::testing::Values(kHourMs, -kHourMs));

class FleetClockStepAfterReply : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(FleetClockStepAfterReply, AWallClockSetRightAfterAReplyDoesNotStampAhead) {
  const std::int64_t step = GetParam();
  Sim sim(14);
  synced_pair(sim);
  // A's clock is behind at a reply, then set right while it runs.
  sim.set_clock(0, -step);
  sim.ask(0);
  sim.round_trip(0);
  sim.step_clock(0, step);
  sim.edit(0, EditKind::fallback_model);
  rounds(sim, {0});
  // B edits ten minutes later.
  sim.advance(600'000);
  sim.edit(1, EditKind::fallback_model);
  const std::string later = sim.config(1).settings.fallback_model;
  rounds(sim, {1, 0});
  expect_healed(sim);
  expect_fallback(sim, 2, later);
}

INSTANTIATE_TEST_SUITE_P(Steps, FleetClockStepAfterReply,
                         ::testing::Values(5 * kHourMs, 2 * kDayMs));

TEST(FleetSequences, AnItemStampedFarAheadByTheServiceStillTakesLaterEdits) {
  Sim sim(15);
  synced_pair(sim);
  sim.far_ahead(0, engine::account::settings_key());
  rounds(sim, {0, 1});
  sim.edit(1, EditKind::fallback_model);
  rounds(sim, {1, 0});
  EXPECT_EQ(sim.config(0).settings.fallback_model, sim.config(1).settings.fallback_model);
  sim.edit(0, EditKind::fallback_model);
  const std::string last = sim.config(0).settings.fallback_model;
  rounds(sim, {0, 1});
  EXPECT_FALSE(sim.sync(0).pending());
  expect_healed(sim);
  expect_fallback(sim, 2, last);
}

TEST(FleetSequences, AnOlderCopyADeviceHeldGivesWayToTheAccountsValueStampedFarAhead) {
  Sim sim(28);
  synced_pair(sim);
  // A holds the account's fallback model with its real stamp, its own edit of it confirmed, and
  // is away.
  rounds(sim, {0, 1, 0});
  ASSERT_FALSE(sim.sync(0).pending());
  sim.quit(0);
  sim.advance(60'000);
  sim.edit(1, EditKind::fallback_model);
  const std::string later = sim.config(1).settings.fallback_model;
  rounds(sim, {1});
  // The service stamps the settings days ahead; B, the only other holder of the edit, leaves.
  sim.far_ahead(0, engine::account::settings_key());
  sim.sign_out(1);
  sim.start(0);
  rounds(sim, {0});
  EXPECT_EQ(sim.config(0).settings.fallback_model, later);
  sim.sign_in(1, 0);
  rounds(sim, {1, 0});
  expect_fallback(sim, 2, later);
  expect_healed(sim);
}

TEST(FleetSequences, ADeviceRunTwoDaysAheadStoresNothingAheadOfTheService) {
  Sim sim(16);
  synced_pair(sim);
  sim.quit(0);
  sim.set_clock(0, 2 * kDayMs);
  sim.start(0);
  sim.edit(0, EditKind::fallback_model);
  rounds(sim, {0, 1});
  sim.advance(60'000);
  sim.edit(1, EditKind::fallback_model);
  const std::string later = sim.config(1).settings.fallback_model;
  rounds(sim, {1, 0});
  expect_healed(sim);
  expect_fallback(sim, 2, later);
}

class FleetStepInFlight : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(FleetStepInFlight, AWallClockStepWhileARequestTravelsSkewsNothing) {
  const std::int64_t step = GetParam();
  Sim sim(17);
  synced_pair(sim);
  // A's read goes out, its wall clock steps, the answer comes back.
  sim.ask(0);
  sim.tick(0);
  sim.step_clock(0, step);
  sim.process(0);
  sim.deliver(0);
  sim.round_trip(0);
  // Two seconds apart: the device whose clock stepped edits first when it stepped forward (its
  // edit must not come out later), second when it stepped back (its edit must not come out
  // earlier).
  const int first = step > 0 ? 0 : 1;
  const int second = 1 - first;
  sim.edit(first, EditKind::fallback_model);
  sim.advance(2'000);
  sim.edit(second, EditKind::fallback_model);
  const std::string later = sim.config(second).settings.fallback_model;
  rounds(sim, {0, 1, 0});
  expect_healed(sim);
  expect_fallback(sim, 2, later);
}

INSTANTIATE_TEST_SUITE_P(Steps, FleetStepInFlight, ::testing::Values(kHourMs, -kHourMs));

TEST(FleetSequences, AWriteLandingInAnotherDevicesReadWriteWindowSurvivesASignOutAndIn) {
  Sim sim(18);
  synced_pair(sim);
  // B and A edit two members of one item; A's read goes out first, then B's whole round lands,
  // then A's write.
  sim.edit(1, EditKind::upstream_proxy);
  const std::string proxy = sim.config(1).settings.upstream_proxy;
  sim.advance(1'000);
  sim.edit(0, EditKind::fallback_model);
  const std::string model = sim.config(0).settings.fallback_model;
  sim.advance(5'000);
  sim.tick(0);
  sim.process(0);
  sim.deliver(0);  // A's write is on its way
  sim.tick(1);
  sim.process(1);
  sim.deliver(1);
  sim.process(1);
  sim.deliver(1);  // B's write is acknowledged
  sim.process(0);
  sim.deliver(0);
  // B signs out and in before its next round.
  sim.sign_out(1);
  sim.sign_in(1, 0);
  rounds(sim, {1, 0});
  expect_healed(sim);
  for (int d : {0, 1}) {
    EXPECT_EQ(sim.config(d).settings.upstream_proxy, proxy) << "device " << d;
    EXPECT_EQ(sim.config(d).settings.fallback_model, model) << "device " << d;
  }
}

TEST(FleetSequences, AProviderParkedUnsentAndRemovedWhileSignedOutStaysRemoved) {
  Sim sim(19);
  synced_pair(sim);
  sim.edit(0, EditKind::add_provider);
  const std::string added = sim.config(0).providers.back().id;
  sim.advance(5'000);
  sim.tick(0);
  sim.drop(0);  // the round fails
  sim.sign_out(0);
  sim.edit(0, EditKind::remove_provider, static_cast<int>(sim.config(0).providers.size()) - 1);
  sim.sign_in(0, 0);
  rounds(sim, {0, 1, 0});
  expect_healed(sim);
  for (int d : {0, 1})
    for (const auto& p : sim.config(d).providers) EXPECT_NE(p.id, added) << "device " << d;
}

class FleetParkedStamp : public ::testing::TestWithParam<bool> {};

TEST_P(FleetParkedStamp, AParkedStampOfARunWithTheClockAheadIsReBasedInAnotherAccount) {
  const bool same_member_in_other = GetParam();
  Sim sim(20, fleet::Shape{.accounts = 2});
  synced_pair(sim);
  // A, its clock an hour ahead, edits account 0 before any reply of its run, then switches.
  sim.quit(0);
  sim.set_clock(0, kHourMs);
  sim.start(0);
  sim.edit(0, EditKind::fallback_model);
  sim.sign_out(0);
  sim.sign_in(0, 1);
  if (same_member_in_other) sim.edit(0, EditKind::fallback_model);
  rounds(sim, {0});
  // B edits account 0 a minute later in real time; A comes back to it.
  sim.advance(60'000);
  sim.edit(1, EditKind::fallback_model);
  const std::string later = sim.config(1).settings.fallback_model;
  rounds(sim, {1});
  sim.sign_in(0, 0);
  rounds(sim, {0, 1, 0});
  expect_healed(sim);
  expect_fallback(sim, 2, later);
}

INSTANTIATE_TEST_SUITE_P(OtherAccount, FleetParkedStamp, ::testing::Bool());

TEST(FleetSequences, AnEditWhoseSaveDiedAfterAHandEditWasTakenInHolds) {
  Sim sim(21);
  synced_pair(sim);
  sim.quit(0);
  sim.damage(0, fleet::File::config, Damage::hand_edit, "fallback_model");
  sim.start(0);
  rounds(sim, {0, 1});
  sim.edit(0, EditKind::fallback_model);
  const std::string edited = sim.config(0).settings.fallback_model;
  // The save dies after the account file, before config.json.
  sim.kill(0, 1);
  sim.start(0);
  rounds(sim, {0, 1});
  expect_healed(sim);
  expect_fallback(sim, 2, edited);
}

TEST(FleetSequences, AnEditBackToWhatAFileTypedOverHeldSurvivesACrashInItsSave) {
  // Where the device stands with the account when its file is typed over.
  enum class Standing { met, not_met, signed_out };
  for (const Standing standing : {Standing::met, Standing::not_met, Standing::signed_out}) {
    SCOPED_TRACE(standing == Standing::met       ? "met"
                 : standing == Standing::not_met ? "signed in before its first merge"
                                                 : "signed out");
    Sim sim(32);
    join(sim, {1});
    sim.start(0);
    if (standing != Standing::signed_out) sim.sign_in(0, 0);
    if (standing == Standing::met) sim.round_trip(0);
    sim.quit(0);
    // Typed over by hand while closed: "config.json" keeps the digest of the attempts it held (4).
    sim.damage(0, fleet::File::config, Damage::hand_edit, "attempts", -1, 0);
    sim.start(0);
    ASSERT_EQ(sim.config(0).settings.max_attempts, 1u);
    // Set back in the window to what the file was written with; the save dies after the account
    // file, and "config.json" is left as typed, with that digest.
    sim.edit(0, EditKind::attempts, -1, 3);
    ASSERT_EQ(sim.config(0).settings.max_attempts, 4u);
    sim.kill(0, 1);
    sim.start(0);
    EXPECT_EQ(sim.config(0).settings.max_attempts, 4u) << "the file the crash left came back";
    if (standing == Standing::signed_out) sim.sign_in(0, 0);
    rounds(sim, {0, 1, 0});
    expect_healed(sim);
    for (int d : {0, 1}) EXPECT_EQ(sim.config(d).settings.max_attempts, 4u) << "device " << d;
  }
}

// A route the service stamped days ahead is removed here offline (the removal goes just above that
// copy) before a sign-out everywhere parks it; a copy of "config.json" put back while closed brings
// the route back. It is back everywhere once the device signs in again, stamped at the service's
// present rather than days ahead, and no round keeps sending it.
TEST(FleetSequences, ARouteRemovedOverACopyStampedFarAheadThenPutBackSettlesEverywhere) {
  Sim sim(33);
  synced_pair(sim);
  const std::string route = sim.config(0).routes.front().id;
  const auto has_route = [&](const model::Config& c) {
    return std::any_of(c.routes.begin(), c.routes.end(),
                       [&](const model::Route& r) { return r.id == route; });
  };
  sim.far_ahead(0, engine::account::item_key("route:" + route));
  rounds(sim, {0, 1});
  sim.edit(0, EditKind::remove_route, 0);
  ASSERT_FALSE(has_route(sim.config(0)));
  sim.sign_out(0, true);
  sim.quit(0);
  sim.damage(0, fleet::File::config, Damage::restore_copy, "", 2);
  const auto put_back = model::Config::from_json(sim.file(0, fleet::File::config));
  ASSERT_TRUE(put_back && has_route(*put_back));
  sim.start(0);
  ASSERT_TRUE(has_route(sim.config(0)));
  sim.sign_in(0, 0);
  rounds(sim, {0, 1, 0});
  expect_healed(sim);
  for (int d : {0, 1}) EXPECT_TRUE(has_route(sim.config(d))) << "device " << d;
}

TEST(FleetSequences, ACrashInTheSaveOfASignInKeepsTheOldAccountsItemsOut) {
  Sim sim(22, fleet::Shape{.accounts = 2});
  synced_pair(sim);
  // B moves to account 1 and sets its own fallback model there.
  sim.sign_in(1, 1);
  sim.round_trip(1);
  sim.edit(1, EditKind::fallback_model);
  const std::string theirs = sim.config(1).settings.fallback_model;
  rounds(sim, {1});
  sim.save(0);
  // A signs in to account 1 and dies once the account file is written, before config.json.
  sim.sign_in(0, 1);
  sim.kill(0, 1);
  sim.start(0);
  rounds(sim, {0, 1});
  expect_healed(sim);
  expect_fallback(sim, 2, theirs);
}

// ---- the faults of the last review --------------------------------------------------------------

TEST(FleetSequences, ACrashInTheFirstSaveAfterAnAccountSwitchKeepsTheFirstAccountsEdit) {
  Sim sim(23, fleet::Shape{.accounts = 2});
  synced_pair(sim);
  // A edits account 0's fallback model; its round fails; everything is saved.
  sim.edit(0, EditKind::fallback_model);
  const std::string edited = sim.config(0).settings.fallback_model;
  sim.advance(5'000);
  sim.tick(0);
  sim.drop(0);
  sim.save(0);
  // Signed in to account 1: its first merge, an edit, and a save that dies after one file.
  sim.sign_in(0, 1);
  sim.round_trip(0);
  sim.edit(0, EditKind::system_text);
  sim.kill(0, 1);
  sim.start(0);
  sim.sign_in(0, 0);
  rounds(sim, {0, 1});
  EXPECT_EQ(sim.config(1).settings.fallback_model, edited);
  expect_healed(sim);
}

TEST(FleetSequences, ARouteRemovedBeforeAnAccountSwitchAndACrashStaysRemoved) {
  Sim sim(24, fleet::Shape{.accounts = 2});
  synced_pair(sim);
  sim.edit(0, EditKind::remove_route, 0);
  // Signed in to account 1 before a round took the removal; the save dies before config.json.
  sim.sign_in(0, 1);
  sim.kill(0, 1);
  sim.start(0);
  ASSERT_EQ(sim.config(0).routes.size(), 1u) << "config.json, older, still holds it";
  sim.round_trip(0);
  sim.sign_in(0, 0);
  rounds(sim, {0, 1});
  for (int d : {0, 1}) EXPECT_TRUE(sim.config(d).routes.empty()) << "device " << d;
  expect_healed(sim);
}

TEST(FleetSequences, ASlowServiceStillGetsEveryEdit) {
  Sim sim(25);
  synced_pair(sim);
  sim.edit(0, EditKind::fallback_model);
  const std::string edited = sim.config(0).settings.fallback_model;
  // Every answer takes fourteen seconds, within the time-out: the write follows its read.
  const int before = sim.calls(0, "/v1/sync");
  sim.advance(5'000);
  sim.tick(0);
  for (int i = 0; i < 2; ++i) {
    sim.process(0);
    sim.advance(14'000);
    sim.deliver(0);
  }
  EXPECT_EQ(sim.calls(0, "/v1/sync") - before, 2) << "one read and its write";
  EXPECT_FALSE(sim.sync(0).round().running);
  rounds(sim, {1});
  EXPECT_EQ(sim.config(1).settings.fallback_model, edited);
  expect_healed(sim);
}

TEST(FleetSequences, AnEditBackToTheAccountsValueBeatsAnEarlierEditStillOnItsWay) {
  Sim sim(27);
  synced_pair(sim);
  const std::uint32_t held = sim.config(1).settings.max_attempts;
  // Three values of the attempts apart (an edit's value is the attempts less one).
  std::vector<int> others;
  for (int v = 1; v <= 5 && others.size() < 2; ++v)
    if (static_cast<std::uint32_t>(v) != held) others.push_back(v - 1);
  // A's edit waits unsent in its files.
  sim.edit(0, EditKind::attempts, -1, others[0]);
  sim.quit(0);
  sim.advance(60'000);
  // Later, B sets the value elsewhere and back to what the account holds, and syncs.
  sim.edit(1, EditKind::attempts, -1, others[1]);
  sim.edit(1, EditKind::attempts, -1, static_cast<int>(held) - 1);
  ASSERT_EQ(sim.config(1).settings.max_attempts, held);
  rounds(sim, {1});
  sim.start(0);
  rounds(sim, {0, 1});
  expect_healed(sim);
  EXPECT_EQ(sim.config(0).settings.max_attempts, held);
  EXPECT_EQ(sim.config(1).settings.max_attempts, held);
}

TEST(FleetSequences, ARemovalLaterThanTheAccountsRemovalStillBeatsAnEditMadeBetween) {
  // C's removal reaches the account's earlier one in a round's reply, or at the meeting of a first
  // round: C signed in again just before removing, or removed signed out and then signed in.
  enum class C { stays_signed_in, signs_in_again, removes_signed_out };
  for (const C c : {C::stays_signed_in, C::signs_in_again, C::removes_signed_out}) {
    SCOPED_TRACE(c == C::stays_signed_in  ? "C stays signed in"
                 : c == C::signs_in_again ? "C signs in again before removing"
                                          : "C removes signed out, then signs in");
    Sim sim(30, fleet::Shape{.devices = 3});
    join(sim, {0, 1, 2});
    sim.edit(0, EditKind::add_provider);
    rounds(sim, {0, 1, 2});
    ASSERT_EQ(sim.config(2).providers.size(), 1u);
    // A removes the provider and syncs; B edits it a minute later, unsent in its files; C removes
    // it later still, before it hears of A's removal.
    sim.edit(0, EditKind::remove_provider, 0);
    rounds(sim, {0});
    sim.advance(60'000);
    sim.edit(1, EditKind::provider_note, 0);
    sim.quit(1);
    sim.advance(60'000);
    if (c == C::signs_in_again) sim.sign_in(2, 0);
    if (c == C::removes_signed_out) sim.sign_out(2);
    sim.edit(2, EditKind::remove_provider, 0);
    if (c == C::removes_signed_out) sim.sign_in(2, 0);
    // C hears of A's removal first; B's edit arrives after it.
    rounds(sim, {2});
    sim.start(1);
    rounds(sim, {1, 0, 2, 1});
    for (int d = 0; d < 3; ++d) EXPECT_TRUE(sim.config(d).providers.empty()) << "device " << d;
    expect_healed(sim);
  }
}

TEST(FleetSequences, AHandEditWinsOverEveryValueTheDeviceHeldWhateverTheFilesTime) {
  // In the sync files this version writes, and in those the previous version left (its replica in
  // "replica.json").
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "files of the previous version" : "files of this version");
    Sim sim(earlier ? 31 : 26);
    synced_pair(sim);
    // B's edit, which A takes in; then A is closed and its file changed by hand, keeping the
    // file's earlier time.
    sim.advance(60'000);
    sim.edit(1, EditKind::fallback_model);
    rounds(sim, {1, 0});
    sim.quit(0);
    if (earlier) sim.earlier_files(0);
    sim.advance(60'000);
    sim.damage(0, fleet::File::config, Damage::hand_edit, "fallback_model");
    const std::string by_hand = fallback_in_file(sim, 0);
    sim.start(0);
    ASSERT_EQ(sim.config(0).settings.fallback_model, by_hand);
    rounds(sim, {0, 1});
    expect_healed(sim);
    expect_fallback(sim, 2, by_hand);
  }
}

TEST(FleetSequences, ASecondHandEditAfterAStartThatTookInTheFirstHolds) {
  // Closed again before anything else changed, by a quit or by a crash once the save was done:
  // the file that save wrote is no file a crash left behind, so the next hand edit is one too.
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash after the save" : "quit");
    Sim sim(29);
    synced_pair(sim);
    sim.quit(0);
    sim.advance(60'000);
    sim.damage(0, fleet::File::config, Damage::hand_edit, "fallback_model");
    sim.start(0);
    const std::string first = sim.config(0).settings.fallback_model;
    sim.save(0);
    if (crash)
      sim.kill(0);
    else
      sim.quit(0);
    sim.advance(60'000);
    sim.damage(0, fleet::File::config, Damage::hand_edit, "fallback_model");
    const std::string typed = fallback_in_file(sim, 0);
    sim.start(0);
    const std::string second = sim.config(0).settings.fallback_model;
    ASSERT_EQ(second, typed);
    ASSERT_NE(second, first) << "the second hand edit was taken in";
    rounds(sim, {0, 1});
    expect_healed(sim);
    expect_fallback(sim, 2, second);
  }
}

// What befalls a met device's files while it is closed with an edit the account has not
// confirmed: damages before they take the previous version's form, and after. A hand edit there
// changes the edit's own member.
struct Harm {
  fleet::File file;
  Damage how;
};
enum class Left : std::uint8_t {
  edited,  // the edit's value is still on the disk
  before,  // it is not: the account's value
  typed,   // the value typed by hand over it, the last the user made
};
struct EarlierLoss {
  std::vector<Harm> before;
  std::vector<Harm> after;
  Left left;
};

class FleetEarlierFilesLost : public ::testing::TestWithParam<EarlierLoss> {};

TEST_P(FleetEarlierFilesLost, AnUnconfirmedEditGoesOnlyWithEveryFileThatHeldIt) {
  Sim sim(32);
  synced_pair(sim);
  const std::string before = sim.config(1).settings.fallback_model;
  sim.edit(0, EditKind::fallback_model);
  const std::string edited = sim.config(0).settings.fallback_model;
  ASSERT_NE(edited, before);
  sim.quit(0);
  const auto harm = [&](const Harm& h) {
    const bool typed = h.how == Damage::hand_edit;
    sim.damage(0, h.file, h.how, typed ? "fallback_model" : "", 0);
  };
  for (const auto& h : GetParam().before) harm(h);
  sim.earlier_files(0);
  for (const auto& h : GetParam().after) harm(h);
  const std::string typed = fallback_in_file(sim, 0);
  sim.start(0);
  rounds(sim, {0, 1, 0});
  expect_healed(sim);
  const Left left = GetParam().left;
  expect_fallback(sim, 2, left == Left::edited ? edited : left == Left::before ? before : typed);
}

constexpr auto kConfigFile = fleet::File::config;
constexpr auto kReplicaFile = fleet::File::replica;

// A copy of "config.json" put back carries an older digest: the start takes it for one a crash
// left behind, older than the sync file, and does not read the edit's value from it. A hand edit
// keeps the digest: with the replica gone, the file's values are the device's, the typed one
// among them.
INSTANTIATE_TEST_SUITE_P(
    Orders, FleetEarlierFilesLost,
    ::testing::Values(
        EarlierLoss{{}, {{kReplicaFile, Damage::remove}}, Left::edited},
        EarlierLoss{{{kConfigFile, Damage::remove}}, {}, Left::edited},
        EarlierLoss{{},
                    {{kReplicaFile, Damage::unreadable}, {kConfigFile, Damage::unreadable}},
                    Left::before},
        EarlierLoss{{{kConfigFile, Damage::remove}}, {{kReplicaFile, Damage::cut}}, Left::before},
        EarlierLoss{
            {{kConfigFile, Damage::restore_copy}}, {{kReplicaFile, Damage::remove}}, Left::before},
        EarlierLoss{{},
                    {{kReplicaFile, Damage::unreadable}, {kConfigFile, Damage::restore_copy}},
                    Left::before},
        EarlierLoss{{{kConfigFile, Damage::hand_edit}}, {{kReplicaFile, Damage::cut}}, Left::typed},
        EarlierLoss{
            {}, {{kReplicaFile, Damage::cut}, {kConfigFile, Damage::hand_edit}}, Left::typed}));

TEST(FleetSequences, AnUpgradeWhoseReplicaCannotBeReadKeepsItsEditsAcrossTheRestartsBeforeARound) {
  // The previous version's replica is unreadable; "config.json" holds the values of the edits the
  // account has not confirmed. The start takes them from it, and what it takes must be on the disk
  // before the run changes "config.json", or the next start finds a configuration newer than the
  // sync file and takes it for one a crash left behind.
  Sim sim(33);
  synced_pair(sim);
  sim.edit(0, EditKind::fallback_model);
  const std::string edited = sim.config(0).settings.fallback_model;
  sim.quit(0);
  sim.earlier_files(0);
  sim.damage(0, kReplicaFile, Damage::unreadable);
  sim.start(0);
  ASSERT_EQ(sim.config(0).settings.fallback_model, edited);
  sim.edit(0, EditKind::provider_note, 0);
  const std::string note = sim.config(0).providers.front().note;
  sim.quit(0);
  sim.start(0);
  rounds(sim, {0, 1, 0});
  expect_healed(sim);
  expect_fallback(sim, 2, edited);
  EXPECT_EQ(sim.config(1).providers.front().note, note);
}

// The keys of the providers a configuration holds.
std::vector<std::string> keys_of(const model::Config& c) {
  std::vector<std::string> out;
  for (const auto& p : c.providers) out.push_back(p.api_keys.front());
  return out;
}

TEST(FleetSequences, AProviderDeletedWhileTheCodesPublisherIsAwayLeavesItsHolders) {
  Sim sim(27);
  synced_pair(sim);
  // B publishes a code sharing both providers, and goes away.
  sim.share_create(1);
  sim.round_trip(1);
  ASSERT_EQ(sim.bundles(0).size(), 1u);
  sim.quit(1);
  // A, which never listed the code as B published it, deletes a provider.
  const std::string gone = sim.config(0).providers.front().api_keys.front();
  sim.edit(0, EditKind::remove_provider, 0);
  rounds(sim, {0});
  rounds(sim, {0});
  const auto bundles = sim.bundles(0);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles.front().find("\"" + gone + "\""), std::string::npos) << bundles.front();
  for (const auto& key : keys_of(sim.config(0)))
    EXPECT_NE(bundles.front().find("\"" + key + "\""), std::string::npos) << key;
  expect_healed(sim);
}

TEST(FleetSequences, AChangeOfACodesProvidersHoldsAgainstARepublicationFromAnOlderList) {
  Sim sim(29);
  synced_pair(sim);
  sim.share_create(0);
  sim.round_trip(0);
  sim.share_refresh(1);
  sim.round_trip(1);
  ASSERT_EQ(sim.bundles(0).size(), 1u);
  const int puts = sim.calls(1, "/v1/shares/put");
  // A takes the first provider off the code; B, whose list still shows the code sharing both,
  // rotates the second provider's key and republishes from that list.
  sim.share_update(0, 0, 0b10);
  sim.round_trip(0);
  sim.edit(1, EditKind::rotate_key, 1);
  sim.advance(40'000);
  sim.round_trip(1);
  // Its put was turned away as stale; its next pass publishes from the list as it is now.
  EXPECT_EQ(sim.calls(1, "/v1/shares/put"), puts + 1);
  sim.advance(31'000);
  sim.round_trip(1);
  EXPECT_EQ(sim.calls(1, "/v1/shares/put"), puts + 2);
  const auto first = sim.config(0).providers.at(0).api_keys.front();
  const auto second = sim.config(1).providers.at(1).api_keys.front();
  const auto bundles = sim.bundles(0);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles.front().find("\"" + first + "\""), std::string::npos) << bundles.front();
  EXPECT_NE(bundles.front().find("\"" + second + "\""), std::string::npos) << bundles.front();
  expect_healed(sim);
}

TEST(FleetSequences, ACodeMadeBeforeAFirstMergeFollowsTheAccountOnceItsMakerLeaves) {
  Sim sim(28);
  // B holds the account's configuration; A signs in with its own and makes a code at once.
  join(sim, {1});
  sim.edit(1, EditKind::add_provider);
  rounds(sim, {1});
  sim.start(0);
  sim.edit(0, EditKind::add_provider);
  sim.sign_in(0, 0);
  sim.share_create(0);
  while (sim.running(0) && sim.calls(0, "/v1/shares") == 0) {
    const int before = sim.calls(0, "/v1/shares/put");
    sim.process(0);
    sim.deliver(0);
    if (sim.calls(0, "/v1/shares/put") == before && sim.calls(0, "/v1/shares") == 0) break;
  }
  ASSERT_EQ(sim.bundles(0).size(), 1u);
  // A signs out before its first merge: the code is the account's, and follows it.
  sim.sign_out(0);
  rounds(sim, {1});
  rounds(sim, {1});
  const auto bundles = sim.bundles(0);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_NE(bundles.front().find("\"" + keys_of(sim.config(1)).front() + "\""), std::string::npos)
      << bundles.front();
  EXPECT_EQ(bundles.front().find("\"" + keys_of(sim.config(0)).front() + "\""), std::string::npos)
      << "A's own provider, which the account never held";
}

}  // namespace

namespace {

// Histories kept as their events: each once failed, on the sync code or on the simulation's checks,
// and must hold whatever later versions of the simulation draw from their seeds. Those in open/
// still fail and wait for their cause; CI does not run them.
std::vector<std::filesystem::path> kept_histories() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(ZZ_FLEET_HISTORIES))
    if (e.path().extension() == ".txt") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FleetHistories, EveryKeptHistoryHolds) {
  // ZZ_FLEET_HISTORY=FILE replays that one history alone (and prints its state at the end).
  const char* one = std::getenv("ZZ_FLEET_HISTORY");
  const bool alone = one && *one && !std::getenv("ZZ_FLEET_SEED");
  const auto files = alone ? std::vector<std::filesystem::path>{one} : kept_histories();
  EXPECT_FALSE(files.empty());
  for (const auto& file : files) {
    const auto history = fleet::History::parse(read_text(file));
    ASSERT_TRUE(history) << file << " does not read";
    fleet::Sim sim(history->seed, history->shape);
    const auto failures = sim.play(history->events);
    std::string out;
    for (const auto& f : failures) out += "  " + f + "\n";
    EXPECT_TRUE(failures.empty()) << file.filename() << " failed (ZZ_FLEET_HISTORY=" << file
                                  << " runs it alone):\n"
                                  << out << (alone ? sim.dump() : std::string());
  }
}

}  // namespace
