/*
 * Downloads images from fake local servers and checks what comes back: a media type with base64
 * data, or a text saying why there is no image. The fixture runs each fetch on a small thread pool
 * through one pooled client and folds both outcomes into a string, so tables can compare them.
 * Default limits refuse loopback addresses, so tests that need a server loosen that one rule and
 * keep the others. The last table checks the address rule by itself, without any network.
 */
#include "gateway/images.hpp"

#include "net/pool.hpp"

#include "support/fake_upstream.hpp"
#include "support/run.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gateway::chat::ImageLimits;
using gateway::chat::ImageResult;

// Only the leading signature is real. That is enough because the fetcher looks at the first bytes
// and does not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

std::string base64(std::string_view s) {
  // The length from libsodium includes a terminating NUL, which it writes into the buffer; it is
  // dropped below so that the string holds the text alone.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                    s.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Lets the fetcher reach the fake servers on 127.0.0.1, and nothing else.
bool only_loopback_v4(const asio::ip::address& a) {
  // The version is tested first because to_v4 throws for an IPv6 address.
  return a.is_v4() && a.to_v4() == asio::ip::make_address_v4("127.0.0.1");
}

// The members build on each other from top to bottom: the pool runs on the threads' executor and
// the client comes from the pool. They are destroyed in reverse, so their order must stay.
struct ImagesTest : ::testing::Test {
  ImagesTest() { fake::clear_proxy_environment(); }

  static ImageLimits relaxed() {
    ImageLimits l;
    l.allow = only_loopback_v4;
    return l;
  }

  ImageResult fetch(std::string url, ImageLimits limits) {
    return fake::run(threads,
                     gateway::chat::fetch_image(client, std::move(url), std::move(limits)));
  }

  // A success reads like "(image image/png)"; the brackets keep it apart from the error texts.
  std::string error_of(std::string url, ImageLimits limits) {
    auto r = fetch(std::move(url), std::move(limits));
    return r.ok() ? "(image " + r.image().media_type + ")" : r.error();
  }

  asio::thread_pool threads{2};
  net::ClientPool pool{threads.get_executor()};
  net::ClientHandle client = pool.get("").value();
};

TEST_F(ImagesTest, SizeLimitIsTwelveMebibytes) {
  // The limit is 12 * 1024 * 1024 = 12'582'912 bytes, and the signature counts towards it.
  const std::string exact = kPng + std::string(12'582'912 - kPng.size(), 'a');
  fake::Server up([&](const fake::Seen& s) {
    fake::Reply r;
    r.headers = {{"Content-Type", "image/png"}};
    if (s.target == "/exact") r.body = exact;
    // One byte over the limit, here as a plain body and below in chunks. A chunked reply states no
    // length up front, so the limit has to hold while the body is being read as well.
    if (s.target == "/stated") r.body = exact + "b";
    if (s.target == "/chunked") {
      r.chunked = true;
      r.body = exact + "b";
    }
    return r;
  });
  auto ok = fetch(up.url("/exact"), relaxed());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.url, up.url("/exact"));
  EXPECT_EQ(ok.image().media_type, "image/png");
  // Base64 turns 3 bytes into 4 characters: 12'582'912 / 3 * 4 = 16'777'216. The limit is thus on
  // the bytes downloaded, not on the longer encoded text.
  EXPECT_EQ(ok.image().data.size(), 16'777'216u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 16 MiB.
  EXPECT_TRUE(ok.image().data == base64(exact));
  EXPECT_EQ(error_of(up.url("/stated"), relaxed()), "图片太大");
  EXPECT_EQ(error_of(up.url("/chunked"), relaxed()), "图片太大");
}

TEST_F(ImagesTest, MediaTypeFromTheHeaderElseFromTheBytes) {
  // A header naming an image type wins, after its parameters are cut off and its case is lowered;
  // SVG is accepted this way. Otherwise the first bytes decide, even under a general type such as
  // octet-stream. For WebP both RIFF and the WEBP mark at offset 8 are needed, so the body ending
  // in "WEB" is refused.
  struct Case {
    std::string content_type, body, want;
  } cases[] = {
      {"application/octet-stream", kPng, "(image image/png)"},
      {"", std::string("\xFF\xD8\xFF\xE0", 4), "(image image/jpeg)"},
      {"", "GIF89a...", "(image image/gif)"},
      {"", "RIFF\x01\x02\x03\x04WEBPVP8 ", "(image image/webp)"},
      {"", "RIFF\x01\x02\x03\x04WEB", "链接指向的不是图片"},
      {"Image/SVG+XML ; charset=utf-8", "<svg/>", "(image image/svg+xml)"},
      {"text/html; charset=utf-8", "<!doctype html><html></html>", "链接指向的不是图片"},
      {"text/plain", "", "链接指向的不是图片"},
  };
  std::size_t i = 0;
  fake::Server up([&](const fake::Seen& s) {
    // The path carries the row number: "/3" is answered with cases[3]. The order of the rows
    // therefore matters to the SVG request below as well.
    const auto& c = cases[std::stoul(s.target.substr(1))];
    fake::Reply r;
    // An empty type in the table stands for a reply to which the test adds no Content-Type.
    if (!c.content_type.empty()) r.headers = {{"Content-Type", c.content_type}};
    r.body = c.body;
    return r;
  });
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(up.url("/" + std::to_string(i)), relaxed()), c.want)
        << c.content_type << " " << i;
    ++i;
  }
  // Row 5 is the SVG one; its body must come back encoded but otherwise unchanged.
  auto svg = fetch(up.url("/5"), relaxed());
  EXPECT_EQ(svg.image().data, base64("<svg/>"));
  auto seen = up.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("accept"), "image/*");
}

