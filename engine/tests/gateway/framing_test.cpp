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

// Lines that never end, or run longer than any request needs: the gateway keeps a few kilobytes of
// such a line (the head as a whole stays within its own bound), then answers and closes, and the
// request never reaches a provider. Each case sends a fixed 128 KiB of the line and no more: a
// gateway that held the line whole would wait for its end instead of answering.
TEST(Framing, LinesPastTheirBoundAreRefusedAfterAFewKilobytes) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("served")));
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  const std::string body = client_body(K::openai_chat, hello_request(), "test-model");
  const std::string fields = fmt::format(
      "Host: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n",
      kLocalKey);
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\n" + fields;
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string sized = fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  const std::string first_chunk = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
  const std::string endless(128 * 1024, 'a');
  const std::string long_line(9000, 'a');
  std::string short_fields;
  while (short_fields.size() < endless.size()) short_fields += "X-Field: 0123456789abcdef\r\n";

  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string_view text;
  };
  const Case cases[] = {
      {"a chunk size whose extensions never end", chunked + "1;" + endless, 400,
       gateway::kMalformed},
      {"a chunk size of endless digits", chunked + "1" + std::string(endless.size(), '0'), 400,
       gateway::kMalformed},
      {"a chunk size with long extensions, sent whole",
       chunked + fmt::format("{:x};{}\r\n{}\r\n0\r\n\r\n", body.size(), long_line, body), 400,
       gateway::kMalformed},
      {"a trailer field that never ends", chunked + first_chunk + "0\r\nX-Trailer: " + endless, 400,
       gateway::kMalformed},
      {"a long trailer field, sent whole",
       chunked + first_chunk + "0\r\nX-Trailer: " + long_line + "\r\n\r\n", 400,
       gateway::kMalformed},
      {"a trailer of endless short fields", chunked + first_chunk + "0\r\n" + short_fields, 400,
       gateway::kMalformed},
      {"a request line that never ends", "POST /v1/chat/completions?" + endless, 400,
       gateway::kMalformed},
      {"a long request line, sent whole",
       "POST /v1/chat/completions?x=" + long_line + " HTTP/1.1\r\n" + fields + sized, 400,
       gateway::kMalformed},
      {"a header field that never ends", head + "X-Long: " + endless, 431, gateway::kHeadTooLarge},
      {"a long header field, sent whole", head + "X-Long: " + long_line + "\r\n" + sized, 431,
       gateway::kHeadTooLarge},
      {"a head of endless short fields", head + short_fields, 431, gateway::kHeadTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(gw.port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);
    const auto reply = conn.read({}, 10s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << reply;
    EXPECT_NE(reply.find(c.text), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(conn.closed);
    EXPECT_TRUE(up.requests().empty());
  }

  // Lines within their bound are served: a few KiB of extensions, a trailer field and a header
  // field of that size.
  const std::string within(4000, 'e');
  testing_http::RawConn conn(gw.port());
  conn.send(head + "X-Within: " + within + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
            fmt::format("{:x};{}\r\n{}\r\n0\r\nX-Trailer: {}\r\n\r\n", body.size(), within, body,
                        within));
  const auto reply = conn.read("\"served\"", 10s);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_EQ(up.requests().size(), 1u);
}

}  // namespace
