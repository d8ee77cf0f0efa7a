// The direct HTTP/1.1 path of a client run by one thread: pooling, retry of a stale connection,
// content decoding and which requests it leaves to the library.
#include "net/client.hpp"
#include "net/describe.hpp"
#include "net/h1.hpp"
#include "net/h1_lines.hpp"
#include "net/pool.hpp"
#include "net/read.hpp"

#include "readers.hpp"
#include "support/fake_upstream.hpp"
#include "support/run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

std::string raw_deflate(std::string_view plain) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream ds;
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out(plain.size() + 1024, '\0');
  zlib::z_params zs;
  zs.next_in = plain.data();
  zs.avail_in = plain.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  ds.write(zs, zlib::Flush::finish, ec);
  out.resize(out.size() - zs.avail_out);
  return out;
}

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string gzip(std::string_view plain) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += raw_deflate(plain);
  boost::crc_32_type crc;
  crc.process_bytes(plain.data(), plain.size());
  put_le32(out, crc.checksum());
  put_le32(out, static_cast<std::uint32_t>(plain.size()));
  return out;
}

std::string zlib_wrapped(std::string_view plain) {
  std::string out("\x78\x9c", 2);
  out += raw_deflate(plain);
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : plain) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((adler >> (8 * i)) & 0xff));
  return out;
}

// A server that answers from a script, byte for byte: misbehaviour a proper server never shows.
// The script gets the number of the connection (from 0) and of the request on it (from 0) and
// gives the bytes to send; `close` ends the connection after them.
struct Act {
  std::string bytes;
  bool close = false;
};
class Raw {
 public:
  using Script = std::function<Act(int connection, int request)>;
  explicit Raw(Script script) : script_(std::move(script)) {
    net_.start([this](tcp::socket s) { return session(std::move(s), connections_++); });
  }
  ~Raw() { net_.stop(); }
  std::uint16_t port() const { return net_.port(); }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(net_.port()) + std::string(path);
  }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // Every request head received so far, byte for byte.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Connections this server has closed after an act.
  int closed() const { return closed_.load(); }

 private:
  asio::awaitable<void> session(tcp::socket s, int connection) {
    std::string buf;
    for (int n = 0;; ++n) {
      auto [ec, len] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::size_t body = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos)
        body = std::stoul(head.substr(at + 16));
      if (buf.size() < body) {
        std::size_t have = buf.size();
        buf.resize(body);
        auto [ec2, m] = co_await asio::async_read(s, asio::buffer(buf.data() + have, body - have),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)m;
        if (ec2) co_return;
      }
      buf.erase(0, body);
      ++requests_;
      Act act = script_(connection, n);
      if (!act.bytes.empty()) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(act.bytes),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)w;
        if (wec) co_return;
      }
      if (act.close) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
        ++closed_;
        co_return;
      }
    }
  }

  Script script_;
  fake::Listener net_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// Waits for what the server's own thread makes true, failing after a generous bound.
