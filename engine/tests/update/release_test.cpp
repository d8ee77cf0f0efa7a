/*
 * Checks how update::parse turns a feed text into an optional release and how update::compare
 * orders version strings. A release comes back when the feed can be read and its version is newer
 * than the running one. Its url is then either the accepted dmg address or the download page, so a
 * bad package never hides an update.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using update::Order;

const update::Sites kSites{"https://site.test", "https://dl.test"};

// Arguments are pasted in unescaped: packages must already be JSON, and version and notes must not
// hold quotes or backslashes.
std::string feed(std::string_view version, std::string packages = "[]",
                 std::string_view notes = "n") {
  return "{\"version\":\"" + std::string(version) + "\",\"notes\":\"" + std::string(notes) +
         "\",\"packages\":" + packages + "}";
}

TEST(Release, NewerThanTheRunningVersion) {
  struct Case {
    const char* version;
    bool newer;
  };
  // The expectations fit a running version of 0.1.0, so a change of kCurrentVersion means going
  // through them again. A suffix does not lower a version: 0.1.0-beta ties with 0.1.0 and is not
  // newer.
  for (const Case& c :
       {Case{"0.1.0", false}, Case{"v0.1.0", false}, Case{" 0.1 ", false},
        Case{"0.1.0-beta", false}, Case{"beta", false}, Case{"", false}, Case{"0.0.9", false},
        Case{"1234567890123456789012345", false}, Case{"0.1.1", true}, Case{"V0.2", true},
        Case{"0.1.0.1", true}, Case{"0.1.1-rc1", true}, Case{"1.2.x", true}}) {
    auto r = update::parse(feed(c.version), update::kCurrentVersion, kSites);
    EXPECT_EQ(r.has_value(), c.newer) << c.version;
  }
}

TEST(Release, ComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    Order order;
  };
  // Parts compare as numbers, so 1.10 is above 1.9. Missing parts and parts without digits count
  // as 0, which makes beta equal to 0. The largest 64-bit value still compares, while one more
  // gives Order::none.
  for (const Case& c : {Case{"1.2.x", "1.2", Order::equal}, Case{"vV1.10", "1.9.9", Order::greater},
                        Case{"beta", "0.0.1", Order::less}, Case{"beta", "0", Order::equal},
                        Case{"1.0.0", "1", Order::equal}, Case{"2", "10", Order::less},
                        Case{"18446744073709551615", "1", Order::greater},
                        Case{"18446744073709551616", "1", Order::none},
                        Case{"1.1234567890123456789012345", "1", Order::none}}) {
    EXPECT_EQ(update::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST(Release, DownloadAddressStaysInTheProductFolder) {
  const std::string page = "https://site.test/download";
  struct Case {
    std::string packages;
    std::string url;
  };
  const std::string good = "https://dl.test/zirozuru/0.2.0/Zirozuru_0.2.0-x.dmg";
  // The address must begin with the download site and product folder, and the rest must be a plain
  // path: dot segments, empty segments, a query, a space or a percent sign send the user to the
  // page. Spaces around format and url are trimmed first.
  for (const Case& c : {
           Case{"[]", page},
           Case{R"([{"format":"zip","url":"https://dl.test/zirozuru/a.zip"}])", page},
           Case{R"([{"format":" dmg ","url":" )" + good + R"( "}])", good},
           Case{R"([{"format":"zip","url":"x"},{"format":"dmg","url":")" + good + R"("}])", good},
           Case{R"([{"format":"dmg","url":"https://dl.test/other/a.dmg"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test.evil/zirozuru/a.dmg"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/../a.dmg"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/./a.dmg"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/a//b.dmg"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/a.dmg?x=1"}])", page},
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/a b.dmg"}])", page},
           // A failing first dmg is not replaced by a later valid one.
           Case{R"([{"format":"dmg","url":"https://dl.test/zirozuru/%2e.dmg"},
                    {"format":"dmg","url":")" +
                    good + R"("}])",
                page},
       }) {
    auto r = update::parse(feed("0.2.0", c.packages), update::kCurrentVersion, kSites);
    ASSERT_TRUE(r) << c.packages;
    EXPECT_EQ(r->url, c.url) << c.packages;
    EXPECT_EQ(r->version, "0.2.0");
  }
}

TEST(Release, NotesAreCutAndUnreadableFeedsGiveNoRelease) {
  // Of the 700 characters of notes, 600 are kept and an ellipsis is added; the version is trimmed
  // too.
  auto r = update::parse(feed(" 0.2 ", "[]", std::string(700, 'n')), "0.1.0", kSites);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "0.2");
  EXPECT_EQ(r->notes, std::string(600, 'n') + "…");

  // Version 9 would be newer than 0.1.0, so it is the repeated key or the numeric type that
  // prevents a release here.
  for (const char* text :
       {"not json", "{\"version\":\"9\",\"version\":\"9\"}", "<html>", "{\"version\":9}"}) {
    EXPECT_FALSE(update::parse(text, "0.1.0", kSites)) << text;
  }
}

}  // namespace
