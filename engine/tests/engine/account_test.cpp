/*
 * Checks how account and sync data are read from JSON text and written back, and how sign-in input
 * is cleaned. Most tests run the same loop: parse a text, look at single fields, write the value
 * out and parse it again, expecting equality. Other cases feed damaged or wrongly typed input and
 * expect either a refusal with a telling message or, for stamps and floors that are too high, a
 * corrected value. The last groups use a temporary folder to check what loading does to a file on
 * disk, and compare cleaned e-mail addresses and codes with exact texts.
 */
#include "engine/account/clean.hpp"
#include "engine/account/state.hpp"

#include "util/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using engine::account::AccountState;
using engine::account::SettingsItem;

// An empty object is a valid state: absent top-level keys take their defaults. The exact text also
// fixes the key order and the two-space indent, and shows that defaults are written out and not
// left away.
TEST(AccountState, EmptyFileIsSignedOutAndWritesSevenKeys) {
  auto a = AccountState::from_json("{}");
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(*a, AccountState{});
  EXPECT_EQ(a->to_pretty(),
            "{\n"
            "  \"email\": \"\",\n"
            "  \"token\": \"\",\n"
            "  \"met\": false,\n"
            "  \"version\": \"\",\n"
            "  \"skew_ms\": 0,\n"
            "  \"synced_at\": 0,\n"
            "  \"meeting\": null\n"
            "}");
  // A null meeting reads like an absent one, and the token beside it is still taken.
  auto null_meeting = AccountState::from_json(R"({"meeting":null,"token":"t"})");
  ASSERT_TRUE(null_meeting.ok()) << null_meeting.message();
  EXPECT_FALSE(null_meeting->meeting.has_value());
  EXPECT_EQ(null_meeting->token, "t");
}

// Top-level keys may be missing, but a meeting is all or nothing: without one of its eight values
// it is refused, and the whole state with it.
TEST(AccountState, MeetingRoundTripsAndNeedsEveryKey) {
  AccountState a;
  a.email = "a@b.c";
  a.token = "tok";
  a.met = true;
  a.version = "v9";
  a.skew_ms = -1500;
  a.synced_at = 1700000000;
  // Values are given by position: 1700000000 is `at`, 3 is `account_had`, and the last, 4, is
  // `total`.
  a.meeting = replica::Meeting{1700000000, 3, 2, 1, 1, 1, 2, 4};
  std::string text = a.to_pretty();
  EXPECT_NE(text.find("\"meeting\": {\n    \"at\": 1700000000,\n    \"account_had\": 3,"),
            std::string::npos)
      << text;
  auto back = AccountState::from_json(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, a);

  auto no_total = AccountState::from_json(
      R"({"token":"t","meeting":{"at":1,"account_had":1,"device_had":1,"same":1,"uploaded":1,)"
      R"("restored":1,"downloaded":1}})");
  ASSERT_FALSE(no_total.ok());
  EXPECT_NE(no_total.message().find("missing field `total`"), std::string::npos)
      << no_total.message();

  // A struct may also come as a list of its values in order. Seven values are one short of a
  // meeting's eight, and the message states the expected length.
  auto short_array = AccountState::from_json(R"({"meeting":[1,2,3,4,5,6,7]})");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.message().find("struct Meeting with 8 elements"), std::string::npos)
      << short_array.message();
  // The whole state can be a list too, in the order to_pretty writes the keys, here with the
  // meeting nested as a list. Its last value, 8, lands in `total`.
  auto full_array = AccountState::from_json(R"(["e","t",true,"v",1,2,[1,2,3,4,5,6,7,8]])");
  ASSERT_TRUE(full_array.ok()) << full_array.message();
  EXPECT_EQ(full_array->meeting->total, 8u);
  EXPECT_EQ(full_array->email, "e");

  // In turn: a repeated key, a string for a flag, a fraction form for an integer (1.0, though its
  // value is whole), and two texts with something after the first JSON value.
  for (std::string_view bad : {R"({"token":"a","token":"b"})", R"({"met":"yes"})",
                               R"({"skew_ms":1.0})", R"({} {})", "[]x"}) {
    EXPECT_FALSE(AccountState::from_json(bad).ok()) << bad;
  }
}