template <class Pred>
bool wait_for(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct DirectTest : ::testing::Test {
  DirectTest() { fake::clear_proxy_environment(); }
  ~DirectTest() override { fake::clear_proxy_environment(); }

  static net::ClientOptions one_thread() {
    net::ClientOptions o;
    o.one_thread = true;
    return o;
  }

  using Done = net_test::Done;
  Done exchange(net::Request req) {
    return fake::run(threads, net_test::exchange(client, std::move(req)));
  }
  Done get(std::string url) {
    net::Request req;
    req.url = std::move(url);
    return exchange(std::move(req));
  }
  std::size_t idle() {
    return fake::run(threads, [](net::ClientHandle c) -> asio::awaitable<std::size_t> {
      co_return c->idle_connections();
    }(client));
  }

  asio::thread_pool threads{1};
  net::ClientPool pool{threads.get_executor(), one_thread()};
  // The client of the pool's own thread, as a request running there gets it.
  net::ClientHandle client = pool.get("", threads.get_executor()).value();
};

TEST_F(DirectTest, KeepsOneConnectionForSequentialRequestsAndClosesItWhenTheServerSaysSo) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    r.body = s.target;
    if (s.target == "/last") r.close_after = true;
    return r;
  });
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(get(up.url("/r" + std::to_string(i))).body, "/r" + std::to_string(i));
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(idle(), 1u);
  // Chunked bodies end their message as well as sized ones do.
  fake::Server chunked([](const fake::Seen&) {
    fake::Reply r;
    r.pieces = {{0ms, "a"}, {1ms, "b"}};
    return r;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(chunked.url()).body, "ab");
  EXPECT_EQ(chunked.connections(), 1);
  // "Connection: close" is honoured: the next request dials again.
  EXPECT_EQ(get(up.url("/last")).body, "/last");
  EXPECT_EQ(get(up.url("/after")).body, "/after");
  EXPECT_EQ(up.connections(), 2);
  auto seen = up.requests();
  EXPECT_EQ(seen.back().header("host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(seen.back().header("accept-encoding"), "gzip, deflate");
}

TEST_F(DirectTest, TheHeadCarriesTheCallersFieldsAndTheDefaultsTheyLeaveOpen) {
  Raw up([](int, int) { return Act{ok("")}; });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(up.port()) + "\r\n";
  const std::string agent = "User-Agent: " + net::ClientOptions{}.user_agent + "\r\n";
  const std::string defaults = host + agent + "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\n";
  const std::string_view with_nul("a\0b", 3);
  const std::vector<common::Field> lent{
      {"x-lent", "2"}, {"ACCEPT-encoding", "br"}, {"x-bad", with_nul}};
  struct Case {
    const char* what;
    std::string method;
    net::Headers headers;
    bool with_lent;
    std::string body;
    std::string head;  // after the request line
  } cases[] = {
      {"no fields", "GET", {}, false, "", defaults + "\r\n"},
      {"a POST always says its length",
       "POST",
       {},
       false,
       "",
       defaults + "Content-Length: 0\r\n\r\n"},
      {"the caller's own replace the defaults, in any case",
       "POST",
       {{"HOST", "example.test"}, {"user-AGENT", "tool/1"}, {"Accept", "application/json"}},
       false,
       "{}",
       "Accept-Encoding: gzip, deflate\r\nHOST: example.test\r\nuser-AGENT: tool/1\r\n"
       "Accept: application/json\r\nContent-Length: 2\r\n\r\n"},
      {"framing, the connection and Expect are never the caller's",
       "POST",
       {{"Content-Length", "99"},
        {"transfer-encoding", "chunked"},
        {"Connection", "close"},
        {"expect", "100-continue"},
        {"x-kept", "1"}},
       false,
       "abc",
       defaults + "x-kept: 1\r\nContent-Length: 3\r\n\r\n"},
      {"fields that would break the head are left out; an empty value keeps its name",
       "GET",
       {{"x-split", "a\r\nx-injected: 1"},
        {"x-lf\n", "1"},
        {"", "nameless"},
        {"x-nul", std::string("0123456789\0", 11)},
        {"x-cr-at-the-end\r", "1"},
        {"x-empty", ""}},
       false,
       "",
       defaults + "x-empty:\r\n\r\n"},
      {"lent fields follow the list and count as the caller's",
       "GET",
       {{"x-first", "1"}},
       true,
       "",
       host + agent + "Accept: */*\r\nx-first: 1\r\nx-lent: 2\r\nACCEPT-encoding: br\r\n\r\n"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::Request req;
    req.method = c.method;
    req.url = up.url("/p?q=1");
    req.headers = c.headers;
    if (c.with_lent) req.fields = lent;
    req.body = c.body;
    const auto d = exchange(std::move(req));
    EXPECT_FALSE(d.error) << d.error->text;
    const auto heads = up.heads();
    ASSERT_EQ(heads.size(), ++sent);
    EXPECT_EQ(heads.back(), c.method + " /p?q=1 HTTP/1.1\r\n" + c.head);
  }
}

TEST_F(DirectTest, ARequestGoesOutOnceWhenItsKeptConnectionDiesAfterTakingIt) {
  // The first connection answers once, then takes the next request and drops unanswered, as a
  // server does that acted on the request and failed before answering. Whichever path carries
  // it, the request is not sent again: the server may have stored or billed it already.
  net::ClientPool library{threads.get_executor()};
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct path" : "library path");
    net::ClientHandle c = direct ? client : library.get("").value();
    Raw up([](int connection, int request) {
      if (connection == 0 && request == 1) return Act{"", true};
      return Act{ok("fine")};
    });
    net::Request first;
    first.url = up.url();
    EXPECT_EQ(fake::run(threads, net_test::exchange(c, first)).body, "fine");
    net::Request post;
    post.method = "POST";
    post.url = up.url("/once");
    post.body = R"({"charge":1})";
    auto d = fake::run(threads, net_test::exchange(c, post));
    ASSERT_TRUE(d.error) << d.body;
    EXPECT_EQ(up.requests(), 2) << d.error->text;
    // The library may dial again before it finds the body cannot go a second time.
    if (direct) {
      EXPECT_EQ(up.connections(), 1);
    }
  }
}

TEST_F(DirectTest, NeverResendsOnceTheAnswerBegan) {
  struct Case {
    const char* name;
    std::string second;  // what the reused connection sends for the second request before closing
  };
  for (const Case& c :
       {Case{"part of the head", "HTTP/1.1 200 OK\r\nContent-"},
        Case{"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}) {
    SCOPED_TRACE(c.name);
    Raw up([&](int connection, int request) {
      if (connection == 0 && request == 1) return Act{c.second, true};
      return Act{ok("fine")};
    });
    EXPECT_EQ(get(up.url()).body, "fine");
    auto d = get(up.url());
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, net::ErrorKind::other);
    EXPECT_EQ(up.connections(), 1);
    EXPECT_EQ(up.requests(), 2);
  }
  // A fresh connection that fails is not tried again either.
  Raw empty([](int, int) { return Act{"", true}; });
  auto d = get(empty.url());
  ASSERT_TRUE(d.error);
  EXPECT_EQ(empty.connections(), 1);
}

// A user reads what happened to the connection, the same whichever path carried the request,
// never the library's insides ("seek callback returned error 2").
TEST_F(DirectTest, WireFailuresSayWhatHappenedAlikeOnBothPaths) {
  net::ClientPool library{threads.get_executor()};
  struct Case {
    const char* name;
    bool kept;          // the failing request goes on a connection that already served one
    std::string bytes;  // sent before the close
    std::string said;
  };
  const Case cases[] = {
      {"a fresh connection closed after taking the request", false, "", "连接在收到回答之前被关闭"},
      {"a kept connection closed after taking the request", true, "", "连接在收到回答之前被关闭"},
      {"part of the body", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "回答还没收完连接就断了"},
      {"a broken chunk", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "对方的回答不是合法的 HTTP"},
  };
  for (const auto& c : cases) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", direct path" : ", library path"));
      net::ClientHandle h =
          direct ? pool.get("", threads.get_executor()).value() : library.get("").value();
      Raw up([&](int, int request) {
        if (c.kept && request == 0) return Act{ok("fine")};
        return Act{c.bytes, true};
      });
      if (c.kept) {
        net::Request first;
        first.url = up.url();
        ASSERT_EQ(fake::run(threads, net_test::exchange(h, first)).body, "fine");
      }
      net::Request post;
      post.method = "POST";
      post.url = up.url("/once");
      post.body = R"({"charge":1})";
      auto d = fake::run(threads, net_test::exchange(h, post));
      ASSERT_TRUE(d.error) << d.body;
      EXPECT_EQ(net::describe(*d.error), c.said) << d.error->text;
    }
  }
}

