/*
 * Parses JSON texts with Feed::from_json and checks the fields that come out or the refusal. The
 * accepted texts are objects or positional arrays, at both the feed and the package level, with
 * absent members left at their defaults. The refused ones also show that the message names the
 * struct that could not be read.
 */
#include "update/feed.hpp"

#include <gtest/gtest.h>

namespace {

using update::Feed;
using update::Package;

TEST(Feed, ReadsWhatIsGivenAndDefaultsTheRest) {
  auto f = Feed::from_json(R"({"version":"1.2.0"})");
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(f->version, "1.2.0");
  EXPECT_EQ(f->notes, "");
  EXPECT_TRUE(f->packages.empty());

  // The unknown member channel is skipped, not refused. The packages mix both forms, and the empty
  // array gives a default Package.
  auto full = Feed::from_json(R"( {"version":" 2.0 ","notes":"修复","channel":"beta",
      "packages":[{"format":"zip","url":"u1"},["dmg","u2"],["u3","dmg"],[]]} )");
  ASSERT_TRUE(full.ok()) << full.message();
  ASSERT_EQ(full->packages.size(), 4u);
  EXPECT_EQ(full->packages[0], (Package{"zip", "u1"}));
  EXPECT_EQ(full->packages[1], (Package{"dmg", "u2"})) << "array form: format first";
  // Position alone decides, so the text "u3" becomes the format even though "dmg" follows it.
  EXPECT_EQ(full->packages[2], (Package{"u3", "dmg"}));
  EXPECT_EQ(full->packages[3], Package{});

  auto arr = Feed::from_json(R"(["3.0","n",[["dmg","x"]]])");
  ASSERT_TRUE(arr.ok()) << arr.message();
  EXPECT_EQ(arr->version, "3.0");
  EXPECT_EQ(arr->packages.at(0).url, "x");
}

TEST(Feed, RefusesWrongTypes) {
  // Null is not the same as absent and is refused, as are arrays with too many items, a repeated
  // key and text after the first value.
  for (std::string_view text : {
           R"({"version":"1.2.0","notes":null})",
           R"({"version":null})",
           R"({"version":1})",
           R"({"packages":{}})",
           R"({"packages":[{"url":null}]})",
           R"({"packages":[["dmg","u","x"]]})",
           R"(["1","n",[],4])",
           R"({"version":"1","version":"2"})",
           R"({} [])",
           "not json",
       }) {
    EXPECT_FALSE(Feed::from_json(text).ok()) << text;
  }
  auto err = Feed::from_json(R"({"packages":[7]})");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("struct Package"), std::string::npos) << err.message();
  err = Feed::from_json("true");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("struct Feed"), std::string::npos) << err.message();
}

}  // namespace
