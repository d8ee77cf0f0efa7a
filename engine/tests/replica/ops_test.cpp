/*
 * Pins down how a keyed store of time-stamped entries is kept in step with this device's items and
 * with the account's. Reconcile turns local edits and removals into stamps, absorb merges incoming
 * items and names what still has to go up, meet joins a device's items with an account's and
 * counts the outcome, and prune drops old tombstones. Time is passed in as a number, so results
 * are exact, and replicas are built inside the tests, so no state passes between them. Stamps
 * carry the order of edits: a local change over a stored entry gets a stamp above the stored one
 * even when the clock is behind.
 */
#include "replica/replica.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace {

using replica::Entry;
using replica::Items;
using replica::Meeting;
using replica::Replica;
using replica::WireItem;

// Keeps the number kind as written, "1" an integer and "1.0" a double, which several cases rely
// on. Malformed text throws and fails the test.
boost::json::value J(std::string_view text) { return boost::json::parse(text); }

// The data are stored as parsed, without canonical(), and without member stamps; stamped() below
// adds those.
Entry live(std::int64_t at, std::string_view data) { return Entry{at, false, J(data)}; }
// A tombstone carries its time and no data, so comparing with one also proves that the old data
// are gone.
Entry tomb(std::int64_t at) { return Entry{at, true, std::nullopt}; }

