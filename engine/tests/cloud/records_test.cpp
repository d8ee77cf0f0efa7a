/*
 * Checks how JSON replies become typed records. decode_reply reads a whole reply and fails it with
 * one fixed sentence if a member has the wrong type, whereas decode_rows takes lists kept as raw
 * JSON and drops the bad rows one at a time. Records can arrive as objects or as arrays by
 * position, and the tests fix which members may be missing in either form.
 */
#include "cloud/records.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace {

namespace json = boost::json;

template <class R>
cloud::Outcome<R> read(std::string_view text) {
  // This parse throws on bad text, so the samples must be valid JSON, and a failed outcome comes
  // from decoding alone.
  return cloud::decode_reply<R>(json::parse(text));
}

template <class R>
bool unreadable(std::string_view text) {
  auto r = read<R>(text);
  // The sentence is compared as well, so a failure for another reason does not pass.
  return !r.ok() && r.error().text() == cloud::kUnreadable;
}

// In array form the members go by position: ["v",7] gives the version and the time, and the rest
// keep their defaults. Only the version is required. Five elements are one more than the record
// has, so that array is refused.
TEST(Records, SyncReplyByObjectAndByArray) {
  auto only_version = read<cloud::SyncReply>(R"({"version":"v"})");
  ASSERT_TRUE(only_version.ok());
  EXPECT_EQ(only_version->version, "v");
  EXPECT_EQ(only_version->time, 0);
  EXPECT_FALSE(only_version->same);
  EXPECT_TRUE(only_version->items.empty());

  auto arr = read<cloud::SyncReply>(R"(["v",7])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->version, "v");
  EXPECT_EQ(arr->time, 7);

  // The JSON parser has already kept the last of the repeated keys, so the decoder sees just "b".
  // Unknown members are ignored.
  auto twice = read<cloud::SyncReply>(R"({"version":"a","version":"b","extra":[null,{}]})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->version, "b");

  for (auto text : {"{}", R"({"time":5})", "[]", R"(["v",1,false,[],5])", R"({"version":null})",
                    R"({"version":"v","items":{}})", R"("v")", "5", "null", "true"})
    EXPECT_TRUE(unreadable<cloud::SyncReply>(text)) << text;
}

// Nothing is converted: 5.0 and 1e3 are whole numbers but not JSON integers. 18446744073709551616
// is 2^64, one more than an unsigned 64-bit field can hold.
TEST(Records, IntegersOnlyFromJsonIntegersInRange) {
  for (auto text : {R"({"expires_in":5.0})", R"({"expires_in":1e3})", R"({"expires_in":"5"})",
                    R"({"expires_in":true})", R"({"expires_in":null})", R"({"expires_in":-1})",
                    R"({"expires_in":18446744073709551616})"})
    EXPECT_TRUE(unreadable<cloud::CodeReply>(text)) << text;
  auto big = read<cloud::CodeReply>(R"({"expires_in":18446744073709551615})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->expires_in, 18446744073709551615u);

  auto neg = read<cloud::Put>(R"({"rev":-1})");
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->rev, -1);
  // This is 2^63, one beyond the largest signed value.
  EXPECT_TRUE(unreadable<cloud::Put>(R"({"rev":9223372036854775808})"));
}

TEST(Records, VerifyReplyNeedsTokenAndEmail) {
  EXPECT_TRUE(unreadable<cloud::VerifyReply>(R"({"token":"t"})"));
  EXPECT_TRUE(unreadable<cloud::VerifyReply>(R"(["t"])"));
  auto empty_token = read<cloud::VerifyReply>(R"({"token":"","email":"a@b.co"})");
  ASSERT_TRUE(empty_token.ok());  // the call itself refuses it
  auto arr = read<cloud::VerifyReply>(R"(["t","a@b.co",true])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, (cloud::VerifyReply{"t", "a@b.co", true}));
}

// The outer reply keeps its rows as raw JSON, so a bad row cannot fail it; decode_rows sorts them
// out later.
TEST(Records, RawRowsDropWhatDoesNotReadOrHasNoId) {
  auto devices = read<cloud::DevicesReply>(
      R"({"devices":[null,5,{"name":"n"},{"id":""},{"id":"x"},["y","名"],{"id":"z","current":1}]})");
  ASSERT_TRUE(devices.ok());
  const auto rows = cloud::decode_rows<cloud::Row>(devices->devices);
  // Of seven rows, null and 5 are no records, two have no usable id, and the row with id z gives a
  // number for a flag. That leaves x and y, in their original order.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "x");
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[1], (cloud::Row{"y", "名", 0, 0, false}));
  // The leniency is for rows only; the list itself must be an array.
  EXPECT_TRUE(unreadable<cloud::DevicesReply>(R"({"devices":null})"));

  auto shares = read<cloud::SharesReply>(
      R"({"time":3,"shares":[{"id":"a","max_devices":4294967296},{"id":"b","max_devices":4294967295,)"
      R"("total":{"requests":1,"charged":9},"recent":[{"day":"2026-12-01","charged":4}]},)"
      R"({"state":"active"},{"id":"c","total":{"requests":"1"}},{"id":"d","recent":[{"day":1}]}]})");
  ASSERT_TRUE(shares.ok());
  const auto records = cloud::decode_rows<cloud::ShareRecord>(shares->shares);
  // Only b survives: a has a device limit of 2^32, which does not fit, the row with just a state
  // has no id, c has text for a count, and d has a number for a day. An error in a nested part
  // drops the whole row.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "b");
  EXPECT_EQ(records[0].max_devices, 4294967295u);
  EXPECT_EQ(records[0].total, (share::ledger::Tally{1, 0, 0, 9}));
  ASSERT_EQ(records[0].recent.size(), 1u);
  EXPECT_EQ(records[0].recent[0].charged, 4u);

  auto none = read<cloud::SharesReply>("[]");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->shares.empty());
  EXPECT_EQ(none->time, 0);
}

// Unlike the raw rows above, these lists are decoded as part of the reply, so one bad element
// fails all of it.
TEST(Records, UsageListsAreStrict) {
  const std::string good =
      R"({"state":"active","rev":2,"total":[{"sub":"p1","requests":3}],)"
      R"("days":[["2026-12-01","p1",1,2,3,4]],"devices":[{"id":"h","removed":true}],"time":9})";
  auto u = read<cloud::Usage>(good);
  ASSERT_TRUE(u.ok());
  // The day row came as an array and is filled in by position.
  EXPECT_EQ(u->days[0], (cloud::DaySubTally{"2026-12-01", "p1", 1, 2, 3, 4}));
  EXPECT_TRUE(u->devices[0].removed);
  EXPECT_TRUE(unreadable<cloud::Usage>(R"({"devices":[{"id":"h","removed":"yes"}]})"));
  EXPECT_TRUE(unreadable<cloud::Usage>(R"({"total":[null]})"));
}

}  // namespace
