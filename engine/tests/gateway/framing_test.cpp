// Request framing a front proxy and the gateway could read differently: a body the gateway took
// for the next request would reach the provider unchecked by whatever stands in front.

#include "chat_support.hpp"

#include <fmt/format.h>

namespace {

using namespace chattest;
using K = model::Kind;

TEST(Framing, TransferCodingsNotEndingInChunkedAreRefusedAndTheConnectionEnds) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("served")));
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  const std::string body = client_body(K::openai_chat, hello_request(), "test-model");
  const std::string smuggled = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      kLocalKey, body.size(), body);
  const std::string head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\n",
      kLocalKey);
  const std::string length = fmt::format("Content-Length: {}\r\n", smuggled.size());
  // The smuggled request follows each head as the body its framing claims.
  struct Case {
    std::string name;
    std::string fields;
    std::string version = "1.1";
  };
  const Case cases[] = {
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"a name containing chunked", "Transfer-Encoding: xchunked\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
      {"chunked in a second field, then identity",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"gzip with a length", "Transfer-Encoding: gzip\r\n" + length},
      {"a length with gzip", length + "Transfer-Encoding: gzip\r\n"},
      {"chunked with a length", "Transfer-Encoding: chunked\r\n" + length},
      {"a length with chunked", length + "Transfer-Encoding: chunked\r\n"},
      // A kept HTTP/1.0 connection with an empty chunked body, the request after it as the next.
      {"chunked in HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0",
       "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(gw.port());
    ASSERT_TRUE(conn.ok());
    std::string sent = head + c.fields + "\r\n" + smuggled;
    sent.replace(sent.find("HTTP/1.1"), 8, "HTTP/" + c.version);
    conn.send(sent);
    const auto reply = conn.read({}, 10s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/" + c.version + " 400") << reply;
    EXPECT_NE(reply.find(gateway::kMalformed), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.", 1), std::string::npos) << "a second answer: " << reply;
    EXPECT_TRUE(conn.closed);
    EXPECT_TRUE(up.requests().empty());
  }

  // The same request framed right is served, so the refusals above are the framing's alone.
  testing_http::RawConn conn(gw.port());
  conn.send(head + "Transfer-Encoding: chunked\r\n\r\n" +
            fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
  const auto reply = conn.read("\"served\"", 10s);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_EQ(up.requests().size(), 1u);
}

}  // namespace