TEST(Canonical, WholeFloatsBecomeIntegersInPlace) {
  auto v = replica::canonical(J(R"({"b":2.0,"a":[1.5,-3.0],"n":{"z":-0.0,"s":"2.0"}})"));
  EXPECT_EQ(common::json::write(v), R"({"b":2,"a":[1.5,-3],"n":{"z":0,"s":"2.0"}})");
  // The written text cannot show the integer kind, so it is checked here: 2.0 becomes unsigned,
  // while -3.0 needs the signed kind.
  EXPECT_TRUE(v.at("b").is_uint64());
  EXPECT_TRUE(v.at("a").at(1).is_int64());

  // The limit is exclusive: 8999999999999999.0 becomes an integer, 9e15 itself stays a double.
  // Fractions and larger magnitudes are left alone, so no digits are lost in the conversion.
  struct Case {
    double in;
    bool stays_double;
  } cases[] = {{1e16, true},   {9e15, true}, {8999999999999999.0, false},
               {-8e15, false}, {0.5, true},  {-1e300, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(replica::canonical(boost::json::value(c.in)).is_double(), c.stays_double) << c.in;
  }
  // Integers and floats stay different values.
  EXPECT_NE(replica::canonical(J("1")), J("1.0"));
  // The left side is unsigned and the parsed 1 is signed; Boost.JSON compares the two integer
  // kinds by value, but never an integer as equal to a double.
  EXPECT_EQ(replica::canonical(J("1.0")), J("1"));
}

TEST(Reconcile, StampsEditsAfterTombstonesAndExistingStamps) {
  Replica r;
  r.entries["t"] = tomb(5000);
  r.entries["same"] = live(100, R"({"a":1})");
  r.entries["old"] = live(100, R"({"a":1})");
  r.entries["future"] = live(9000, R"({"a":1})");
  // A changed item gets the larger of the current time and the stored stamp plus one. At 3000 that
  // makes "old" 3000, but "t" 5001 and "future" 9001, since a smaller stamp would lose to the
  // state it replaces.
  Items local{{"t", J(R"({"v":1})")},
              {"same", J(R"({"a":1})")},
              {"old", J(R"({"a":2})")},
              {"future", J(R"({"a":2})")},
              {"new", J(R"({"n":1})")}};
  EXPECT_TRUE(r.reconcile(local, {}, 3000));
  EXPECT_EQ(r.entries["t"], live(5001, R"({"v":1})"));
  EXPECT_EQ(r.entries["same"], live(100, R"({"a":1})")) << "equal data keep their stamp";
  EXPECT_EQ(r.entries["old"], live(3000, R"({"a":2})"));
  EXPECT_EQ(r.entries["future"], live(9001, R"({"a":2})")) << "a stamp never goes back";
  EXPECT_EQ(r.entries["new"], live(3000, R"({"n":1})"));
  // The same items a second later are no edit: the first pass has stored their data, so nothing is
  // stamped and nothing is reported as changed.
  EXPECT_FALSE(r.reconcile(local, {}, 4000));
}

TEST(Reconcile, WithoutLocalItemsTombstonesAllButOversize) {
  Replica r;
  r.entries["a"] = live(10, R"({"a":1})");
  r.entries["big"] = live(10, R"({"b":1})");
  r.entries["empty"] = Entry{20, false, std::nullopt};
  r.entries["gone"] = tomb(7000);
  // A key named as oversize is missing from the local items without having been removed, so it
  // must not become a tombstone. An entry that has neither data nor the deleted mark does become
  // one.
  EXPECT_TRUE(r.reconcile({}, {"big"}, 5000));
  EXPECT_EQ(r.entries["a"], tomb(5000));
  EXPECT_EQ(r.entries["big"], live(10, R"({"b":1})"));
  EXPECT_EQ(r.entries["empty"], tomb(5000));
  EXPECT_EQ(r.entries["gone"], tomb(7000)) << "tombstones are not stamped again";
  // The whole replica is compared, so a stamp moved from 5000 to 6000 would show even if the call
  // returned false.
  const Replica after = r;
  EXPECT_FALSE(r.reconcile({}, {"big"}, 6000));
  EXPECT_EQ(r, after);
}

// One item against one stored entry, without member stamps. The later time wins whole; at equal
// times an item that differs is taken and an equal one changes nothing. An item with neither data
// nor the deleted mark is ignored even at 99 against 10.
TEST(Absorb, RulesByStamp) {
  struct Case {
    const char* name;
    Entry stored;
    WireItem item;
    bool changed;
    Entry result;
  } cases[] = {
      {"later wins",
       live(10, R"({"a":1})"),
       {"k", 11, false, J(R"({"a":2})")},
       true,
       live(11, R"({"a":2})")},
      {"later tombstone wins",
       live(10, R"({"a":1})"),
       {"k", 11, true, J(R"({"a":1})")},
       true,
       tomb(11)},
      {"same time, 1 against 1.0",
       live(10, R"({"a":1})"),
       {"k", 10, false, J(R"({"a":1.0})")},
       true,
       live(10, R"({"a":1.0})")},
      {"same time, equal data",
       live(10, R"({"a":1,"b":2})"),
       {"k", 10, false, J(R"({"b":2,"a":1})")},
       false,
       live(10, R"({"a":1,"b":2})")},
      {"same time, deleted",
       live(10, R"({"a":1})"),
       {"k", 10, true, J(R"({"a":1})")},
       true,
       tomb(10)},
      {"same time, both tombstones", tomb(10), {"k", 10, true, std::nullopt}, false, tomb(10)},
      {"older equal keeps this device's later edit",
       live(10, R"({"a":1})"),
       {"k", 4, false, J(R"({"a":1})")},
       false,
       live(10, R"({"a":1})")},
      {"older other data ignored",
       live(10, R"({"a":1})"),
       {"k", 4, false, J(R"({"a":2})")},
       false,
       live(10, R"({"a":1})")},
      {"older tombstone keeps this device's later removal",
       tomb(10),
       {"k", 4, true, std::nullopt},
       false,
       tomb(10)},
      {"later tombstone over tombstone", tomb(4), {"k", 10, true, std::nullopt}, true, tomb(10)},
      {"older tombstone over live ignored",
       live(10, R"({"a":1})"),
       {"k", 4, true, std::nullopt},
       false,
       live(10, R"({"a":1})")},
      {"neither data nor deleted",
       live(10, R"({"a":1})"),
       {"k", 99, false, std::nullopt},
       false,
       live(10, R"({"a":1})")},
  };
  for (auto& c : cases) {
    Replica r;
    r.entries["k"] = c.stored;
    EXPECT_EQ(r.absorb({c.item}), c.changed) << c.name;
    EXPECT_EQ(r.entries["k"], c.result) << c.name;
  }

  // The same rules on an empty replica: an item that says nothing must not leave an empty entry
  // behind, and data need not be an object.
  Replica r;
  EXPECT_FALSE(r.absorb({WireItem{"k", 5, false, std::nullopt}}));
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.absorb({WireItem{"k", 5, false, J("[1]")}, WireItem{"d", 6, true, J("1")}}));
  EXPECT_EQ(r.entries["k"], live(5, "[1]"));
  EXPECT_EQ(r.entries["d"], tomb(6)) << "a deleted item loses its data";
}