TEST(AccountFileForm, TheWholeSyncStateIsExtraMembersAStateReaderIgnores) {
  engine::account::AccountFile f;
  f.account.email = "a@b.c";
  f.account.token = "t";
  f.account.met = true;
  // The entry's time is 6 and its member stamps are 5 and 6, so no stamp is later than the entry.
  // Later stamps would be lowered on reading and the round trip below would fail.
  replica::Entry k1{6,
                    false,
                    boost::json::parse(R"({"type":"route","name":"n","note":"x"})"),
                    {{"name", 5}, {"note", 6}}};
  // Three shapes of entry: data with stamps, a removal without data, and a live item whose data is
  // an empty object.
  f.ledger.replica.entries = {{"k1", k1},
                              {"k2", replica::Entry{9, true, std::nullopt, {}}},
                              {"k3", replica::Entry{1, false, boost::json::parse("{}"), {}}}};
  // A mark holds no edit time of its own. The written time comes from the replica: `name` gets 5
  // and `note` gets 6 from k1's stamps, and k2's removal gets 9 from its entry. The 7 in note's
  // mark is the sent stamp, which goes under `sent`.
  f.ledger.journal["k1"].members = {{"name", {}}, {"note", {7, std::nullopt}}};
  f.ledger.journal["k2"].removal = engine::account::Mark{};
  const std::string text = f.to_pretty();
  // The marks in the form an earlier version kept its journal in, stamps and all, so that it still
  // reads them; the replica last.
  EXPECT_NE(text.find("\"meeting\": null,\n  \"edits\": {\n    \"k1\": {\n      \"members\": {\n"
                      "        \"name\": 5,\n        \"note\": 6\n      },\n      \"sent\": {\n"
                      "        \"note\": 7\n      }\n    },\n    \"k2\": {\n      \"removed\": 9\n"
                      "    }\n  },\n  \"replica\": {\n"),
            std::string::npos)
      << text;
  auto back = engine::account::AccountFile::from_json(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, f);
  // The plain state reader accepts the same text and skips `edits` and `replica`, so the account
  // part stays readable without the sync part.
  auto state = AccountState::from_json(text);
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(*state, f.account);
  // Stamps still to be re-based keep how, whether or not the clock then is known apart.
  f.ledger.journal["k1"].members["name"].provisional = engine::account::Provisional{3, 10, "b", 4};
  // The floors, 3 for the member and 2 for the removal, lie below their stamps 5 and 9, so reading
  // leaves them as they are and equality can hold.
  f.ledger.journal["k2"].removal->provisional =
      engine::account::Provisional{2, 11, "", std::nullopt};
  auto again = engine::account::AccountFile::from_json(f.to_pretty());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, f);

  // In turn: a journal that is a list, a time given as text, a fractional removal time, a repeated
  // key, an entry without its time, and a replica that is a list.
  for (std::string_view bad : {R"({"edits":[]})", R"({"edits":{"k":{"members":{"a":"1"}}}})",
                               R"({"edits":{"k":{"removed":1.5}}})", R"({"edits":{},"edits":{}})",
                               R"({"replica":{"k":{"deleted":true}}})", R"({"replica":[]})"}) {
    EXPECT_FALSE(engine::account::AccountFile::from_json(bad).ok()) << bad;
  }
  // The list form has seven places and none for sync data, so the ledger comes out empty.
  auto old = engine::account::AccountFile::from_json(R"(["e","t",true,"v",1,2,null])");
  ASSERT_TRUE(old.ok()) << old.message();
  EXPECT_TRUE(old->ledger.empty());

  // A file of an earlier version: its journal as it was written, for start to take over.
  auto earlier = engine::account::AccountFile::from_json(
      R"({"token":"t","edits":{"k1":{"members":{"name":5},"value":{"type":"route"}}}})");
  ASSERT_TRUE(earlier.ok()) << earlier.message();
  ASSERT_TRUE(earlier->old_edits);
  EXPECT_EQ(earlier->old_edits->at("k1").members.at("name"), 5);
  EXPECT_TRUE(earlier->old_edits->at("k1").value);
}

