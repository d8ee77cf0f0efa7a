// The listener and handler under requests a well-behaved client never sends: bodies offered before
// the caller is known, framing mistakes, HEAD, HTTP/1.0 and Expect: 100-continue.

#include "gateway/handler.hpp"
#include "gateway/server.hpp"
#include "gateway/shared.hpp"

#include "test_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Admits every caller and reports zero spend and zero use, so no budget or quota can stand between
// a request and its answer. It keeps nothing: these tests judge only the bytes that come back.
class NullSink : public gateway::Sink {
 public:
  std::optional<gateway::Refusal> admit(const gateway::Caller&, std::string_view) override {
    return std::nullopt;
  }
  void record(gateway::RequestRecord) override {}
  std::optional<double> spent(const model::Provider&) override { return 0.0; }
  std::uint64_t used_today(std::string_view) override { return 0; }
};

struct FrontDoor : ::testing::Test {
  // Declared before shared and server: shared takes its executor from the pool while being built,
  // and members are destroyed in reverse order, so both are gone before the pool is.
  asio::thread_pool pool{2};
  std::shared_ptr<gateway::Shared> shared =
      gateway::Shared::create(std::make_shared<NullSink>(), pool.get_executor());
  std::shared_ptr<gateway::Server> server;

  // Port 0 lets the system pick a free port, which the tests read back with server->port().
  // options() is called here and not in a constructor, so a derived fixture's override takes
  // effect.
  void SetUp() override {
    gateway::GatewaySettings s;
    s.local_key = "qv-local";
    shared->set_settings(s);
    gateway::Server::BindError err;
    server = gateway::Server::start(
        pool.get_executor(), {"127.0.0.1"}, 0,
        [this](gateway::Request req) {
          // With false the Host check stays on, so a request meant to get past it must name a
          // local host such as 127.0.0.1.
          return gateway::handle({shared, false}, std::move(req));
        },
        options(), &err);
    ASSERT_TRUE(server) << err.text;
  }

  // The hook for fixtures that need other listener limits; it must be const and ready before SetUp
  // runs, because the server is started with its result.
  virtual gateway::ServerOptions options() const { return {}; }

  // The listener is stopped before the join, since join waits for the pool's outstanding work. The
  // stop runs on the pool while this thread blocks on the future. server is null when SetUp failed
  // to bind.
  ~FrontDoor() override {
    if (server) asio::co_spawn(pool, server->stop(1s), asio::use_future).get();
    pool.join();
  }

  // Without a line end in the reply, find gives npos and the whole text is returned, so a cut-off
  // answer shows up in full in the failure message.
  static std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
  }
};

// A complete, valid count request. Tests announce its size as the length and send all of it, its
// first ten bytes or none.
const std::string kCount =
    R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";

TEST_F(FrontDoor, AnUnauthenticatedBodyIsRefusedBeforeItIsSent) {
  // Only the head of a 32 MiB upload goes out: the answer must not wait for the body.
  struct Case {
    std::string name;
    std::string extra;
  };
  // The second case asks for permission to send the body; a wrong key must be refused in the same
  // way there, with no interim answer.
  const Case cases[] = {{"plain", ""}, {"expect", "Expect: 100-continue\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(server->port());
    ASSERT_TRUE(conn.ok());
    // 33554432 is exactly 32 MiB, one byte less than the length that draws a 413 in
    // BrokenFramingIsAnsweredWithAnError, so the refusal here comes from the key and not from the
    // size.
    conn.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: wrong\r\n" + c.extra +
              "Content-Length: 33554432\r\n\r\n{\"model\":");
    auto reply = conn.read("}}", 5s);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 401 Unauthorized");
    // An interim 100 would invite the client to upload the whole body just to be refused.
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    // The announced body was never read, so its bytes could not be told from a next request; the
    // connection has to end.
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_NE(reply.find(gateway::kBadKey), std::string::npos);
  }
}