TEST_F(ImagesTest, FailuresBecomeTexts) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    if (s.target == "/missing") r.status = 404;
    if (s.target == "/silent") r.hold = true;
    if (s.target == "/slow-body") {
      r.headers = {{"Content-Type", "image/png"}};
      r.trickle = true;
    }
    return r;
  });
  EXPECT_EQ(error_of(up.url("/missing"), relaxed()), "HTTP 404");
  auto quick = relaxed();
  // This limit spans the whole download, not just the wait for a reply: /slow-body sends its
  // headers and must still time out while the body trickles in.
  quick.total = 100ms;
  EXPECT_EQ(error_of(up.url("/silent"), quick), "连接或响应超时");
  EXPECT_EQ(error_of(up.url("/slow-body"), quick), "连接或响应超时");
}

TEST_F(ImagesTest, OnlyPublicHttpAddressesAreFetched) {
  // Any request that got through would receive a valid image, so the refusals below can only come
  // from the fetcher itself.
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.body = kPng;
    return r;
  });
  const std::string port = std::to_string(up.port());
  // The rows cover literal private addresses, an IPv4 address wrapped in IPv6, and a host name
  // that has to be resolved before it can be judged. The ftp row points at loopback yet reports
  // the scheme, so the scheme is checked before the address.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", "图片地址指向本机或内网,已拒绝"},
      {"http://10.0.0.1/", "图片地址指向本机或内网,已拒绝"},
      {"https://192.168.1.20/a.png", "图片地址指向本机或内网,已拒绝"},
      {"http://169.254.169.254/latest", "图片地址指向本机或内网,已拒绝"},
      {"http://[::1]:" + port + "/", "图片地址指向本机或内网,已拒绝"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "图片地址指向本机或内网,已拒绝"},
      {"http://localhost:" + port + "/", "图片地址指向本机或内网,已拒绝"},
      {"http://0.0.0.0:" + port + "/", "图片地址指向本机或内网,已拒绝"},
      {"ftp://127.0.0.1/x.png", "只能下载 http 或 https 地址的图片"},
      {"file:///etc/passwd", "只能下载 http 或 https 地址的图片"},
      {"not a url", "图片地址格式不对"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.url, ImageLimits{}), c.want) << c.url;
  // Refusing after the connection would be too late, since the request itself can have effects. No
  // request may have arrived.
  EXPECT_TRUE(up.requests().empty());
}

TEST_F(ImagesTest, EveryRedirectIsCheckedAgain) {
  fake::Server target([](const fake::Seen&) {
    fake::Reply r;
    r.body = kPng;
    return r;
  });
  fake::Server up([&](const fake::Seen& s) {
    fake::Reply r;
    r.status = 302;
    // The first hop is allowed by the loopback rule and the second is not, so checking just the
    // address first asked for would let this one through.
    if (s.target == "/to-private") r.headers = {{"Location", "http://10.0.0.1/x.png"}};
    if (s.target == "/to-public") r.headers = {{"Location", target.url("/img.png")}};
    // Resolved against the current URL, this leads on to /to-public and from there to the other
    // server: two redirects before the image.
    if (s.target == "/relative") r.headers = {{"Location", "/to-public"}};
    // Each hop here is permitted, so nothing but the limit on the number of redirects ends the
    // chain.
    if (s.target == "/loop") r.headers = {{"Location", "/loop"}};
    return r;
  });
  EXPECT_EQ(error_of(up.url("/to-private"), relaxed()), "图片地址指向本机或内网,已拒绝");
  EXPECT_EQ(error_of(up.url("/relative"), relaxed()), "(image image/png)");
  EXPECT_EQ(error_of(up.url("/loop"), relaxed()), "图片链接跳转次数太多");
  // Only the /relative chain ends at this server, hence a single request.
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/img.png");
}

TEST_F(ImagesTest, BatchesAreDeduplicatedAndCapped) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    // kPng has 19 bytes, so /big is 2019 bytes long and the others 29.
    r.body = kPng + std::string(s.target == "/big" ? 2000 : 10, 'x');
    return r;
  });
  auto limits = relaxed();
  limits.max_images = 3;
  limits.concurrency = 1;
  std::vector<std::string> urls{up.url("/d"), up.url("/b"), up.url("/a"), up.url("/b"),
                                up.url("/c")};
  auto results = fake::run(threads, gateway::chat::fetch_images(client, urls, limits));
  // Five URLs with /b twice leave four results, sorted by URL rather than in the order given. With
  // room for three, /d is the one refused although it was listed first, and it costs no request.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].url, up.url("/a"));
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(results[3].url, up.url("/d"));
  EXPECT_EQ(results[3].error(), "这次请求里的图片太多了(最多 3 张)");
  EXPECT_EQ(up.requests().size(), 3u);
  EXPECT_EQ(up.connections(), 1);  // one at a time, over one pooled connection

  auto total = relaxed();
  // The 2019 bytes of /big exceed this total by themselves, while the 29 of /small fit. One
  // refused image does not fail the rest of the batch.
  total.max_total_bytes = 1500;
  auto capped = fake::run(
      threads, gateway::chat::fetch_images(client, {up.url("/big"), up.url("/small")}, total));
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(capped[0].error(), "这次请求里的图片加起来太大了");
  EXPECT_TRUE(capped[1].ok());
}

TEST(PublicAddress, Table) {
  struct Case {
    const char* address;
    bool global;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.0.1", false},
      {"169.254.1.1", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"198.18.0.1", false},
      {"203.0.113.5", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"2002:0a00:0001::1", false},
      {"2002:0808:0808::1", true},
  };
  // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
  // passing as not public.
  for (const auto& c : cases)
    EXPECT_EQ(gateway::chat::is_public_address(asio::ip::make_address(c.address)), c.global)
        << c.address;
}

}  // namespace