// An answer holding a line that never ends, or one longer than any answer needs, fails as not
// HTTP and its connection goes, on both paths. The server sends a fixed megabyte of such a line
// and then waits: a reader that held the line whole would wait with it until the deadline. Lines
// within their bound read as usual.
TEST_F(DirectTest, AnswerLinesPastTheirBoundFailTheAnswerOnBothPaths) {
  net::ClientPool library{threads.get_executor()};
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(1024 * 1024, 'a');
  const std::string long_line(9000, 'a');
  std::string short_fields;
  while (short_fields.size() < 1100 * 1024) short_fields += "X-Field: 0123456789abcdef\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    // The library skips a chunk's extensions as they come and keeps none of them: an endless one
    // costs it only the time the caller allows, which the gateway's deadlines bound.
    bool library_keeps_it = true;
  };
  const Case cases[] = {
      {"chunk size extensions without end", chunked + "1;" + endless, false},
      {"a chunk size of endless digits", chunked + "1" + std::string(endless.size(), '0')},
      {"long extensions, sent whole", chunked + "5;" + long_line + "\r\nhello\r\n0\r\n\r\n", false},
      {"a trailer field without end", chunked + "5\r\nhello\r\n0\r\nX-Trailer: " + endless},
      {"a long trailer field, sent whole",
       chunked + "5\r\nhello\r\n0\r\nX-Trailer: " + long_line + "\r\n\r\n"},
      {"a trailer of endless short fields", chunked + "5\r\nhello\r\n0\r\n" + short_fields},
      {"a header field without end", "HTTP/1.1 200 OK\r\nX-Long: " + endless},
      {"a long header field, sent whole",
       "HTTP/1.1 200 OK\r\nX-Long: " + long_line + "\r\nContent-Length: 2\r\n\r\nok"},
      {"a head of endless short fields", "HTTP/1.1 200 OK\r\n" + short_fields},
  };
  for (const auto& c : cases) {
    for (bool direct : {true, false}) {
      if (!direct && !c.library_keeps_it) continue;
      SCOPED_TRACE(c.name + (direct ? ", direct path" : ", library path"));
      net::ClientHandle h =
          direct ? pool.get("", threads.get_executor()).value() : library.get("").value();
      Raw up([&](int, int) { return Act{c.bytes, false}; });
      net::Request req;
      req.url = up.url();
      req.total_timeout = 30s;
      auto d = fake::run(threads, net_test::exchange(h, req));
      ASSERT_TRUE(d.error) << d.body;
      EXPECT_EQ(net::describe(*d.error), "对方的回答不是合法的 HTTP") << d.error->text;
      if (direct) {
        EXPECT_EQ(idle(), 0u);
      }
    }
  }

  const std::string within(4000, 'e');
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct path" : "library path");
    net::ClientHandle h =
        direct ? pool.get("", threads.get_executor()).value() : library.get("").value();
    Raw up([&](int, int) {
      return Act{"HTTP/1.1 200 OK\r\nX-Within: " + within +
                 "\r\nTransfer-Encoding: chunked\r\n\r\n5;" + within +
                 "\r\nhello\r\n0\r\nX-Trailer: " + within.substr(0, 2000) + "\r\n\r\n"};
    });
    net::Request req;
    req.url = up.url();
    auto d = fake::run(threads, net_test::exchange(h, req));
    EXPECT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.body, "hello");
    EXPECT_EQ(net::find_header(d.headers, "x-within"), within);
  }
}