// A live entry that also records when each member was last edited; a nested member goes by its
// dotted path, such as "mask.words".
Entry stamped(std::int64_t at, std::string_view data, replica::Stamps stamps) {
  return Entry{at, false, J(data), std::move(stamps)};
}

// Each member goes to the side with the later stamp, and a missing member counts as a value. In
// the first case "a" stays (20 against 10) and "b" is taken (30 against 10). If anything of this
// device's is kept, the entry's time becomes the larger of its own and the incoming time plus one:
// 20 and 30 give 31, 20 and 10 leave 20. If nothing is kept, the entry takes the incoming time.
TEST(Absorb, LiveItemsOfOneKindMergeMemberByMember) {
  struct Case {
    const char* name;
    Entry stored;
    WireItem incoming;
    Entry result;
    // A member is listed even when both values agree, if this device's stamp is the later: the
    // account still lacks that stamp and could let an edit made in between win.
    std::vector<std::string> kept;  // members of this device's entry that still have to go up
  } cases[] = {
      {"each side's own edit holds",
       stamped(20, R"({"a":1,"b":1})", {{"a", 20}, {"b", 10}}),
       {"k", 30, false, J(R"({"a":0,"b":2})"), {{"a", 10}, {"b", 30}}},
       stamped(31, R"({"a":1,"b":2})", {{"a", 20}, {"b", 30}}),
       {"a"}},
      {"a revert is an edit like any other",
       stamped(10, R"({"a":"m2"})", {{"a", 10}}),
       {"k", 20, false, J(R"({"a":"m1"})"), {{"a", 20}}},
       stamped(20, R"({"a":"m1"})", {{"a", 20}}),
       {}},
      {"absent is a value: a later removal wins",
       stamped(10, R"({"a":1,"n":"x"})", {{"a", 10}, {"n", 10}}),
       {"k", 20, false, J(R"({"a":1})"), {{"a", 10}, {"n", 20}}},
       stamped(20, R"({"a":1})", {{"a", 10}, {"n", 20}}),
       {}},
      {"equal stamps: the larger value, on this side",
       stamped(10, R"({"a":"b"})", {{"a", 10}}),
       {"k", 10, false, J(R"({"a":"a"})"), {{"a", 10}}},
       stamped(11, R"({"a":"b"})", {{"a", 10}}),
       {"a"}},
      {"equal stamps: the larger value, on the other side",
       stamped(10, R"({"a":"a"})", {{"a", 10}}),
       {"k", 10, false, J(R"({"a":"b"})"), {{"a", 10}}},
       stamped(10, R"({"a":"b"})", {{"a", 10}}),
       {}},
      {"equal stamps: absent is the lowest value",
       stamped(10, R"({"a":1})", {{"a", 10}, {"x", 10}}),
       {"k", 10, false, J(R"({"a":1,"x":5})"), {{"a", 10}, {"x", 10}}},
       stamped(10, R"({"a":1,"x":5})", {{"a", 10}, {"x", 10}}),
       {}},
      {"members taken in as stamped far ahead: the later item's value, even the smaller",
       stamped(900, R"({"a":[]})", {{"a", replica::kEarliestEdit}}),
       {"k", 950, false, J(R"({"a":["w"]})"), {{"a", replica::kEarliestEdit}}},
       stamped(950, R"({"a":["w"]})", {{"a", replica::kEarliestEdit}}),
       {}},
      {"members taken in as stamped far ahead: this device's later item holds",
       stamped(950, R"({"a":["w"]})", {{"a", replica::kEarliestEdit}}),
       {"k", 900, false, J(R"({"a":[]})"), {{"a", replica::kEarliestEdit}}},
       stamped(950, R"({"a":["w"]})", {{"a", replica::kEarliestEdit}}),
       {"a"}},
      {"a value edited back to the account's, later: its stamp goes up",
       stamped(30, R"({"a":1,"b":1})", {{"a", 30}, {"b", 10}}),
       {"k", 20, false, J(R"({"a":1,"b":1})"), {{"a", 10}, {"b", 20}}},
       stamped(30, R"({"a":1,"b":1})", {{"a", 30}, {"b", 20}}),
       {"a"}},
      {"an equal value edited later, beside the account's later edit",
       stamped(15, R"({"a":1})", {{"a", 15}}),
       {"k", 20, false, J(R"({"a":1,"b":2})"), {{"a", 10}, {"b", 20}}},
       stamped(21, R"({"a":1,"b":2})", {{"a", 15}, {"b", 20}}),
       {"a"}},
      {"members taken in as stamped far ahead: an equal value's own stamp goes up",
       stamped(900, R"({"a":1})", {{"a", 900}}),
       {"k", 5000, false, J(R"({"a":1})"), {{"a", replica::kEarliestEdit}}},
       stamped(5001, R"({"a":1})", {{"a", 900}}),
       {"a"}},
      {"only this device's value won and its entry is the later",
       stamped(20, R"({"a":2})", {{"a", 20}}),
       {"k", 10, false, J(R"({"a":1})"), {{"a", 10}}},
       stamped(20, R"({"a":2})", {{"a", 20}}),
       {"a"}},
      {"an item without stamps has every member at its time",
       stamped(20, R"({"a":1,"b":1})", {{"a", 20}, {"b", 5}}),
       {"k", 10, false, J(R"({"a":0,"b":2})"), {}},
       stamped(20, R"({"a":1,"b":2})", {{"a", 20}, {"b", 10}}),
       {"a"}},
      {"the lists of a policies group merge one by one",
       stamped(
           20,
           R"({"mask":{"words":["w1","w2"],"allow":[]},"system":{"text":"t1"},"type":"policies"})",
           {{"mask.words", 20}, {"mask.allow", 5}, {"system.text", 5}}),
       {"k",
        30,
        false,
        J(R"({"mask":{"words":["w1"],"allow":[]},"system":{"text":"t2"},"type":"policies"})"),
        {{"mask.words", 5}, {"mask.allow", 5}, {"system.text", 30}}},
       stamped(
           31,
           R"({"mask":{"words":["w1","w2"],"allow":[]},"system":{"text":"t2"},"type":"policies"})",
           {{"mask.words", 20}, {"mask.allow", 5}, {"system.text", 30}}),
       {"mask.words"}},
      {"items of two kinds go by the whole item",
       stamped(20, R"({"a":1,"type":"route"})", {{"a", 20}}),
       {"k", 30, false, J(R"({"a":1,"type":"provider"})"), {{"a", 5}}},
       stamped(30, R"({"a":1,"type":"provider"})", {{"a", 5}}),
       {}},
  };
  // "Changed" and "has to go up" are separate answers. Where only this device's value won and its
  // entry is the later, absorb returns false and still lists "a".
  for (auto& c : cases) {
    Replica r;
    r.entries["k"] = c.stored;
    replica::KeptByKey kept;
    EXPECT_EQ(r.absorb({c.incoming}, &kept), !(c.result == c.stored)) << c.name;
    EXPECT_EQ(r.entries["k"], c.result)
        << c.name << ": " << common::json::write(*r.entries["k"].data);
    // Asked with contains, because operator[] would insert an empty record and hide the difference
    // between no record and an empty one.
    if (c.kept.empty()) {
      EXPECT_FALSE(kept.contains("k")) << c.name;
    } else {
      EXPECT_EQ(kept["k"], (replica::Kept{c.kept, false})) << c.name;
    }
  }
}