// A member stamped later than its entry (a file damaged, or written by hand) would outlast every
// later edit of the item; start's checks refused such a state. Wherever the entry is kept, the
// stamp reads as the entry's time, and the other stamps stay.
TEST(AccountFileForm, AMemberStampedLaterThanItsEntryReadsAsTheEntrysTime) {
  // The entry's time is 5, so `name` at 9 is too late and becomes 5, while `note` at 3 is kept.
  const std::string entry = R"({"edited_at":5,"data":{"type":"route","name":"n","note":"x"},)"
                            R"("stamps":{"name":9,"note":3}})";
  const replica::Stamps held = {{"name", 5}, {"note", 3}};

  auto own = engine::account::AccountFile::from_json(R"({"token":"t","met":true,"replica":{"k":)" +
                                                     entry + "}}");
  ASSERT_TRUE(own.ok()) << own.message();
  EXPECT_EQ(own->ledger.replica.entries.at("k").stamps, held);

  // Here the journal mark says 9 as well; the stamp in the parked replica must still come out as
  // 5.
  auto parked = engine::account::AccountFile::from_json(
      R"({"parked":{"p":{"edits":{"k":{"members":{"name":9}}},"values":{"k":)" + entry + "}}}}");
  ASSERT_TRUE(parked.ok()) << parked.message();
  EXPECT_EQ(parked->parked.at("p").replica.entries.at("k").stamps, held);

  // In this form the entries sit at the top level, keyed by item, with no `replica` member around
  // them.
  auto earlier = engine::account::ReplicaFile::from_json(R"({"k":)" + entry + "}");
  ASSERT_TRUE(earlier.ok()) << earlier.message();
  EXPECT_EQ(earlier->replica.entries.at("k").stamps, held);
}

// A provisional mark whose floor is above the stamp it is on would be re-based above what the entry
// holds, which start's checks refused: the floor reads as the stamp, for a member and a removal,
// in the signed-in account's ledger and in a parked one; a floor below it stays.
TEST(AccountFileForm, AProvisionalFloorAboveItsStampIsHeldAtTheStamp) {
  // The floor 8 on `name` is lowered to its stamp 5, the floor 2 on `note` stays, and the floor 7
  // on the removal is lowered to 4. Under `provisional`, the empty key stands for the removal of
  // the item.
  const std::string edits =
      R"({"k":{"members":{"name":5,"note":5},"provisional":{"name":{"floor":8,"mono":1,"boot":"b"},)"
      R"("note":{"floor":2,"mono":1,"boot":"b"}}},)"
      R"("gone":{"removed":4,"provisional":{"":{"floor":7,"mono":1,"boot":"b"}}}})";
  const std::string values = R"({"k":{"edited_at":5,"data":{"type":"route","name":"n","note":"x"},)"
                             R"("stamps":{"name":5,"note":5}}})";
  // Reads the three floors in the order of `held`. It dereferences the optional marks directly, so
  // it relies on the reader having kept each of them.
  const auto floors = [](const engine::account::Ledger& l) {
    return std::vector<std::int64_t>{l.journal.at("k").members.at("name").provisional->floor,
                                     l.journal.at("k").members.at("note").provisional->floor,
                                     l.journal.at("gone").removal->provisional->floor};
  };
  const std::vector<std::int64_t> held = {5, 2, 4};

  // substr(1) drops the opening brace of `values`, so that its entry `k` joins `gone` in one
  // replica object. The closing brace of `values` then ends the replica, and the added one ends
  // the file.
  auto own = engine::account::AccountFile::from_json(
      R"({"token":"t","edits":)" + edits + R"(,"replica":{"gone":{"edited_at":4,"deleted":true},)" +
      values.substr(1) + "}");
  ASSERT_TRUE(own.ok()) << own.message();
  EXPECT_EQ(floors(own->ledger), held);

  // The parked values have no entry for `gone`, so here the stamp 4 that limits the floor can come
  // only from the journal's `removed`.
  auto parked = engine::account::AccountFile::from_json(R"({"parked":{"p":{"edits":)" + edits +
                                                        R"(,"values":)" + values + "}}}");
  ASSERT_TRUE(parked.ok()) << parked.message();
  EXPECT_EQ(floors(parked->parked.at("p")), held);
}