// The library keeps a trailer field only up to a length of its own, below the bound of the head's
// lines: the direct path takes exactly what it takes, counted as it counts them (every byte of the
// line up to its end, blanks too), so that a provider's answer reads alike on both paths.
TEST_F(DirectTest, TrailerFieldsAtTheLibrarysBoundReadAlikeOnBothPaths) {
  net::ClientPool library{threads.get_executor()};
  const std::size_t bound = net::h1::kMaxTrailerLineBytes;
  // A trailer field of `length` bytes, the line end aside.
  const auto field = [](std::string_view name, std::string_view gap, std::size_t length,
                        std::string_view tail = "") {
    const std::size_t fixed = name.size() + 1 + gap.size() + tail.size();
    return std::string(name) + ":" + std::string(gap) + std::string(length - fixed, 'v') +
           std::string(tail);
  };
  struct Case {
    std::string name;
    std::string trailer;  // its lines, each with its line end
    bool taken;
  };
  const Case cases[] = {
      {"one field at the bound", field("X-Trailer", " ", bound) + "\r\n", true},
      {"one field a byte over", field("X-Trailer", " ", bound + 1) + "\r\n", false},
      {"a field of 8,000 bytes", field("X-Trailer", " ", 8000) + "\r\n", false},
      {"no blank after the colon, at the bound", field("X-Trailer", "", bound) + "\r\n", true},
      {"blanks around the value count: over", field("X-Trailer", "    ", bound + 1, "   ") + "\r\n",
       false},
      {"blanks around the value count: at the bound",
       field("X-Trailer", "    ", bound, "   ") + "\r\n", true},
      {"the second of two fields over",
       "X-First: 1\r\n" + field("X-Second", " ", bound + 1) + "\r\n", false},
      {"many fields at the bound",
       [&] {
         std::string t;
         for (int i = 0; i < 20; ++i) t += field("X-" + std::to_string(i), " ", bound) + "\r\n";
         return t;
       }(),
       true},
  };
  for (const auto& c : cases) {
    Raw up([&](int, int) {
      return Act{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                 c.trailer + "\r\n"};
    });
    for (bool direct : {true, false}) {
      SCOPED_TRACE(c.name + (direct ? ", direct path" : ", library path"));
      net::ClientHandle h =
          direct ? pool.get("", threads.get_executor()).value() : library.get("").value();
      net::Request req;
      req.url = up.url();
      auto d = fake::run(threads, net_test::exchange(h, req));
      if (c.taken) {
        EXPECT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.body, "hello");
      } else {
        ASSERT_TRUE(d.error) << d.body;
        EXPECT_EQ(net::describe(*d.error), "对方的回答不是合法的 HTTP") << d.error->text;
      }
    }
  }
}