// With the earliest-edit stamp on the incoming "a", the member stamps alone would always favour
// this device's 20. The caller's list of own edits settles it: a listed member holds, an unlisted
// one is a copy and goes by the time of the whole item.
TEST(Absorb, AValueWhoseStampWasLostFarAheadBeatsOnlyThisDevicesOwnEdits) {
  using replica::kEarliestEdit;
  // The account's later item holds "a" at the earliest edit there is (its stamp was taken far
  // ahead); this device holds an older value of "a" with a real stamp.
  const Entry stored = stamped(20, R"({"a":2,"b":1})", {{"a", 20}, {"b", 20}});
  // Member "b" has the same value and stamp on both sides, so "a" alone decides the outcome.
  const WireItem incoming{
      "k", 5000, false, J(R"({"a":4,"b":1})"), {{"a", kEarliestEdit}, {"b", 20}}};
  const Entry taken = stamped(5000, R"({"a":4,"b":1})", {{"a", kEarliestEdit}, {"b", 20}});
  // When the own edit holds, the entry must pass the account's item to be seen as later, hence
  // 5000 + 1.
  const Entry held = stamped(5001, R"({"a":2,"b":1})", {{"a", 20}, {"b", 20}});
  struct Case {
    const char* name;
    // An empty list and no list are opposites: empty says that nothing here was edited, while
    // nullopt is passed as a null pointer and makes each member count as an edit.
    std::optional<replica::OwnEdits> own;
    Entry stored;
    Entry result;
    std::vector<std::string> kept;
  } cases[] = {
      {"a copy of the account's gives way", replica::OwnEdits{}, stored, taken, {}},
      {"an edit of another member leaves the copy to give way",
       replica::OwnEdits{{"k", {"b"}}},
       stored,
       taken,
       {}},
      {"this device's own edit holds", replica::OwnEdits{{"k", {"a"}}}, stored, held, {"a"}},
      {"a copy later than the account's item holds",
       replica::OwnEdits{},
       stamped(6000, R"({"a":2,"b":1})", {{"a", 20}, {"b", 20}}),
       stamped(6000, R"({"a":2,"b":1})", {{"a", 20}, {"b", 20}}),
       {"a"}},
      {"not told which are edits: every member counts as one", std::nullopt, stored, held, {"a"}},
  };
  for (auto& c : cases) {
    Replica r;
    r.entries["k"] = c.stored;
    replica::KeptByKey kept;
    // The return value is left unchecked here; the entry and the kept members show which side won.
    r.absorb({incoming}, &kept, c.own ? &*c.own : nullptr);
    EXPECT_EQ(r.entries["k"], c.result)
        << c.name << ": " << common::json::write(*r.entries["k"].data);
    if (c.kept.empty()) {
      EXPECT_FALSE(kept.contains("k")) << c.name;
    } else {
      EXPECT_EQ(kept["k"], (replica::Kept{c.kept, false})) << c.name;
    }
  }
}

