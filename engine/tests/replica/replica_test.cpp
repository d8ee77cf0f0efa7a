/*
 * Checks the two JSON forms of a replicated state and the rules for reading them back. A state
 * file goes through `Replica::from_json` into a map of entries and out again through `to_pretty`,
 * while a single `WireItem` goes through `to_value` and `from_value`. A bad entry refuses the
 * whole file, but `entries_from_values` skips bad items of a reply and keeps the rest. Member
 * stamps stand beside `data` in the file form and inside `data` on the wire.
 */
#include "replica/replica.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

using replica::Entry;
using replica::Replica;
using replica::WireItem;

// A refusal is recorded as a non-fatal failure and an empty replica is returned, so the calling
// test goes on to its own comparisons without calling `value()` on an error.
Replica read(std::string_view text) {
  auto r = Replica::from_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? r.value() : Replica{};
}

TEST(Replica, ARepeatedKeyMakesTheFileUnreadableAndKeysAreWrittenSorted) {
  // Like a member given twice in any other state file: not a file one writer wrote whole.
  auto twice = Replica::from_json(
      R"({"b":{"edited_at":1},"a":{"edited_at":2,"deleted":true},"b":{"edited_at":3}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.message().find("duplicate field `b`"), std::string::npos) << twice.message();

  // The input names `b` before `a`, so the text expected below shows that sorting comes from the
  // writer, not from the order read. `b` is also written without `deleted`, since false is left
  // out.
  Replica r = read(R"({"b":{"edited_at":3},"a":{"edited_at":2,"deleted":true}})");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries.at("b").edited_at, 3);
  EXPECT_EQ(r.to_pretty(),
            "{\n"
            "  \"a\": {\n"
            "    \"edited_at\": 2,\n"
            "    \"deleted\": true\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"edited_at\": 3\n"
            "  }\n"
            "}");
  EXPECT_EQ(read("{}"), Replica{});
  EXPECT_EQ(Replica{}.to_pretty(), "{}");
}

TEST(Replica, EntryFormsAndOmissions) {
  // An entry may be an array by position (time, deleted, data) with the tail left off, or an
  // object. In `f` the unknown member `other` is ignored and a null `data` counts as absent.
  Replica r = read(R"({"k":[5],"t":[6,true],"d":[7,false,{"z":1,"a":[1.5,2]}],)"
                   R"("f":{"edited_at":8,"deleted":false,"data":null,"other":1}})");
  EXPECT_EQ(r.entries.at("k"), (Entry{5, false, std::nullopt}));
  EXPECT_EQ(r.entries.at("t"), (Entry{6, true, std::nullopt}));
  const auto& d = r.entries.at("d");
  ASSERT_TRUE(d.data.has_value());
  // Boost writes the double 1.5 as `1.5E0`, while `to_pretty` below writes `1.5`. Inside `data`,
  // `z` stays before `a`: only the keys of the replica are sorted.
  EXPECT_EQ(boost::json::serialize(*d.data), R"({"z":1,"a":[1.5E0,2]})");
  EXPECT_EQ(r.entries.at("f"), (Entry{8, false, std::nullopt}));

  std::string text = r.to_pretty();
  EXPECT_NE(text.find("\"f\": {\n    \"edited_at\": 8\n  }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"data\": {\n      \"z\": 1,\n      \"a\": [\n        1.5,\n        2\n"),
            std::string::npos)
      << "data keeps its member order and numbers: " << text;
  // Entries read from arrays are written as objects, so this compares the meaning of the two
  // forms, not their text.
  EXPECT_EQ(read(text), r);
}

TEST(Replica, RefusesBadFiles) {
  auto empty_array = Replica::from_json(R"({"k":[]})");
  ASSERT_FALSE(empty_array.ok());
  EXPECT_NE(empty_array.message().find("invalid length"), std::string::npos)
      << empty_array.message();
  EXPECT_NE(empty_array.message().find("struct Entry with 3 elements"), std::string::npos)
      << empty_array.message();

  // `edited_at` has no default; `deleted` and `data` may be missing.
  auto missing = Replica::from_json(R"({"k":{"deleted":true}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("missing field `edited_at`"), std::string::npos)
      << missing.message();

  // In turn: an array as the whole file, with and without an entry in it, a repeated field, a
  // fourth array element, a time given as a string, text after the closing brace, and a bare
  // number as an entry.
  for (std::string_view bad :
       {R"([])", R"([{"edited_at":1}])", R"({"k":{"edited_at":1,"edited_at":2}})",
        R"({"k":[1,false,null,4]})", R"({"k":{"edited_at":"1"}})", R"({"k":{"edited_at":1}} x)",
        R"({"k":5})"}) {
    EXPECT_FALSE(Replica::from_json(bad).ok()) << bad;
  }
}

TEST(WireItem, WritesKeyFirstAndOnlyWhatIsSet) {
  WireItem w{"k", 5, false, std::nullopt};
  EXPECT_EQ(boost::json::serialize(w.to_value()), R"({"key":"k","edited_at":5})");
  w.deleted = true;
  EXPECT_EQ(boost::json::serialize(w.to_value()), R"({"key":"k","edited_at":5,"deleted":true})");
  w.deleted = false;
  w.data = boost::json::parse(R"({"a":1})");
  EXPECT_EQ(boost::json::serialize(w.to_value()), R"({"key":"k","edited_at":5,"data":{"a":1}})");
}

TEST(WireItem, ReplyListKeepsOnlyGoodItemsInOrder) {
  // The array `["b", 3]` is dropped here although a replica entry may be an array: wire items must
  // be objects. That leaves the objects `a`, `b` and `e`.
  auto items = boost::json::parse(R"([
      {"edited_at": 1},
      {"key": "nokey"},
      7,
      {"key": "a", "edited_at": 2, "data": {"x": 1}, "type": "ignored"},
      ["b", 3],
      {"key": "b", "edited_at": 3, "deleted": true, "data": null},
      {"key": "c", "edited_at": "4"},
      {"key": "d", "edited_at": 5, "data": {"type": "provider", "n": [1, {"big": 1e999}]}},
      {"key": "e", "edited_at": 6, "data": {"type": "provider", "stamps": {"n": 1e999}}}
  ])")
                   .as_array();
  auto got = replica::entries_from_values(items);
  // An item holding a number no double holds ("d") could not be kept as it came: it is dropped,
  // while stamps that do not read only say nothing ("e").
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "a");
  EXPECT_EQ(got[0].edited_at, 2);
  EXPECT_EQ(boost::json::serialize(*got[0].data), R"({"x":1})");
  EXPECT_EQ(got[1], (WireItem{"b", 3, true, std::nullopt}));
  // The unreadable `stamps` member is still taken out of the data, so only `type` is left in it.
  EXPECT_EQ(got[2], (WireItem{"e", 6, false, boost::json::parse(R"({"type":"provider"})")}));

  auto arr = WireItem::from_value(boost::json::parse(R"(["b", 3])"));
  ASSERT_FALSE(arr.ok());
  EXPECT_NE(arr.message().find("struct WireItem"), std::string::npos) << arr.message();
  auto no_key = WireItem::from_value(boost::json::parse(R"({"edited_at":1})"));
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.message().find("missing field `key`"), std::string::npos) << no_key.message();
}