TEST(TrailerFits, EachLineUpToItsEndWithinTheBound) {
  const std::size_t bound = net::h1::kMaxTrailerLineBytes;
  const std::string at(bound, 'a');
  const std::string over(bound + 1, 'a');
  struct Case {
    std::string trailer;
    bool fits;
  } cases[] = {
      {"", true},
      {"\r\n", true},
      {at + "\r\n\r\n", true},
      {over + "\r\n\r\n", false},
      {"a: 1\r\n" + over + "\r\n\r\n", false},
      {at + "\n" + at + "\n\n", true},
      // What follows the blank line is another message's.
      {"a: 1\r\n\r\n" + over, true},
      // A line without its end counts as far as it goes.
      {at, true},
      {over, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::h1::trailer_fits(c.trailer), c.fits) << c.trailer.substr(0, 20);
}

TEST_F(DirectTest, ABodyDroppedEarlyClosesItsConnectionAndLeavesThePoolClean) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    if (s.target == "/long") {
      r.pieces = {{0ms, "first"}, {300ms, "second"}};
    } else {
      r.body = "short";
    }
    return r;
  });
  auto first =
      fake::run(threads, [](net::ClientHandle c, std::string url) -> asio::awaitable<std::string> {
        net::Request req;
        req.url = url;
        auto res = co_await c->send(std::move(req));
        if (!res) co_return "failed";
        auto chunk = co_await res->body.next();
        co_return chunk&&* chunk ? **chunk : "nothing";
      }(client, up.url("/long")));
  EXPECT_EQ(first, "first");
  EXPECT_EQ(idle(), 0u);
  // The half-read connection is gone: the next request gets its own answer on a new one.
  EXPECT_EQ(get(up.url("/next")).body, "short");
  EXPECT_EQ(up.connections(), 2);
  EXPECT_EQ(idle(), 1u);
}

TEST_F(DirectTest, CompressedBodiesReachTheReaderDecoded) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i)
    text += "line " + std::to_string(i) + " of a long reply\n";
  struct Case {
    const char* coding;
    std::string bytes;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"gzip", gzip(text), false},           {"GZIP", gzip(text), true},
      {"x-gzip", gzip("small"), false},      {"deflate", zlib_wrapped(text), true},
      {"deflate", raw_deflate(text), false},  // what some servers send under that name
      {"identity", "plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + (c.chunked ? " chunked" : " sized"));
    fake::Server up([&](const fake::Seen&) {
      fake::Reply r;
      r.headers = {{"Content-Encoding", c.coding}};
      if (c.chunked) {
        for (std::size_t at = 0; at < c.bytes.size(); at += 7000)
          r.pieces.push_back({0ms, c.bytes.substr(at, 7000)});
      } else {
        r.body = c.bytes;
      }
      return r;
    });
    auto d = get(up.url());
    ASSERT_FALSE(d.error) << d.error->text;
    const std::string expect =
        c.bytes == "plain" ? "plain" : (c.bytes.size() < 40 ? "small" : text);
    EXPECT_TRUE(d.body == expect) << d.body.size();
    EXPECT_EQ(up.connections(), 1);
  }
}