// In a kept record the list names live members to send, and the flag says that a removal has to be
// sent instead.
TEST(Absorb, ThisDevicesWinningEntryIsNamedToGoUp) {
  Replica r;
  r.entries["live"] = stamped(20, R"({"a":1,"b":2})", {{"a", 20}, {"b", 20}});
  r.entries["gone"] = tomb(30);
  r.entries["gone twice"] = tomb(30);
  r.entries["gone alike"] = tomb(30);
  r.entries["same"] = stamped(20, R"({"a":1})", {{"a", 20}});
  replica::KeptByKey kept;
  // Nothing changes on this device, hence false, yet three of the five keys must go up because the
  // account's state for them is older.
  EXPECT_FALSE(r.absorb({WireItem{"live", 10, true, std::nullopt, {}},
                         WireItem{"gone", 10, false, J(R"({"a":1})"), {}},
                         WireItem{"gone twice", 10, true, std::nullopt, {}},
                         WireItem{"gone alike", 30, true, std::nullopt, {}},
                         WireItem{"same", 20, false, J(R"({"a":1})"), {{"a", 20}}}},
                        &kept));
  // The incoming removal has no members to compare with, so the whole live entry goes up, both
  // members named.
  EXPECT_EQ(kept.at("live"), (replica::Kept{{"a", "b"}, false})) << "a later live item";
  EXPECT_EQ(kept.at("gone"), (replica::Kept{{}, true})) << "a later removal";
  EXPECT_EQ(kept.at("gone twice"), (replica::Kept{{}, true}))
      << "a removal later than the account's: an edit between the two must lose to it";
  EXPECT_FALSE(kept.contains("gone alike")) << "the account holds that removal";
  EXPECT_FALSE(kept.contains("same")) << "the account holds it";
}

