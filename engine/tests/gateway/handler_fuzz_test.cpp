// Hostile and malformed requests against the real listener and handler: every one must be
// answered or closed, and the server must keep serving afterwards.

#include "gateway/handler.hpp"
#include "gateway/server.hpp"

#include "test_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <random>

namespace {

namespace asio = boost::asio;

// Admits everything, so a request with the right key goes on into the code behind authentication.
// The spend is reported as unknown, not as zero.
class FuzzSink : public gateway::Sink {
 public:
  std::optional<gateway::Refusal> admit(const gateway::Caller&, std::string_view) override {
    return std::nullopt;
  }
  void record(gateway::RequestRecord) override {}
  std::optional<double> spent(const model::Provider&) override { return std::nullopt; }
  std::uint64_t used_today(std::string_view) override { return 0; }
};

// The cast keeps the low eight bits of each draw, so any byte can appear, including NUL and line
// ends.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Nested empty arrays: a depth of 2 gives "[[]]". It is aimed at parsers that recurse once per
// level.
std::string deep_json(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Builds one request from independent draws for body, method, path, headers and framing. The draws
// come straight from the generator, so a seed fixes the whole series; adding or moving a draw
// changes every request after it.
std::string request(std::mt19937& rng) {
  static const char* kPaths[] = {"/v1/chat/completions",
                                 "/v1/messages",
                                 "/v1/responses",
                                 "/v1beta/models/g:streamGenerateContent",
                                 "/v1/embeddings",
                                 "/v1/messages/count_tokens",
                                 "/v1/models",
                                 "/",
                                 "/%00%ff",
                                 "/v1beta/models/../../x:generateContent"};
  static const char* kMethods[] = {"GET", "POST", "OPTIONS", "PUT", "BREW", "G\x01T", ""};
  std::string body;
  // The bodies range from valid JSON to a cut-off object, up to 2000 nested arrays, invalid UTF-8,
  // raw bytes, a run of bare quotes, and a number too large for a double beside a lone surrogate.
  switch (rng() % 7) {
    case 0:
      body = "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
      break;
    case 1:
      body = "{\"model\":";
      break;
    case 2:
      body = deep_json(1 + rng() % 2000);
      break;
    case 3:
      body = "{\"model\":\"\xff\xfe\",\"messages\":\"\xc3\"}";
      break;
    case 4:
      body = random_bytes(rng, rng() % 512);
      break;
    case 5:
      body = "{\"contents\":[{\"parts\":[{\"text\":" + std::string(1000, '"') + "}]}]}";
      break;
    case 6:
      body = "[1e99999,-0,\"\\ud800\"]";
      break;
  }
  // The 7 here and the 10 below are the array sizes written out. They have to follow the arrays:
  // too small leaves entries untried, too large reads past the end.
  std::string method = kMethods[rng() % 7];
  std::string path = kPaths[rng() % 10];
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // About half the requests carry the right key and can get beyond the 401.
  if (rng() % 2) head += "x-api-key: qv-local\r\n";
  if (rng() % 5 == 0) head += "anthropic-version: 2023-06-01\r\n";
  // Only the first framing is correct. The next two promise more body than they send, ten bytes
  // more or two bytes of a five-byte chunk, so the server must give up waiting by itself.
  switch (rng() % 6) {
    case 0:
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      break;
    case 1:
      head += "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body;
      break;
    case 2:
      head += "Transfer-Encoding: chunked\r\n\r\n5\r\nab";
      break;
    case 3:
      head += "X-Long: " + std::string(70000 + rng() % 300000, 'x') + "\r\n\r\n";
      break;
    case 4:
      head += "Bad Header Line\r\n\r\n";
      break;
    case 5:
      head += "Content-Length: -1\r\n\r\n";
      break;
  }
  // A quarter are cut at a random point, possibly to nothing. head always holds at least the
  // request line, so the modulo never divides by zero.
  if (rng() % 4 == 0) head.resize(rng() % head.size());
  return head;
}

TEST(HandlerFuzz, TenThousandHostileRequestsNeverBringTheServerDown) {
  asio::thread_pool pool{2};
  auto shared = gateway::Shared::create(std::make_shared<FuzzSink>(), pool.get_executor());
  gateway::GatewaySettings s;
  s.local_key = "qv-local";
  shared->set_settings(s);
  gateway::ServerOptions opts;
  // Requests that stall hold their connection until a timeout, so both are kept short for a run of
  // 10000.
  opts.read_timeout = std::chrono::milliseconds(500);
  opts.idle_timeout = std::chrono::milliseconds(500);
  gateway::Server::BindError err;
  auto server = gateway::Server::start(
      pool.get_executor(), {"127.0.0.1"}, 0,
      [shared](gateway::Request req) {
        return gateway::handle({shared, false}, std::move(req));
      },
      opts, &err);
  ASSERT_TRUE(server) << err.text;
  // A fixed seed, so a failing run can be repeated with the same requests.
  std::mt19937 rng(20261213);
  testing_http::Client raw(server->port());
  for (int i = 0; i < 10000; ++i) raw.raw(request(rng), 1 << 20);

  // A fresh client with an ordinary request: the server must still answer correctly after the
  // whole series.
  testing_http::Client good(server->port());
  auto health = good.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"name":"zirozuru"})");
  asio::co_spawn(pool, server->stop(std::chrono::seconds(2)), asio::use_future).get();
  // No session may outlive the stop, however its request was broken off. The count is read while
  // server is still held and before the pool is joined.
  EXPECT_EQ(server->live_sessions(), 0u);
  pool.join();
}

}  // namespace