// Unknown keys such as `theme` are skipped and absent ones stay at zero or empty. Writing gives
// the seven known keys in a fixed order, whatever was read.
TEST(SettingsItem, ReadsOwnKeysOnlyAndWritesAllSeven) {
  auto item =
      SettingsItem::from_value(boost::json::parse(R"({"provider_order":["a"],"theme":"dark"})"));
  ASSERT_TRUE(item.ok()) << item.message();
  EXPECT_EQ(item->settings, model::SyncedSettings{});
  EXPECT_EQ(item->provider_order, std::vector<std::string>{"a"});
  EXPECT_TRUE(item->route_order.empty());
  EXPECT_EQ(boost::json::serialize(item->serialize()),
            R"({"max_attempts":0,"first_byte_timeout_secs":0,"stream_idle_timeout_secs":0,)"
            R"("upstream_proxy":"","fallback_model":"","provider_order":["a"],"route_order":[]})");

  // 4294967295 is the largest 32-bit value and 18446744073709551615 the largest 64-bit one. Both
  // must survive reading and writing without passing through a signed or floating type.
  auto full = SettingsItem::from_value(boost::json::parse(
      R"({"route_order":["r"],"max_attempts":4294967295,"first_byte_timeout_secs":18446744073709551615,)"
      R"("stream_idle_timeout_secs":0,"upstream_proxy":"http://p:1","fallback_model":"m"})"));
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->settings.max_attempts, 4294967295u);
  EXPECT_EQ(full->settings.upstream_proxy, "http://p:1");
  EXPECT_EQ(full->route_order, std::vector<std::string>{"r"});
  EXPECT_EQ(SettingsItem::from_value(full->serialize()).value(), *full);
}

TEST(SettingsItem, RefusesWrongValues) {
  // 4294967296 is one above the largest 32-bit value, and 4.0 is refused for its form although it
  // is whole. Null is a wrong value here and does not count as an absent key.
  for (std::string_view bad :
       {R"({"max_attempts":-1})", R"({"max_attempts":4.0})", R"({"max_attempts":4294967296})",
        R"({"max_attempts":"4"})", R"({"provider_order":null})", R"({"route_order":[1]})",
        R"({"upstream_proxy":null})"}) {
    EXPECT_FALSE(SettingsItem::from_value(boost::json::parse(bad)).ok()) << bad;
  }
  auto list = SettingsItem::from_value(boost::json::parse(R"([4])"));
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.message().find("struct SettingsItem"), std::string::npos) << list.message();
}

// For the numbers, zero means no opinion and keeps the device's value. For the texts, an empty one
// is a real value and replaces what was there.
TEST(SyncedSettings, ApplyKeepsZerosTakesTextsAndClamps) {
  model::Settings s;
  s.max_attempts = 6;
  s.upstream_proxy = "http://old";
  s.fallback_model = "old";
  // Traced through apply: 0 keeps 6 attempts, 1 is raised to 5 seconds, 5000 is lowered to 1800,
  // the empty proxy clears the old one, and " m " is trimmed to "m".
  model::SyncedSettings synced{0, 1, 5000, "", " m "};
  synced.apply(s);
  EXPECT_EQ(s.max_attempts, 6u);
  EXPECT_EQ(s.first_byte_timeout_secs, 5u);
  EXPECT_EQ(s.stream_idle_timeout_secs, 1800u);
  EXPECT_EQ(s.upstream_proxy, "");
  EXPECT_EQ(s.fallback_model, "m");
  EXPECT_EQ(model::SyncedSettings::of(s), (model::SyncedSettings{6, 5, 1800, "", "m"}));
}

}  // namespace

