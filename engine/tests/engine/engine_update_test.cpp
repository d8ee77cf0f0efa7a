/*
 * Drives the engine's update check against a scripted local site and checks what the caller gets,
 * what the engine remembers and what it announces. Each test starts an engine with the gateway
 * off, queues a reply with site.reply, runs check_update to its outcome, then compares that with
 * latest_release. An outcome has two layers: whether the check succeeded, and whether it found a
 * release. The stored release outlives a failed check, but a successful check that finds nothing
 * clears it.
 */
#include "net_support.hpp"

namespace engine_test {
namespace {

struct UpdateTest : EngineFixture {
  Scripted site;

  engine::Engine& start_engine() {
    write_config(dir.path(), config_with(false));
    auto o = options();
    o.site_base = site.base();
    // The same host as the package address that feed() writes.
    o.download_base = "https://dl.example";
    auto& e = start(std::move(o));
    // The gateway task announces itself once; later messages are the check's.
    EXPECT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
    return e;
  }

  // Doubled braces are fmt's escape for literal ones. The arguments are pasted in without JSON
  // escaping, so a quote or backslash in the notes would break the feed.
  static std::string feed(std::string_view version, std::string_view notes = "修复") {
    return fmt::format(R"({{"version":"{}","notes":"{}","packages":[{{"format":"dmg",)"
                       R"("url":"https://dl.example/zirozuru/Zirozuru-{}.dmg"}}]}})",
                       version, notes, version);
  }
};

TEST_F(UpdateTest, ANewerReleaseIsDeliveredStoredAndAnnouncedOnce) {
  auto& e = start_engine();
  EXPECT_FALSE(e.latest_release());
  site.reply(json_reply(200, feed("0.2.0", std::string(700, 'n'))));
  auto rx = e.changes();

  auto got = outcome(e.check_update());
  ASSERT_TRUE(got) << got.message();
  ASSERT_TRUE(*got);
  // Notes are cut at 600 characters and an ellipsis is added: 700 go in, 600 and the mark come
  // out.
  const update::Release want{"0.2.0", std::string(600, 'n') + "…",
                             "https://dl.example/zirozuru/Zirozuru-0.2.0.dmg"};
  EXPECT_EQ(**got, want);
  EXPECT_EQ(e.latest_release(), want);
  // The receiver was taken after start, so it counts the check's single message and none from
  // starting up.
  EXPECT_EQ(rx->sent(), 1u);

  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/releases/zirozuru-macos.json");
  EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
}

TEST_F(UpdateTest, NotFoundClearsTheReleaseAndAServerErrorKeepsIt) {
  auto& e = start_engine();
  site.reply(json_reply(200, feed("0.3")));
  ASSERT_TRUE(outcome(e.check_update()));
  ASSERT_TRUE(e.latest_release());

  site.reply(json_reply(500, "{}"));
  auto failed = outcome(e.check_update());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "官网返回了 HTTP 500");
  EXPECT_TRUE(e.latest_release()) << "a failed check keeps what the last one found";

  site.reply(json_reply(404, "{}"));
  auto gone = outcome(e.check_update());
  ASSERT_TRUE(gone) << gone.message();
  // A 404 is a successful check without a release, unlike the 500 above, which is an error.
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(e.latest_release());
}

TEST_F(UpdateTest, CurrentOrUnreadableFeedsGiveNoReleaseAndOversizedOnesFail) {
  auto& e = start_engine();
  struct Case {
    std::string body;
    std::optional<std::string> error;
  };
  // Trailing spaces bring the feed to exactly 262144 bytes; the last case adds one more and
  // crosses the limit.
  const std::string padded = feed("9.0") + std::string(256 * 1024 - feed("9.0").size(), ' ');
  for (const Case& c : {Case{feed("0.1.0"), std::nullopt}, Case{"<html>oops</html>", std::nullopt},
                        Case{"{\"version\":\"9\",\"version\":\"9\"}", std::nullopt},
                        Case{"\xff\xfe{}", std::nullopt},
                        Case{padded + " ", std::string("官网返回的内容不像版本信息")}}) {
    // Every case first stores release 0.5, so that the second check shows whether it was cleared
    // or kept.
    site.reply(json_reply(200, feed("0.5")));
    ASSERT_TRUE(outcome(e.check_update()));
    ASSERT_TRUE(e.latest_release());
    site.reply(json_reply(200, c.body));
    auto got = outcome(e.check_update());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.message(), *c.error);
      EXPECT_TRUE(e.latest_release());
    } else {
      ASSERT_TRUE(got) << got.message();
      EXPECT_FALSE(*got) << c.body.substr(0, 40);
      EXPECT_FALSE(e.latest_release());
    }
  }
  // A feed of exactly the limit is still read.
  site.reply(json_reply(200, padded));
  auto at_limit = outcome(e.check_update());
  ASSERT_TRUE(at_limit) << at_limit.message();
  ASSERT_TRUE(*at_limit);
  EXPECT_EQ((*at_limit)->version, "9.0");
}

TEST_F(UpdateTest, AnUnreachableSiteSaysSo) {
  write_config(dir.path(), config_with(false));
  auto o = options();
  // Nothing is expected to listen on a port just found free, so the connection fails.
  o.site_base = "http://127.0.0.1:" + std::to_string(free_port());
  auto& e = start(std::move(o));
  auto got = outcome(e.check_update());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.message().starts_with("连不上官网:")) << got.message();
}

}  // namespace
}  // namespace engine_test