TEST_F(DirectTest, BodiesThatCannotBeDecodedAreDecodeFailures) {
  std::string good = gzip("hello there, hello there, hello there");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    const char* coding;
    std::string bytes;
  };
  for (const auto& c :
       {Case{"garbage", "gzip", "this is not gzip at all"}, Case{"wrong checksum", "gzip", bad_crc},
        Case{"cut short", "gzip", good.substr(0, good.size() - 12)},
        Case{"unknown coding", "br", "whatever"}}) {
    SCOPED_TRACE(c.name);
    fake::Server up([&](const fake::Seen&) {
      fake::Reply r;
      r.headers = {{"Content-Encoding", c.coding}};
      r.body = c.bytes;
      return r;
    });
    auto d = get(up.url());
    EXPECT_EQ(d.status, 200);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, net::ErrorKind::decode);
    EXPECT_EQ(net::describe(*d.error), "响应内容解码失败");
  }
}

TEST_F(DirectTest, InterimAnswersAreSkippedAndBodilessAnswersEndAtOnce) {
  Raw up([](int, int request) {
    switch (request) {
      case 0:
        return Act{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                   ok("final")};
      case 1:
        return Act{"HTTP/1.1 204 No Content\r\nX-N: 1\r\n\r\n"};
      case 2:
        return Act{"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"};
      default:
        return Act{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Encoding: gzip\r\n\r\n"};
    }
  });
  auto d = get(up.url());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "final");
  EXPECT_FALSE(net::find_header(d.headers, "link"));
  d = get(up.url());
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(net::find_header(d.headers, "x-n").value_or(""), "1");
  EXPECT_FALSE(d.error);
  d = get(up.url());
  EXPECT_EQ(d.status, 304);
  EXPECT_FALSE(d.error);
  net::Request head;
  head.method = "HEAD";
  head.url = up.url();
  d = exchange(head);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "");
  EXPECT_FALSE(d.error);
  // All of them on one connection: none of them left bytes behind.
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(up.requests(), 4);

  // A body without a length runs to the end of the connection, which is then not kept.
  Raw old([](int, int) { return Act{"HTTP/1.0 200 OK\r\n\r\nuntil the end", true}; });
  for (int i = 0; i < 2; ++i) {
    d = get(old.url());
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.body, "until the end");
  }
  EXPECT_EQ(old.connections(), 2);
  EXPECT_EQ(idle(), 1u);
}

TEST_F(DirectTest, AServerClosingAnIdleConnectionCostsNoFailedRequest) {
  Raw up([](int, int) { return Act{ok("bye", "Keep-Alive: timeout=1\r\n"), true}; });
  // The server closes after each answer that claimed keep-alive. A close that came before the
  // next request costs nothing: nothing of the request went out, so it goes on a new connection.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_for([&] { return up.closed() == i; }));
    auto d = get(up.url());
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.body, "bye");
  }
  EXPECT_EQ(up.connections(), 3);
}

TEST_F(DirectTest, AnIdleConnectionTheServerClosedLeavesThePoolSoon) {
  Raw up([](int, int) { return Act{ok("bye"), true}; });
  EXPECT_EQ(get(up.url()).body, "bye");
  // Within about a second of lying idle the connection is watched, and the close is seen.
  std::size_t left = 1;
  for (int i = 0; i < 40 && left != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    left = idle();
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(DirectTest, DeadlinesAndFailuresKeepTheirKinds) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    if (s.target == "/hold") r.hold = true;
    if (s.target == "/trickle") r.trickle = true;
    // The second piece never comes while the test runs.
    if (s.target == "/pause") r.pieces = {{0ms, "first"}, {24h, "late"}};
    return r;
  });
  net::Request req;
  req.url = up.url("/hold");
  req.head_timeout = 50ms;
  auto d = exchange(req);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, net::ErrorKind::deadline);
  EXPECT_EQ(net::describe(*d.error), "连接或响应超时");

  req = {};
  req.url = up.url("/trickle");
  // Long enough for a byte or two to come through on a loaded machine; the trickle never ends.
  req.total_timeout = 500ms;
  d = exchange(req);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, net::ErrorKind::timeout);
  EXPECT_FALSE(d.body.empty());

  // One wait for the body bounds the silence before the next piece; after it the body is over.
  auto got = fake::run(threads, net_test::read_with_waits(client, up.url("/pause")));
  EXPECT_EQ(got, "first|deadline|finished");
  // None of these connections was half read and pooled.
  EXPECT_EQ(idle(), 0u);

  std::uint16_t port;
  {
    asio::io_context ctx;
    tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  d = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, net::ErrorKind::connect);
  EXPECT_EQ(net::describe(*d.error), "连接失败(网络不通、地址不对或被拒绝)");
}