namespace {

// This fixture shares its name with engine::account::AccountFile, which is why the tests above
// write that type with its full namespace and no using declaration brings it in.
class AccountFile : public ::testing::Test {
 protected:
  // The folder must stay declared before `dir_`, which is bound from it: members are initialized
  // in the order of declaration.
  test_support::TempDir tmp_{"zz-account"};
  const std::filesystem::path& dir_ = tmp_.path();
};

// A file that cannot be read as a state gives no record, so the caller goes on signed out. The
// file itself is kept under the extension .bad, and account.json is gone afterwards.
TEST_F(AccountFile, MeetingWithoutTotalIsSetAsideAndSignsOut) {
  auto path = dir_ / "account.json";
  std::ofstream(path) << R"({"email":"a@b.c","token":"t","meeting":{"at":1,"account_had":1,)"
                         R"("device_had":1,"same":1,"uploaded":1,"restored":1,"downloaded":1}})";
  auto loaded = util::load_json<AccountState>(path, AccountState::from_json);
  EXPECT_EQ(loaded.state, util::LoadState::set_aside);
  EXPECT_FALSE(loaded.record.has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "account.bad"));
}

// The eight meeting numbers all differ, so two fields swapped between writing and reading would
// show up as unequal.
TEST_F(AccountFile, SavedStateLoadsBack) {
  AccountState a;
  a.email = "a@b.c";
  a.token = "t";
  a.meeting = replica::Meeting{1, 2, 3, 4, 5, 6, 7, 8};
  auto path = dir_ / "account.json";
  ASSERT_TRUE(util::atomic_write(path, a.to_pretty(), true).ok());
  auto loaded = util::load_json<AccountState>(path, AccountState::from_json);
  ASSERT_EQ(loaded.state, util::LoadState::loaded);
  EXPECT_EQ(*loaded.record, a);
}

}  // namespace

namespace {

TEST(SignInInput, EmailIsTrimmedLowerCasedAndChecked) {
  using engine::account::clean_email;
  EXPECT_EQ(clean_email(" A@B.CO ").value(), "a@b.co");
  // Trimming covers the ideographic space U+3000 as well as the tab, and lower-casing works beyond
  // ASCII.
  EXPECT_EQ(clean_email("\u3000Ä@Ü.DE\t").value(), "ä@ü.de");
  // A second @ is let through: the check looks at the rough shape of an address and not at the
  // full mail grammar.
  EXPECT_EQ(clean_email("a@@b.co").value(), "a@@b.co");
  // 250 letters and the five characters of "@b.co" make 255. The shape is fine, so the length
  // alone gets it refused.
  const std::string too_long = std::string(250, 'a') + "@b.co";
  // The cases cover a domain that starts or ends with a dot or has none, a missing side or @, and
  // white space or control characters inside, U+0085 included.
  for (const std::string& bad :
       {std::string("a@.b"), std::string("a@b"), std::string("ab@"), std::string("@b.co"),
        std::string("ab.co"), std::string("a@b.co."), std::string("a b@c.co"),
        std::string("a\x01@b.co"), std::string("a\u0085x@b.co"), std::string(""), too_long}) {
    auto r = clean_email(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), "邮箱地址写得不对");
  }
}

// White space is dropped in the middle too, the no-break space U+00A0 included, so a code pasted
// in groups works. Hyphens are not dropped, and full-width digits do not count as digits.
TEST(SignInInput, CodeIsSixAsciiDigitsAfterRemovingWhiteSpace) {
  using engine::account::clean_code;
  EXPECT_EQ(clean_code(" 12 34 56 ").value(), "123456");
  EXPECT_EQ(clean_code("\t123\u00A0456\n").value(), "123456");
  for (const char* bad : {"12345", "1234567", "12a456", "１２３４５６", "", "12-34-56"}) {
    auto r = clean_code(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), "验证码是 6 位数字");
  }
}

}  // namespace