TEST_F(FrontDoor, ExpectContinueIsAnsweredOnceTheCallerIsKnown) {
  testing_http::RawConn conn(server->port());
  conn.send(
      "POST /v1/messages/count_tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: qv-local\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(kCount.size()) + "\r\n\r\n");
  auto interim = conn.read("\r\n\r\n", 5s);
  // The whole text is compared: with the body still unsent, nothing but the interim answer may
  // have arrived.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // Drops the interim answer, so that status_line below reads the final one.
  conn.clear();
  conn.send(kCount);
  auto reply = conn.read("}", 5s);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\"input_tokens\""), std::string::npos);
}

TEST_F(FrontDoor, BrokenFramingIsAnsweredWithAnError) {
  const std::string head =
      "POST /v1/messages/count_tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "x-api-key: qv-local\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;
  };
  // 99999999999999999999 is above the largest 64-bit value, 18446744073709551615, and 33554433 is
  // 32 MiB plus one byte. The oversized head and the second host go to /health, which needs no
  // key, so no 401 can hide their status.
  const Case cases[] = {
      {"length not a number", head + "Content-Length: 12x\r\n\r\n", "400"},
      {"length beyond any integer", head + "Content-Length: 99999999999999999999\r\n\r\n", "400"},
      {"two lengths that differ", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "400"},
      {"length with chunked", head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {"head over the limit",
       "GET /health HTTP/1.1\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "431"},
      {"a second host", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "400"},
      {"length over the body limit", head + "Content-Length: 33554433\r\n\r\n", "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(server->port());
    conn.send(c.bytes);
    auto reply = conn.read("}}", 5s);
    // Twelve characters are "HTTP/1.1 " and the three digits, so the reason phrase is left out of
    // the comparison.
    EXPECT_EQ(status_line(reply).substr(0, 12), "HTTP/1.1 " + c.status);
    EXPECT_NE(reply.find("\"error\""), std::string::npos);
  }
}

TEST_F(FrontDoor, HeadAnswersCarryNoBody) {
  testing_http::RawConn conn(server->port());
  // Two requests in one go: the second answer must start right where the first one's head ends.
  conn.send(
      "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The marker ends the body of the GET answer, so both answers are in hand once it is seen.
  auto both = conn.read("\"zirozuru\"}", 5s);
  auto first_end = both.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(both.find("HTTP/1.1 "), 0u);
  // If the first head ends at offset 100, the second answer must start at 104. A body sent after
  // the HEAD answer would push it further back.
  EXPECT_EQ(both.find("HTTP/1.1 200 OK", first_end + 4), first_end + 4) << both;
}

// A client whose body stops coming hears why before the connection ends.
struct StalledBody : FrontDoor {
  gateway::ServerOptions options() const override {
    gateway::ServerOptions o;
    // Short enough that a stalled body times out long before the 20 seconds the test is ready to
    // wait.
    o.read_timeout = 300ms;
    return o;
  }
};

TEST_F(StalledBody, IsAnswered408AndTheConnectionCloses) {
  const std::string head =
      "POST /v1/messages/count_tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "x-api-key: qv-local\r\n";
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Three places to stall: ten bytes into a counted body, ten bytes into a chunk announced as 40
  // hex, which is 64 bytes, and before the first byte of a body the client was told to send.
  const Case cases[] = {
      {"part of a length", head + "Content-Length: " + std::to_string(kCount.size()) + "\r\n\r\n" +
                               kCount.substr(0, 10)},
      {"inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + kCount.substr(0, 10)},
      {"nothing after 100-continue", head + "Expect: 100-continue\r\nContent-Length: " +
                                         std::to_string(kCount.size()) + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(server->port());
    conn.send(c.bytes);
    const auto reply = conn.read({}, 20s);
    EXPECT_TRUE(conn.closed);
    // Searched for instead of expected at the start, since in the last case the 100 Continue comes
    // first. The checks below start from this offset so that they look only at the 408.
    const auto at = reply.find("HTTP/1.1 408 Request Timeout\r\n");
    ASSERT_NE(at, std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close", at), std::string::npos) << reply;
    EXPECT_NE(reply.find(gateway::kBodySlow, at), std::string::npos) << reply;
  }
}

}  // namespace