TEST_F(DirectTest, ASlowReaderHoldsTheServerBackAndLosesNothing) {
  std::string big;
  for (int i = 0; big.size() < 4 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  fake::Server up([&](const fake::Seen&) {
    fake::Reply r;
    for (std::size_t at = 0; at < big.size(); at += 100000)
      r.pieces.push_back({0ms, big.substr(at, 100000)});
    return r;
  });
  // Nothing is read ahead of the reader: a piece is at most one socket read.
  auto got = fake::run(threads, net_test::read_slowly(client, up.url("/big"), 64 * 1024));
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_GT(client->pauses(), 0u);
}

TEST_F(DirectTest, ProxiesAndOtherRequestsTakeTheLibrarysPath) {
  fake::Server proxy([](const fake::Seen&) {
    fake::Reply r;
    r.body = "via proxy";
    return r;
  });
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.body = "direct";
    return r;
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    fake::clear_proxy_environment();
    ::setenv(name, proxy_url.c_str(), 1);
    // A process proxy that applies: the library sends the request through it.
    if (std::string_view(name) != "HTTP_PROXY") {
      EXPECT_EQ(get(up.url("/x")).body, "via proxy");
      EXPECT_EQ(proxy.requests().back().target, up.url("/x"));
    }
    EXPECT_TRUE(net::detail::environment_proxy_applies("127.0.0.1"));
    // A host the no-proxy list exempts goes direct.
    ::setenv("no_proxy", "example.org, 127.0.0.1", 1);
    EXPECT_FALSE(net::detail::environment_proxy_applies("127.0.0.1"));
    EXPECT_EQ(get(up.url("/y")).body, "direct");
  }
  fake::clear_proxy_environment();

  struct Exempt {
    const char* list;
    const char* host;
    bool exempt;
  };
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  for (const auto& e :
       {Exempt{"*", "api.example.com", true}, Exempt{"example.com", "api.example.com", true},
        Exempt{".example.com", "api.example.com", true}, Exempt{"EXAMPLE.com", "example.com", true},
        Exempt{"ample.com", "example.com", false}, Exempt{"example.com:80", "example.com", false},
        Exempt{"", "example.com", false},
        Exempt{"other.org,,  example.com ", "example.com", true}}) {
    SCOPED_TRACE(std::string(e.list) + " / " + e.host);
    ::setenv("NO_PROXY", e.list, 1);
    EXPECT_EQ(net::detail::environment_proxy_applies(e.host), !e.exempt);
  }
  fake::clear_proxy_environment();

  // Without any proxy, what the direct path takes and what it leaves.
  net::ClientOptions with_proxy = one_thread();
  with_proxy.proxy = "http://127.0.0.1:1";
  struct Route {
    const char* url;
    bool follow;
    bool resolve;
    const net::ClientOptions* options;
    bool direct;
  };
  const net::ClientOptions plain = one_thread();
  for (const auto& r : {Route{"http://127.0.0.1:8080/a?b=c", false, false, &plain, true},
                        Route{"HTTP://localhost/a", false, false, &plain, true},
                        Route{"http://[::1]:81/", false, false, &plain, true},
                        Route{"https://127.0.0.1/a", false, false, &plain, false},
                        Route{"http://user:pw@127.0.0.1/a", false, false, &plain, false},
                        Route{"http://127.0.0.1/a", true, false, &plain, false},
                        Route{"http://127.0.0.1/a", false, true, &plain, false},
                        Route{"http://127.0.0.1/a", false, false, &with_proxy, false},
                        Route{"http://127.0.0.1/a b", false, false, &plain, false}}) {
    SCOPED_TRACE(r.url);
    net::Request req;
    req.url = r.url;
    req.follow_redirects = r.follow;
    if (r.resolve) req.resolve = {"+127.0.0.1:80:127.0.0.1"};
    auto target = net::detail::h1_target(req, *r.options);
    EXPECT_EQ(target != nullptr, r.direct);
  }
  net::Request v6;
  v6.url = "http://[::1]:81/p?q";
  auto t = net::detail::h1_target(v6, plain);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->host_header, "[::1]:81");
  EXPECT_EQ(t->target, "/p?q");
}

}  // namespace
