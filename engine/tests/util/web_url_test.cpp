/*
 * Pins down how parse_web_url reads an address: which text it accepts and what href() then prints,
 * which text gives no value, and what the separate members hold. Special schemes such as http get
 * browser-style rewriting of host, port and path, while others such as socks5h keep theirs mostly
 * as written.
 */
#include "util/web_url.hpp"

#include <gtest/gtest.h>

namespace {

using util::parse_web_url;

TEST(WebUrl, NormalisesLikeABrowser) {
  struct Case {
    std::string_view in;
    std::string_view href;
  };
  // A port equal to the scheme's default is dropped by number, so 0080 goes as 80 does. In 0x7f.1
  // the last part fills the remaining three bytes: 127, then 0.0.1. Backslashes turn into slashes
  // only before the query. For socks5h the scheme is lowered, but HOST keeps its case and no slash
  // is added.
  const Case cases[] = {
      {"HTTPS://Example.COM:443/v1", "https://example.com/v1"},
      {"http://h:80", "http://h/"},
      {"http://h:0080/x", "http://h/x"},
      {"http://h:8080", "http://h:8080/"},
      {"http://h:", "http://h/"},
      {"http://h:65535/", "http://h:65535/"},
      {"ftp://h", "ftp://h/"},
      {"wss://h:443", "wss://h/"},
      {" \thttp://h/a\nb \r\n", "http://h/ab"},
      {"http:\\\\h\\a\\b?x\\y#z\\", "http://h/a/b?x\\y#z\\"},
      {"http:h.com", "http://h.com/"},
      {"https:////h.com/v1", "https://h.com/v1"},
      {"http://例子.com/", "http://xn--fsqu00a.com/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://%65xample.com", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.0.1:8080", "http://192.168.0.1:8080/"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://user:pw@h/", "http://user:pw@h/"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/a/../b/./c", "http://h/b/c"},
      {"http://h/ü", "http://h/%C3%BC"},
      {"SOCKS5H://HOST:1080", "socks5h://HOST:1080"},
      {"socks5://", "socks5://"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"mailto:x@y", "mailto:x@y"},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.in);
    // An assertion, since the next line dereferences the result; the first refused input ends the
    // test.
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->href(), c.href) << c.in;
  }
}

TEST(WebUrl, RefusesWhatBrowsersRefuse) {
  // Several sit just past a limit: port 65536 exceeds 16 bits, 0x100000000 is 2^32 and exceeds an
  // IPv4 address, and 256 exceeds a byte. %2F decodes to a slash, which a host cannot hold.
  for (std::string_view bad : {
           "",
           "h.com",
           "//h.com",
           "/v1",
           "1http://h",
           "http://",
           "https:///",
           "http://h:65536",
           "http://h:99999999999",
           "http://h:8o",
           "http://user@",
           "http://user@/x",
           "http://a b/",
           "http://h%2Fx",
           "http://h%zz",
           "http://a<b",
           "http://1.2.3.256",
           "http://1.2.3.4.5",
           "http://0x100000000",
           "http://[::1",
           "http://[zz]/",
           "socks5://:1080",
           "socks5://a b",
       }) {
    EXPECT_FALSE(parse_web_url(bad).has_value()) << bad;
  }
}

TEST(WebUrl, ExposesItsParts) {
  auto u = parse_web_url("https://H/v1#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->special());
  EXPECT_EQ(u->host, "h");
  EXPECT_FALSE(u->port);
  EXPECT_FALSE(u->query);
  // A bare "#" gives a present but empty fragment, distinct from none; the bare "?" below does the
  // same for the query.
  ASSERT_TRUE(u->fragment);
  EXPECT_EQ(*u->fragment, "");

  u = parse_web_url("https://h/v1?");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->query);
  EXPECT_EQ(*u->query, "");
  EXPECT_FALSE(u->fragment);

  u = parse_web_url("SOCKS5H://HOST:1080");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->special());
  EXPECT_EQ(u->scheme, "socks5h");
  EXPECT_EQ(u->port, 1080);
  EXPECT_EQ(u->path, "");
}

}  // namespace