TEST(Replica, MemberStampsAreAnExtraMemberOfTheEntry) {
  Replica r;
  // `gone` has a stamp but no member in the data. Such a stamp must survive writing and reading
  // like the others.
  r.entries["k"] = Entry{9, false, boost::json::parse(R"({"a":1})"), {{"a", 9}, {"gone", 7}}};
  const std::string text = r.to_pretty();
  EXPECT_NE(text.find("\"data\": {\n      \"a\": 1\n    },\n    \"stamps\": {\n      \"a\": 9,\n"
                      "      \"gone\": 7\n    }\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read(text), r);
  // An entry written before stamps reads without them, and then has every member at its time.
  const Replica old = read(R"({"k":{"edited_at":9,"data":{"a":1}}})");
  EXPECT_TRUE(old.entries.at("k").stamps.empty());
  // In a file, a stamp that is not an integer refuses everything; on the wire it costs only the
  // stamps.
  EXPECT_FALSE(Replica::from_json(R"({"k":{"edited_at":9,"stamps":{"a":"9"}}})").ok());

  // The lookup order of `Entry::stamp`: a member's own stamp wins, even if the data lacks the
  // member (`b` gives 6). A member in the data without a stamp has the entry's time (`c` gives 9).
  // A member found in neither gives `kNever` if the entry has other stamps, but the entry's time
  // if it has none.
  struct Case {
    Entry entry;
    const char* member;
    std::int64_t stamp;
  } cases[] = {
      {Entry{9, false, boost::json::parse(R"({"a":1})"), {{"a", 4}, {"b", 6}}}, "a", 4},
      {Entry{9, false, boost::json::parse(R"({"a":1})"), {{"a", 4}, {"b", 6}}}, "b", 6},
      {Entry{9, false, boost::json::parse(R"({"a":1,"c":1})"), {{"a", 4}}}, "c", 9},
      {Entry{9, false, boost::json::parse(R"({"a":1})"), {{"a", 4}}}, "z", replica::kNever},
      {Entry{9, false, boost::json::parse(R"({"a":1})"), {}}, "z", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry.stamp(c.member), c.stamp) << c.member;
}

TEST(WireItem, StampsTravelInsideTheData) {
  WireItem w{"k", 5, false, boost::json::parse(R"({"a":1,"type":"route"})"), {{"a", 5}}};
  const auto v = w.to_value();
  EXPECT_EQ(boost::json::serialize(v),
            R"({"key":"k","edited_at":5,"data":{"a":1,"type":"route","stamps":{"a":5}}})");
  auto back = WireItem::from_value(v);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, w) << "taken out of the data again";

  // A string, a time in quotes, a fraction and an array are not stamps. The item is still
  // accepted, and the member is removed so that it can't pass for real data.
  for (std::string_view bad : {R"("x")", R"({"a":"5"})", R"({"a":1.5})", "[5]"}) {
    auto got = WireItem::from_value(
        boost::json::parse(std::string(R"({"key":"k","edited_at":5,"data":{"a":1,"stamps":)") +
                           std::string(bad) + "}}"));
    ASSERT_TRUE(got.ok()) << bad;
    EXPECT_TRUE(got->stamps.empty()) << bad;
    EXPECT_EQ(boost::json::serialize(*got->data), R"({"a":1})") << bad;
  }
  // Nothing to carry them: a tombstone.
  WireItem t{"k", 5, true, std::nullopt, {{"a", 5}}};
  EXPECT_EQ(boost::json::serialize(t.to_value()), R"({"key":"k","edited_at":5,"deleted":true})");
}

TEST(Entry, FieldIndexIsExact) {
  // The index is also the position in the array form. 3 is the answer for a name that is not one
  // of these three, and letter case counts.
  EXPECT_EQ(Entry::field_index("edited_at"), 0u);
  EXPECT_EQ(Entry::field_index("deleted"), 1u);
  EXPECT_EQ(Entry::field_index("data"), 2u);
  EXPECT_EQ(Entry::field_index("Data"), 3u);
  EXPECT_EQ(Entry::field_index("key"), 3u);
}

}  // namespace
