/*
 * Pins the exact texts that net::describe gives for an error and util::scrub_secrets for a string,
 * so a change of wording or of a length threshold fails here.
 */
#include "net/describe.hpp"
#include "util/scrub.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Describe, KindsComeInOrderAndOtherTextsHideTheUrlAndSecrets) {
  using K = net::ErrorKind;
  const std::string url = "https://api.example.com/v1/chat?key=abc";
  EXPECT_EQ(net::describe({K::timeout, 28, "Connection timed out after 10001 ms", url}),
            "连接或响应超时");
  // The detail text "x" does not show: a deadline reads exactly like a timeout.
  EXPECT_EQ(net::describe({K::deadline, 0, "x", url}), "连接或响应超时");
  EXPECT_EQ(net::describe({K::connect, 7, "Failed to connect", url}),
            "连接失败(网络不通、地址不对或被拒绝)");
  EXPECT_EQ(net::describe({K::decode, 61, "Unrecognized content encoding", url}),
            "响应内容解码失败");
  // The url occurs twice in the text, and both occurrences must be replaced.
  EXPECT_EQ(net::describe({K::other, 3, "Failure for " + url + " and again " + url, url}),
            "Failure for (地址已隐藏) and again (地址已隐藏)");
  EXPECT_EQ(net::describe({K::other, 3, "sent Bearer abcdefgh12", url}), "sent Bearer …");
  // With an empty url there is nothing to hide, and the text must come back unchanged.
  EXPECT_EQ(net::describe({K::other, 0, "plain words", {}}), "plain words");
}

TEST(ScrubSecrets, MarkersStayAndSecretsGo) {
  // Eight characters after "Bearer " or "key=" are hidden, seven stay. Long "sk-" values keep nine
  // characters in all, prefix included: "sk-proj-abcdefghi" gives "sk-proj-a…", while the shorter
  // "sk-abcdefgh" keeps only "sk-".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Authorization: Bearer abcdefgh", "Authorization: Bearer …"},
      {"Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"},
      {"bearer \t ABCDEFGH.x-y_z and more", "bearer \t … and more"},
      {"KEY=abcdefgh", "KEY=…"},
      {"key=abcdefg", "key=abcdefg"},
      {"sk-proj-abcdefghi", "sk-proj-a…"},
      {"sk-abcdefgh", "sk-…"},
      {"SK-abcdefghijklmnop", "SK-abcdef…"},
      {"qv-" + std::string(40, 'a'), "qv-…"},
      {"two: key=11111111 bearer 22222222", "two: key=… bearer …"},
      {"nothing secret here", "nothing secret here"},
      {"", ""},
  };
  // The input is streamed because all cases share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(util::scrub_secrets(c.in), c.want) << c.in;
}

}  // namespace