TEST(Prune, RemovesOnlyTombstonesOlderThan170Days) {
  Replica r;
  r.entries["old"] = tomb(999);
  r.entries["edge"] = tomb(1000);
  r.entries["live"] = live(1, "1");
  r.entries["empty"] = Entry{1, false, std::nullopt};
  // 14688000000 is 170 days in milliseconds (170 x 86400000), so the cut-off falls at 1000. The
  // comparison is strict: 999 goes, 1000 stays. Entries without the deleted mark stay at any age,
  // even the one without data.
  EXPECT_TRUE(r.prune(14688000000 + 1000));
  EXPECT_EQ(r.entries.size(), 3u);
  EXPECT_FALSE(r.entries.contains("old"));
  EXPECT_TRUE(r.entries.contains("edge"));
  EXPECT_FALSE(r.prune(14688000000 + 1000));
  // Taking 170 days from the smallest 64-bit value would wrap round to a huge cut-off and sweep
  // out the remaining tombstone.
  EXPECT_FALSE(r.prune(std::numeric_limits<std::int64_t>::min())) << "no overflow";
}

// Where both sides hold a key the account's data stay, even if the local data differ; a key found
// only locally is added at the given time.
TEST(Meet, AccountWinsAndLocalOnlyItemsJoin) {
  Replica r;
  r.entries["x"] = live(10, R"({"x":"account"})");
  r.entries["y"] = live(10, R"({"y":1})");
  Items local{{"x", J(R"({"x":"local"})")}, {"z", J(R"({"z":1})")}};
  auto [changed, m] = r.meet(local, 500);
  EXPECT_TRUE(changed);
  // After the first number come: account items, local items, shared keys, sent up, revived,
  // fetched, total. "x" is shared although its data differ, "z" goes up and "y" is fetched, which
  // makes 3. The outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(m, (Meeting{0, 2, 2, 1, 1, 0, 1, 3}));
  EXPECT_EQ(r.entries["x"], live(10, R"({"x":"account"})"));
  EXPECT_EQ(r.entries["z"], live(500, R"({"z":1})"));

  // A tombstone is not counted as an account item, so the account starts at 0. The local "z"
  // brings it back and counts as sent up and as revived; its stamp is 901 rather than 500, so that
  // it beats the removal at 900.
  Replica t;
  t.entries["z"] = tomb(900);
  auto [revived, m2] = t.meet(local, 500);
  EXPECT_TRUE(revived);
  EXPECT_EQ(m2, (Meeting{0, 0, 2, 0, 2, 1, 0, 2}));
  EXPECT_EQ(t.entries["z"], live(901, R"({"z":1})"));

  // Equal data on both sides count as shared, but the entry keeps its stamp and nothing is
  // reported as changed.
  Replica same;
  same.entries["x"] = live(10, "1");
  auto [none, m3] = same.meet({{"x", J("1")}}, 500);
  EXPECT_FALSE(none);
  EXPECT_EQ(m3, (Meeting{0, 1, 1, 1, 0, 0, 0, 1}));
}

// The sentence follows from which counts are zero: a zero upload drops its clause, no shared items
// get their own wording, and an empty side switches to a shorter sentence. The rows add up the way
// meet counts: in the first, 3 - 1 shared = 2 fetched, and 3 + 1 sent up = 4 in total.
TEST(Meeting, Sentences) {
  struct Case {
    Meeting m;
    const char* text;
  } cases[] = {
      {{0, 3, 2, 1, 1, 1, 2, 4},
       "账号里原有 3 项,本机原有 2 项;1 项相同的合并为一项,从账号取回 2 项,上传本机独有的 1 "
       "项(其中 1 项曾在其他设备上删除,因为本机还有,已恢复),合并后共 4 项。"},
      {{0, 3, 2, 2, 0, 0, 1, 3},
       "账号里原有 3 项,本机原有 2 项;2 项相同的合并为一项,从账号取回 1 项,合并后共 3 项。"},
      {{0, 1, 1, 0, 1, 0, 1, 2},
       "账号里原有 1 项,本机原有 1 项;没有相同的,从账号取回 1 项,上传本机独有的 1 项,合并后共 2 "
       "项。"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "账号和本机都还没有配置。"},
      {{0, 0, 12, 0, 12, 0, 0, 12}, "账号里原来没有配置,已上传本机的 12 项。"},
      {{0, 1000, 0, 0, 0, 0, 1000, 1000}, "本机原来没有配置,已从账号取回 1000 项。"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.describe(), c.text);
}

}  // namespace
