/*
 * Pins the JSON form of a share's settings: from_json fills a ShareConfig, to_compact writes it
 * back in a fixed key order, and field_index gives a key's place in that order. Reading is strict
 * about types, ranges and repeated keys, but lenient about absent and unknown ones.
 */
#include "share/share_config.hpp"

#include <gtest/gtest.h>

namespace {

using share::bundle::ShareConfig;

// Compared byte for byte, so a new field, a changed default or another key order shows up here.
constexpr std::string_view kDefaultText =
    R"({"code":"","name":"","note":"","all":true,"providers":[],"include":"","exclude":"",)"
    R"("quota":0,"monthly":true,"day":1,"tz":0,"max_devices":2,"expires_at":0,"message":"",)"
    R"("created_at":0,"bundle_fp":""})";

TEST(ShareConfig, EmptyObjectReadsAsDefaultsAndWritesAllSixteenKeys) {
  auto c = ShareConfig::from_json("{}");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(*c, ShareConfig{});
  EXPECT_TRUE(c->all);
  EXPECT_TRUE(c->monthly);
  EXPECT_EQ(c->day, 1);
  EXPECT_EQ(c->max_devices, 2u);
  EXPECT_EQ(c->to_compact(), kDefaultText);
}

// Values that look untidy must survive the round trip as they are: repeated and unsorted
// providers, day 0, no devices, a negative expiry.
TEST(ShareConfig, KeepsValuesWithoutCleaning) {
  ShareConfig c;
  c.code = "ABCDE-FGHIJ-KLMNP-QRSTU-VWXYZ";
  c.name = "家人";
  c.all = false;
  c.providers = {"b", "a", "a"};
  c.include = "^gpt";
  c.quota = 2'000'000'000'000'000;
  c.monthly = false;
  c.day = 0;
  c.tz = -840;
  c.max_devices = 0;
  c.expires_at = -5;
  c.created_at = 1700000000;
  c.bundle_fp = "ff";
  auto back = ShareConfig::from_json(c.to_compact());
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, c);

  // An empty list beside a false "all" is written out, so it can't be read back as the default of
  // true.
  ShareConfig none;
  none.all = false;
  auto text = none.to_compact();
  EXPECT_NE(text.find(R"("all":false,"providers":[])"), std::string::npos);
  EXPECT_EQ(ShareConfig::from_json(text)->to_compact(), text);
}

TEST(ShareConfig, ReadsOnlyAnObjectByExactKeys) {
  // Keys match by case: "Name" is skipped like the unknown "zzz" and does not clash with "name".
  auto c = ShareConfig::from_json(R"({"Name":"x","name":"y","zzz":[1],"day":28})");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->name, "y");
  EXPECT_EQ(c->day, 28);

  // The values in field order are no form the settings are stored in.
  auto arr = ShareConfig::from_json(R"(["c","n","note",false,["p"]])");
  ASSERT_FALSE(arr.ok());
  EXPECT_NE(arr.message().find("struct ShareConfig"), std::string::npos) << arr.message();

  // 256 and -1 lie just outside eight unsigned bits, and 2147483648 is one above the largest
  // 32-bit signed value.
  for (std::string_view bad :
       {R"({"day":256})", R"({"day":-1})", R"({"tz":2147483648})", R"({"providers":null})",
        R"({"all":1})", R"({"name":"a","name":"b"})", R"({}{})"}) {
    EXPECT_FALSE(ShareConfig::from_json(bad).ok()) << bad;
  }
  auto err = ShareConfig::from_json("[]x");
  EXPECT_FALSE(err.ok());
  err = ShareConfig::from_json("1");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("struct ShareConfig"), std::string::npos) << err.message();
}

TEST(ShareConfig, FieldIndexFollowsWrittenOrder) {
  EXPECT_EQ(ShareConfig::field_index("code"), 0u);
  EXPECT_EQ(ShareConfig::field_index("providers"), 4u);
  EXPECT_EQ(ShareConfig::field_index("max_devices"), 11u);
  EXPECT_EQ(ShareConfig::field_index("bundle_fp"), 15u);
  // This key has an index although the default text does not write it; 17 stands for an unknown
  // key.
  EXPECT_EQ(ShareConfig::field_index("bundle_providers"), 16u);
  EXPECT_EQ(ShareConfig::field_index("Code"), 17u);
  EXPECT_EQ(ShareConfig::field_index(""), 17u);
}

}  // namespace
