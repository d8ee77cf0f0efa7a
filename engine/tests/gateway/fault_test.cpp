// Faults over real HTTP: upstreams that reset mid-stream, never answer, answer one byte at a time,
// never stop sending, send broken event streams or rate-limit every key; clients that go away; a
// listener stopped and started again while requests are in flight. Every case must end with the
// right status, the cool-downs, one record per request, no connection left open and no crash.

#include "chat_support.hpp"

#include "gateway/chat/relay.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using namespace chattest;
using K = model::Kind;

std::string client_request(K k, const std::string& model, bool stream) {
  auto req = hello_request(stream);
  req.model = model;
  return common::json::write(dialect::build_request(k, req, dialect::Target{model, false}));
}
std::string streaming_body(K k, const std::string& model = "test-model") {
  return client_request(k, model, true);
}
std::string whole_body(K k, const std::string& model = "test-model") {
  return client_request(k, model, false);
}

// Waits (polling, bounded) until the listener has no connection open.
bool sessions_drain(const gateway::Server& server) {
  for (int i = 0; i < 1000; ++i) {
    if (server.live_sessions() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The key's failure is on record, which is what puts it in a cool-down. (The cool-down itself runs
// on the real clock and may be over by the time a slow, sanitised run looks.)
bool cooling(gateway::Shared& shared, const std::string& provider, std::size_t key) {
  auto st = shared.health().state(provider, key);
  return st && st->failures > 0;
}

// Shorter waits for replies that are not streamed, so a silent upstream costs little test time.
void quick_whole_replies() {
  auto t = gateway::chat::tuning();
  t.send.non_stream_floor = 300ms;
  t.send.first_byte = 300ms;
  gateway::chat::set_tuning(t);
}

TEST(Faults, ResetMidStreamEndsTheClientStreamWithAnErrorAndCoolsTheKey) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) {
    auto r = sse_reply("");
    for (int i = 0; i < 3; ++i) r.pieces.push_back({{}, chat_chunk(fmt::format("w{} ", i))});
    r.reset = true;
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  for (K client : {K::anthropic, K::openai_chat}) {
    SCOPED_TRACE(model::name_of(client));
    auto r = gw.post(client, "test-model", streaming_body(client), true);
    ASSERT_EQ(r.status, 200);
    auto seen = read_stream(client, r.body);
    EXPECT_EQ(seen.text, "w0 w1 w2 ");
    EXPECT_TRUE(seen.error) << r.body;
  }
  for (std::size_t n = 0; n < 2; ++n) {
    auto rec = gw.sink->wait(n);
    EXPECT_EQ(rec.status, 502);
    EXPECT_FALSE(rec.error.empty());
  }
  EXPECT_TRUE(cooling(*gw.shared, "p1", 0));
  EXPECT_TRUE(sessions_drain(*gw.server));
}

TEST(Faults, ResetBeforeTheFirstEventFailsOverToTheNextProvider) {
  Gateway gw;
  fake::Server broken([](const fake::Seen&) {
    auto r = sse_reply("");
    r.reset = true;
    return r;
  });
  fake::Server good([](const fake::Seen&) {
    return sse_reply(stream_reply(K::openai_chat, {ir::Event::Text{"ok"}, ir::Event::Finish{}}));
  });
  gw.configure(
      {provider("p1", "P1", K::openai_chat, broken), provider("p2", "P2", K::openai_chat, good)},
      {route("test-model", {{"p1", "a"}, {"p2", "a"}})});
  auto r = gw.post(K::gemini, "test-model", streaming_body(K::gemini), true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(read_stream(K::gemini, r.body).text, "ok");
  auto rec = gw.sink->wait();
  ASSERT_EQ(rec.trace.size(), 2u);
  EXPECT_EQ(rec.trace[0].status, 502);
  EXPECT_EQ(rec.trace[1].status, 200);
  EXPECT_EQ(rec.status, 200);
  EXPECT_TRUE(cooling(*gw.shared, "p1", 0));
  EXPECT_FALSE(cooling(*gw.shared, "p2", 0));
  EXPECT_TRUE(sessions_drain(*gw.server));
}

// An upstream that takes a request and closes without a word, on a connection it already answered
// on (the client may not send the request again: the upstream may have acted on it), on either
// client path.
TEST(Faults, AnUpstreamClosingBeforeItsAnswerIsRecordedAsSuch) {
  for (std::size_t shards : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(shards ? "I/O shards" : "shared client");
    Gateway gw(20ms, shards);
    std::atomic<int> seen{0};
    fake::Server up([&](const fake::Seen&) {
      if (seen++ == 0) return json_reply(200, whole_reply(K::openai_chat, text_response("first")));
      fake::Reply r;
      r.drop = true;
      return r;
    });
    gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});
    ASSERT_EQ(gw.post(K::openai_chat, "test-model", whole_body(K::openai_chat)).status, 200);
    auto r = gw.post(K::openai_chat, "test-model", whole_body(K::openai_chat));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(up.requests().size(), 2u);
    auto rec = gw.sink->wait(1);
    ASSERT_EQ(rec.trace.size(), 1u);
    EXPECT_EQ(rec.trace[0].error, "连接在收到回答之前被关闭");
    EXPECT_EQ(rec.error, "P1: 连接在收到回答之前被关闭");
    EXPECT_EQ(error_message(r.body).find("seek"), std::string::npos) << r.body;
  }
}

TEST(Faults, SilentUpstreamTimesOutThenFailsOver) {
  Gateway gw;
  quick_whole_replies();
  gw.settings([](gateway::GatewaySettings& s) { s.first_byte_timeout = std::chrono::seconds(5); });
  fake::Server silent([](const fake::Seen&) {
    fake::Reply r;
    r.hold = true;
    return r;
  });
  fake::Server good([](const fake::Seen& seen) {
    if (seen.body.find("\"stream\":true") != std::string::npos)
      return sse_reply(stream_reply(K::anthropic, {ir::Event::Text{"ok"}, ir::Event::Finish{}}));
    return json_reply(200, whole_reply(K::anthropic, text_response("ok")));
  });
  gw.configure(
      {provider("p1", "P1", K::anthropic, silent), provider("p2", "P2", K::anthropic, good)},
      {route("alone", {{"p1", "a"}}), route("pair", {{"p1", "a"}, {"p2", "a"}})});

  // Alone: the client hears of the time-out in its own dialect.
  auto alone = gw.post(K::openai_chat, "alone", whole_body(K::openai_chat, "alone"));
  EXPECT_EQ(alone.status, 504);
  auto rec = gw.sink->wait(0);
  EXPECT_EQ(rec.status, 504);
  EXPECT_TRUE(cooling(*gw.shared, "p1", 0));

  // With another provider behind it, whole and streamed requests go on there.
  gw.shared->health().retain({});
  auto whole = gw.post(K::openai_chat, "pair", whole_body(K::openai_chat, "pair"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(read_whole(K::openai_chat, whole.body).text, "ok");
  gw.shared->health().retain({});
  auto streamed =
      gw.post(K::openai_responses, "pair", streaming_body(K::openai_responses, "pair"), true);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(read_stream(K::openai_responses, streamed.body).text, "ok");
  for (std::size_t n = 1; n <= 2; ++n) {
    auto r = gw.sink->wait(n);
    ASSERT_EQ(r.trace.size(), 2u);
    EXPECT_EQ(r.trace[0].status, 504);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_TRUE(sessions_drain(*gw.server));
}

TEST(Faults, ByteByByteRepliesArriveWhole) {
  Gateway gw;
  const std::string stream = stream_reply(
      K::openai_chat, {ir::Event::Text{"slow "}, ir::Event::Text{"but sure"}, ir::Event::Finish{}});
  const std::string whole = whole_reply(K::openai_chat, text_response("slow but sure"));
  fake::Server up([&](const fake::Seen& seen) {
    const bool streamed = seen.body.find("\"stream\":true") != std::string::npos;
    fake::Reply r = streamed ? sse_reply("") : json_reply(200, "");
    r.chunked = true;
    for (char c : streamed ? stream : whole) r.pieces.push_back({1ms, std::string(1, c)});
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  auto s = gw.post(K::anthropic, "test-model", streaming_body(K::anthropic), true);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(read_stream(K::anthropic, s.body).text, "slow but sure");
  auto w = gw.post(K::gemini, "test-model", whole_body(K::gemini));
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(read_whole(K::gemini, w.body).text, "slow but sure");
  EXPECT_EQ(gw.sink->wait(0).status, 200);
  EXPECT_EQ(gw.sink->wait(1).status, 200);
  EXPECT_FALSE(cooling(*gw.shared, "p1", 0));
  EXPECT_TRUE(sessions_drain(*gw.server));
}

TEST(Faults, EndlessBodiesAreCutOff) {
  Gateway gw;
  quick_whole_replies();
  gw.settings([](gateway::GatewaySettings& s) { s.first_byte_timeout = std::chrono::seconds(5); });
  // A reply that never ends, byte by byte: the read's deadline ends it.
  fake::Server trickling([](const fake::Seen&) {
    fake::Reply r = json_reply(200, "{");
    r.trickle = true;
    return r;
  });
  // A reply that never ends, fast: the size cap ends it.
  const std::string mib(1024 * 1024, ' ');
  fake::Server flooding([&](const fake::Seen&) {
    fake::Reply r = json_reply(200, "{\"a\":\"");
    r.chunked = true;
    for (int i = 0; i < 34; ++i) r.pieces.push_back({{}, mib});
    return r;
  });
  // An event stream whose first event never ends.
  fake::Server endless_event([](const fake::Seen&) {
    fake::Reply r = sse_reply("data: ");
    r.trickle = true;
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, trickling),
                provider("p2", "P2", K::openai_chat, flooding),
                provider("p3", "P3", K::openai_chat, endless_event)},
               {route("trickle", {{"p1", "a"}}), route("flood", {{"p2", "a"}}),
                route("event", {{"p3", "a"}})});

  EXPECT_EQ(gw.post(K::openai_chat, "trickle", whole_body(K::openai_chat, "trickle")).status, 504);
  // Room enough to read past the cap on a busy machine: the cap, not the clock, must end it.
  auto t = gateway::chat::tuning();
  t.send.non_stream_floor = 60s;
  gateway::chat::set_tuning(t);
  EXPECT_EQ(gw.post(K::openai_chat, "flood", whole_body(K::openai_chat, "flood")).status, 502);
  EXPECT_EQ(gw.post(K::openai_chat, "event", streaming_body(K::openai_chat, "event"), true).status,
            504);
  EXPECT_EQ(gw.sink->wait(0).status, 504);
  EXPECT_EQ(gw.sink->wait(1).status, 502);
  EXPECT_EQ(gw.sink->wait(2).status, 504);
  for (const char* p : {"p1", "p2", "p3"}) EXPECT_TRUE(cooling(*gw.shared, p, 0)) << p;
  EXPECT_TRUE(sessions_drain(*gw.server));
}

// An upstream whose chunked answer runs into a line that never ends, or into lines without end:
// after `start` it sends `unit` again and again until the connection is closed on it, or `kCap`
// bytes went out.
class EndlessLine {
 public:
  static constexpr std::size_t kCap = 256u << 20;

  EndlessLine(std::string start, std::string_view unit) : start_(std::move(start)) {
    while (filler_.size() < 64 * 1024) filler_ += unit;
    net_.start([this](asio::ip::tcp::socket s) { return session(std::move(s)); });
  }
  ~EndlessLine() { net_.stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(net_.port()) + "/"; }
  model::Provider provider(K kind = K::openai_chat) const {
    model::Provider p;
    p.id = "p1";
    p.name = "P1";
    p.kind = kind;
    p.base_url = url();
    p.api_keys = {"sk-test-0001"};
    return p;
  }
  // Waits (polling, bounded) for the last connection's sending to end; the bytes it sent then.
  std::optional<std::size_t> cut_after() const {
    for (int i = 0; i < 2000 && !ended_; ++i) std::this_thread::sleep_for(10ms);
    if (!ended_) return std::nullopt;
    return sent_.load();
  }

 private:
  asio::awaitable<void> session(asio::ip::tcp::socket s) {
    ended_ = false;
    sent_ = 0;
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string head = buf.substr(0, n);
    std::size_t length = 0;
    if (auto at = head.find("ontent-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    if (const std::size_t have = buf.size() - n; have < length) {
      std::string rest(length - have, '\0');
      co_await asio::async_read(s, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    }
    auto [wec, w] =
        co_await asio::async_write(s, asio::buffer(start_), asio::as_tuple(asio::use_awaitable));
    while (!wec && sent_ < kCap) {
      auto [fec, fw] =
          co_await asio::async_write(s, asio::buffer(filler_), asio::as_tuple(asio::use_awaitable));
      sent_ += fw;
      wec = fec;
    }
    ended_ = true;
  }

  std::string start_;
  std::string filler_;
  fake::Listener net_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> ended_{false};
};

// A provider's answer holding a chunk size line or a trailer field that never ends fails the
// attempt with words for it, on both client paths, streamed or not: the gateway reads a bounded
// part of the line and closes the connection, rather than keep every byte.
TEST(Faults, AnAnswerLineWithoutEndFailsTheAttemptAndItsConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string name;
    std::string start;
    std::string filler;
    // The library skips a chunk's extensions without keeping them (see the client's tests).
    bool library_keeps_it = true;
  };
  const Case cases[] = {
      {"extensions", "1;", "a", false},
      {"digits", "1", "0"},
      {"a trailer field", "0\r\nX-Trailer: ", "a"},
      {"trailer fields", "0\r\n", "X-F: v\r\n"},
  };
  for (std::size_t shards : {std::size_t{1}, std::size_t{0}}) {
    Gateway gw(20ms, shards);
    for (const auto& c : cases) {
      if (shards == 0 && !c.library_keeps_it) continue;
      for (bool stream : {false, true}) {
        SCOPED_TRACE(c.name + (shards ? ", direct path" : ", library path") +
                     (stream ? ", streamed" : ""));
        const std::string type = stream ? "text/event-stream" : "application/json";
        EndlessLine up(head + "Content-Type: " + type + "\r\n\r\n" + c.start, c.filler);
        gw.configure({up.provider()}, {route("test-model", {{"p1", "a"}})});
        const auto before = gw.sink->count();
        auto r =
            gw.post(K::openai_chat, "test-model",
                    stream ? streaming_body(K::openai_chat) : whole_body(K::openai_chat), stream);
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_EQ(error_message(r.body), "P1: 对方的回答不是合法的 HTTP");
        auto rec = gw.sink->wait(before);
        ASSERT_EQ(rec.trace.size(), 1u);
        EXPECT_EQ(rec.trace[0].error, "对方的回答不是合法的 HTTP");
        const auto sent = up.cut_after();
        ASSERT_TRUE(sent) << "the gateway kept reading";
        EXPECT_LT(*sent, EndlessLine::kCap);
      }
    }
    // The same once the stream is under way: the client's stream ends with the error.
    {
      SCOPED_TRACE(shards ? "mid-stream, direct path" : "mid-stream, library path");
      const std::string event = chat_chunk("hi");
      EndlessLine up(head + "Content-Type: text/event-stream\r\n\r\n" +
                         fmt::format("{:x}\r\n{}\r\n0\r\nX-Trailer: ", event.size(), event),
                     "a");
      gw.configure({up.provider()}, {route("test-model", {{"p1", "a"}})});
      const auto before = gw.sink->count();
      auto r = gw.post(K::openai_chat, "test-model", streaming_body(K::openai_chat), true);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto seen = read_stream(K::openai_chat, r.body);
      EXPECT_EQ(seen.text, "hi");
      ASSERT_TRUE(seen.error) << r.body;
      EXPECT_NE(seen.error->message.find("对方的回答不是合法的 HTTP"), std::string::npos);
      auto rec = gw.sink->wait(before);
      EXPECT_EQ(rec.status, 502);
      EXPECT_EQ(rec.error, "对方的回答不是合法的 HTTP");
      const auto sent = up.cut_after();
      ASSERT_TRUE(sent) << "the gateway kept reading";
      EXPECT_LT(*sent, EndlessLine::kCap);
    }
    EXPECT_TRUE(sessions_drain(*gw.server));
  }
}

// A provider reached through a proxy, its own or the one the settings name for every upstream, that
// follows its answer with trailer fields without end: the attempt fails with words for it once the
// trailer and the head together outgrow the head's bound, and the connection is closed on it. What
// the provider got to send before that is the bound and what the sockets on the way buffer, not
// everything it has.
TEST(Faults, AnEndlessTrailerThroughAProxyFailsTheAttempt) {
  // Far below the provider's cap, far above the head's bound and the buffers of two connections.
  constexpr std::size_t kMostSent = 96u << 20;
  fake::Socks5 proxy;
  const std::string proxy_url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  Gateway gw;
  for (bool own : {true, false}) {
    gw.settings([&](gateway::GatewaySettings& s) { s.upstream_proxy = own ? "" : proxy_url; });
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(own ? "the provider's proxy" : "the upstream proxy") +
                   (stream ? ", mid-stream" : ", whole"));
      const std::string event = chat_chunk("hi");
      const std::string start = stream ? head + "Content-Type: text/event-stream\r\n\r\n" +
                                             fmt::format("{:x}\r\n{}\r\n0\r\n", event.size(), event)
                                       : head + "Content-Type: application/json\r\n\r\n0\r\n";
      EndlessLine up(start, "X-F: v\r\n");
      auto p = up.provider();
      if (own) p.proxy = proxy_url;
      gw.configure({p}, {route("test-model", {{"p1", "a"}})});
      const auto tunnels = proxy.tunnels();
      const auto before = gw.sink->count();
      auto r =
          gw.post(K::openai_chat, "test-model",
                  stream ? streaming_body(K::openai_chat) : whole_body(K::openai_chat), stream);
      if (stream) {
        ASSERT_EQ(r.status, 200) << r.body;
        const auto seen = read_stream(K::openai_chat, r.body);
        EXPECT_EQ(seen.text, "hi");
        ASSERT_TRUE(seen.error) << r.body;
        EXPECT_NE(seen.error->message.find("对方的回答不是合法的 HTTP"), std::string::npos);
      } else {
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_EQ(error_message(r.body), "P1: 对方的回答不是合法的 HTTP");
      }
      auto rec = gw.sink->wait(before);
      EXPECT_EQ(rec.status, 502);
      if (stream) {
        EXPECT_EQ(rec.error, "对方的回答不是合法的 HTTP");
      } else {
        ASSERT_EQ(rec.trace.size(), 1u);
        EXPECT_EQ(rec.trace[0].error, "对方的回答不是合法的 HTTP");
      }
      EXPECT_EQ(proxy.tunnels(), tunnels + 1);
      const auto sent = up.cut_after();
      ASSERT_TRUE(sent) << "the gateway kept reading";
      EXPECT_LT(*sent, kMostSent);
    }
  }
  EXPECT_TRUE(sessions_drain(*gw.server));
}

std::string chunk_of(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

// A provider that begins two calls (blocks, items) and then streams the second one's fragments
// without end, never ending the first: what a client that takes one call at a time would need
// held back grows without bound, and the attempt fails with words for it once the stream holds
// more than it may; the gateway stops reading. A client of the provider's own dialect, or one that
// takes calls in any order, holds nothing: its stream flows past that size and stays whole. The
// words say why the stream held so much: blocks that overlap, what follows an OpenAI chat call
// (which never says it ended), one call's arguments, or calls that wait together for the text after
// them (Gemini). Calls that each end before the next begins flow without end to every other client.
TEST(Faults, AStreamThatOutgrowsWhatItMayHoldFailsTheAttempt) {
  using gateway::chat::kMaxHeldBytes;
  const std::string piece(1024, 'x');
  const std::string chat_call0 =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"f"}}]}}]})";
  const std::string chat_call1 =
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"g"}}]}}]})";
  const auto chat_piece = [&](int index) {
    return fmt::format(
        R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}}}}]}})",
        index, piece);
  };
  const auto responses_call = [](int at) {
    return frame(fmt::format(R"({{"type":"response.output_item.added","output_index":{},)"
                             R"("item":{{"type":"function_call","call_id":"c{}","name":"f"}}}})",
                             at, at),
                 "response.output_item.added");
  };
  const auto anthropic_call = [](int index) {
    return frame(fmt::format(R"({{"type":"content_block_start","index":{},"content_block":)"
                             R"({{"type":"tool_use","id":"c{}","name":"f","input":{{}}}}}})",
                             index, index),
                 "content_block_start");
  };
  const std::string anthropic_start =
      frame(R"({"type":"message_start","message":{"id":"m","model":"m"}})", "message_start");
  const auto mb = kMaxHeldBytes >> 20;
  const std::string overlap = fmt::format("上游交错发送的内容积压超过 {} MB,已放弃", mb);
  const std::string after_call =
      fmt::format("上游工具调用之后的内容要等回答结束才能转发,积压超过 {} MB,已放弃", mb);
  const std::string one_call = fmt::format("上游单个工具调用的参数超过 {} MB,已放弃", mb);
  const std::string calls = fmt::format("上游连续几个工具调用的参数合计超过 {} MB,已放弃", mb);
  struct Case {
    std::string name;
    K upstream;
    std::string start;
    std::string unit;
    std::vector<std::pair<K, std::string>> fail;  // the client and the words it gets
    std::vector<K> flow;
  };
  const Case cases[] = {
      {"responses items",
       K::openai_responses,
       frame(R"({"type":"response.created","response":{"id":"r","model":"m"}})",
             "response.created") +
           responses_call(0) + responses_call(1),
       frame(fmt::format(R"({{"type":"response.function_call_arguments.delta","output_index":1,)"
                         R"("delta":"{}"}})",
                         piece),
             "response.function_call_arguments.delta"),
       {{K::anthropic, overlap}, {K::gemini, overlap}},
       {K::openai_responses, K::openai_chat}},
      {"anthropic blocks",
       K::anthropic,
       anthropic_start + anthropic_call(0) + anthropic_call(1),
       frame(fmt::format(R"({{"type":"content_block_delta","index":1,"delta":)"
                         R"({{"type":"input_json_delta","partial_json":"{}"}}}})",
                         piece),
             "content_block_delta"),
       {{K::openai_responses, overlap}, {K::gemini, overlap}},
       {K::anthropic, K::openai_chat}},
      {"chat calls",
       K::openai_chat,
       frame(chat_call0) + frame(chat_call1),
       frame(chat_piece(1)),
       {{K::anthropic, after_call}, {K::openai_responses, after_call}},
       {K::openai_chat}},
      {"one chat call",
       K::openai_chat,
       frame(chat_call0),
       frame(chat_piece(0)),
       {{K::gemini, one_call}, {K::openai_responses, one_call}},
       {K::anthropic, K::openai_chat}},
      {"anthropic calls one after another",
       K::anthropic,
       anthropic_start,
       anthropic_call(0) +
           frame(R"({"type":"content_block_delta","index":0,"delta":)"
                 R"({"type":"input_json_delta","partial_json":"{\"q\":1}"}})",
                 "content_block_delta") +
           frame(R"({"type":"content_block_stop","index":0})", "content_block_stop"),
       {{K::gemini, calls}},
       {K::openai_responses, K::openai_chat, K::anthropic}},
  };
  Gateway gw;
  for (const auto& c : cases) {
    EndlessLine up(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
            chunk_of(c.start),
        chunk_of(c.unit));
    gw.configure({up.provider(c.upstream)}, {route("test-model", {{"p1", "a"}})});
    for (const auto& [client, said] : c.fail) {
      SCOPED_TRACE(c.name + " -> " + std::string(model::name_of(client)));
      const auto before = gw.sink->count();
      auto r = gw.post(client, "test-model", streaming_body(client), true);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto seen = read_stream(client, r.body);
      ASSERT_TRUE(seen.error) << r.body.substr(0, 2000);
      EXPECT_EQ(seen.error->message, said);
      // What was held went with the attempt. (A responses client had a call's fragments as they
      // came: its encoder keeps them only to repeat them whole.)
      if (client != K::openai_responses || said != one_call) {
        EXPECT_LT(r.body.size(), kMaxHeldBytes / 2);
      }
      auto rec = gw.sink->wait(before);
      EXPECT_EQ(rec.status, 502);
      EXPECT_EQ(rec.error, said);
      const auto sent = up.cut_after();
      ASSERT_TRUE(sent) << "the gateway kept reading";
      EXPECT_LT(*sent, EndlessLine::kCap);
    }
    for (K client : c.flow) {
      SCOPED_TRACE(c.name + " -> " + std::string(model::name_of(client)) + " (flows)");
      const auto before = gw.sink->count();
      const std::string got =
          gw.post_and_leave(client, "test-model", streaming_body(client), "", 3 * kMaxHeldBytes);
      EXPECT_GE(got.size(), 3 * kMaxHeldBytes);
      EXPECT_EQ(got.find("积压"), std::string::npos);
      auto rec = gw.sink->wait(before);
      EXPECT_EQ(rec.status, 200);
      EXPECT_EQ(rec.note, "客户端中断");
    }
  }
  EXPECT_TRUE(sessions_drain(*gw.server));
}

// A reply that ends before the provider's final count, however it ends (the client leaves, the
// connection breaks, the body just stops, an error event), is counted from the text passed on: a
// count the provider gave on the way (Anthropic's message_start says 1 output token; Gemini and some
// chat providers report running counts) does not stand for it. The prompt's count, known from the
// start, stays; a reply that finished keeps the provider's final count, however small.
TEST(Faults, AReplyCutShortIsCountedFromWhatWasPassedOn) {
  const std::string text(1000, 'x');  // 250 tokens by the estimate
  struct Upstream {
    K kind;
    std::string head;
    std::string unit;  // one text piece
    std::string error;
    std::string finish;  // the reply's end with a final count of 7 output tokens
    std::optional<std::uint64_t> input;
  };
  const auto chat_usage = [](int output) {
    return fmt::format(R"("usage":{{"prompt_tokens":25,"completion_tokens":{},"total_tokens":{}}})",
                       output, 25 + output);
  };
  const Upstream upstreams[] = {
      {K::anthropic,
       frame(R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
             R"("model":"up","content":[],"usage":{"input_tokens":25,"output_tokens":1}}})",
             "message_start") +
           frame(R"({"type":"content_block_start","index":0,)"
                 R"("content_block":{"type":"text","text":""}})",
                 "content_block_start"),
       frame(fmt::format(R"({{"type":"content_block_delta","index":0,)"
                         R"("delta":{{"type":"text_delta","text":"{}"}}}})",
                         text),
             "content_block_delta"),
       frame(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", "error"),
       frame(R"({"type":"content_block_stop","index":0})", "content_block_stop") +
           frame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                 R"("usage":{"output_tokens":7}})",
                 "message_delta") +
           frame(R"({"type":"message_stop"})", "message_stop"),
       25},
      {K::gemini, "",
       frame(fmt::format(
           R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"}}]}},)"
           R"("index":0}}],"usageMetadata":{{"promptTokenCount":25,)"
           R"("candidatesTokenCount":1,"totalTokenCount":26}}}})",
           text)),
       frame(R"({"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})"),
       frame(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"."}]},)"
             R"("finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":25,)"
             R"("candidatesTokenCount":7,"totalTokenCount":32}})"),
       25},
      {K::openai_chat,
       frame(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,)"
             R"("delta":{"role":"assistant","content":""}}],)" +
             chat_usage(1) + "}"),
       chat_chunk(text), frame(R"({"error":{"message":"busy","type":"server_error"}})"),
       frame(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},)"
             R"("finish_reason":"stop"}]})") +
           frame(R"({"id":"c","object":"chat.completion.chunk","choices":[],)" + chat_usage(7) +
                 "}") +
           frame("[DONE]"),
       25},
      {K::openai_responses,
       frame(R"({"type":"response.created","response":{"id":"r","model":"up"}})",
             "response.created") +
           frame(R"({"type":"response.output_item.added","output_index":0,)"
                 R"("item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})",
                 "response.output_item.added"),
       frame(fmt::format(R"({{"type":"response.output_text.delta","output_index":0,)"
                         R"("content_index":0,"delta":"{}"}})",
                         text),
             "response.output_text.delta"),
       frame(R"({"type":"error","message":"busy"})", "error"),
       frame(R"({"type":"response.completed","response":{"id":"r","status":"completed",)"
             R"("output":[],"usage":{"input_tokens":25,"output_tokens":7,"total_tokens":32}}})",
             "response.completed"),
       std::nullopt},
  };
  enum class End { finished, body_stops, reset, error_event, client_leaves };
  constexpr std::size_t kPieces = 64;
  for (const auto& u : upstreams) {
    // The first piece of a Gemini stream is its start.
    const std::string head = u.head.empty() ? u.unit : u.head;
    std::string body = head;
    for (std::size_t i = 0; i < kPieces; ++i) body += u.unit;
    const K other = u.kind == K::openai_chat ? K::anthropic : K::openai_chat;
    for (K client : {u.kind, other}) {
      for (End end :
           {End::finished, End::body_stops, End::reset, End::error_event, End::client_leaves}) {
        SCOPED_TRACE(fmt::format("{} -> {}, end {}", model::name_of(u.kind), model::name_of(client),
                                 static_cast<int>(end)));
        Gateway gw;
        std::size_t passed_text = 0;
        // Lives until the record is in: the client's leaving must be the only way this reply
        // ends. An upstream closed as soon as the client left would race it, and a relay that
        // met the broken upstream before any send found the client gone rightly records the
        // upstream's failure instead.
        std::optional<EndlessLine> endless;
        if (end == End::client_leaves) {
          auto& up = endless.emplace(
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Transfer-Encoding: chunked\r\n\r\n" +
                  chunk_of(head),
              chunk_of(u.unit));
          gw.configure({up.provider(u.kind)}, {route("test-model", {{"p1", "a"}})});
          const auto got =
              gw.post_and_leave(client, "test-model", streaming_body(client), "", 64 * 1024);
          ASSERT_GE(got.size(), 64u * 1024);
          // At least half of what the client read is text.
          passed_text = 32 * 1024;
        } else {
          fake::Server up([&](const fake::Seen&) {
            auto r = sse_reply(body + (end == End::error_event ? u.error
                                       : end == End::finished  ? u.finish
                                                               : std::string()));
            r.reset = end == End::reset;
            return r;
          });
          gw.configure({provider("p1", "P1", u.kind, up)}, {route("test-model", {{"p1", "a"}})});
          auto r = gw.post(client, "test-model", streaming_body(client), true);
          ASSERT_EQ(r.status, 200);
          passed_text = read_stream(client, r.body).text.size();
          ASSERT_GE(passed_text, text.size());
        }
        const auto rec = gw.sink->wait();
        if (end == End::finished) {
          EXPECT_EQ(rec.status, 200);
          EXPECT_EQ(rec.output, 7u);
          EXPECT_EQ(rec.input, 25u);
          EXPECT_FALSE(rec.estimated);
          continue;
        }
        EXPECT_TRUE(rec.estimated);
        EXPECT_GE(rec.output, (passed_text + 3) / 4);
        if (u.input) {
          EXPECT_EQ(rec.input, *u.input);
        } else {
          EXPECT_GT(rec.input, 0u);
        }
        EXPECT_EQ(rec.charged, rec.input + rec.output);
        if (end == End::client_leaves) {
          EXPECT_EQ(rec.note, "客户端中断");
          EXPECT_EQ(rec.status, 200) << rec.error;
          // The relay let go of the upstream rather than read on for no one.
          const auto sent = endless->cut_after();
          ASSERT_TRUE(sent) << "the gateway kept reading";
          EXPECT_LT(*sent, EndlessLine::kCap);
        } else if (end == End::reset || end == End::error_event) {
          EXPECT_NE(rec.status, 200);
        }
      }
    }
  }
}

// What a stream held back to keep calls whole arrived before the provider's connection broke: the
// client gets it first, then the error. (An error the provider sends in its stream lets out what
// was held before it, in the decoder.)
TEST(Faults, WhatAStreamHeldGoesOutBeforeABrokenConnectionsError) {
  Gateway gw;
  fake::Server up([&](const fake::Seen&) {
    auto r =
        sse_reply(frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":)"
                        R"({"name":"first","arguments":"{}"}}]}}]})") +
                  frame(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":)"
                        R"({"name":"second","arguments":"{\"q\":1}"}}]}}]})") +
                  chat_chunk("held words"));
    r.reset = true;
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});
  for (K client : {K::anthropic, K::openai_responses, K::gemini}) {
    SCOPED_TRACE(model::name_of(client));
    auto r = gw.post(client, "test-model", streaming_body(client), true);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto seen = read_stream(client, r.body);
    EXPECT_EQ(seen.calls, (std::vector<std::pair<std::string, std::string>>{
                              {"first", "{}"}, {"second", R"({"q":1})"}}));
    EXPECT_EQ(seen.text, "held words");
    ASSERT_FALSE(seen.events.empty());
    EXPECT_TRUE(seen.events.back().is<ir::Event::Error>()) << r.body;
  }
}

TEST(Faults, BrokenEventStreamsFailOver) {
  Gateway gw;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"html", "<html><body>502 Bad Gateway</body></html>"},
      {"binary", std::string("\0\xff\xfe\n\n\x01\x02", 7)},
  };
  fake::Server good([](const fake::Seen&) {
    return sse_reply(stream_reply(K::openai_chat, {ir::Event::Text{"ok"}, ir::Event::Finish{}}));
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    gw.shared->health().retain({});
    const std::string body = cases[i].body;
    fake::Server broken([&](const fake::Seen&) { return sse_reply(body); });
    gw.configure(
        {provider("p1", "P1", K::openai_chat, broken), provider("p2", "P2", K::openai_chat, good)},
        {route("test-model", {{"p1", "a"}, {"p2", "a"}})});
    auto r = gw.post(K::anthropic, "test-model", streaming_body(K::anthropic), true);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(read_stream(K::anthropic, r.body).text, "ok");
    auto rec = gw.sink->wait(i);
    ASSERT_EQ(rec.trace.size(), 2u);
    EXPECT_GE(rec.trace[0].status, 500);
    EXPECT_EQ(rec.status, 200);
    EXPECT_TRUE(cooling(*gw.shared, "p1", 0));
  }

  EXPECT_TRUE(sessions_drain(*gw.server));
}

// Well-framed events that decode into nothing (data that is not JSON, only the end marker, JSON
// of no known event type) are no start: the attempt fails, the next provider serves the request,
// and with no provider left the client gets a 502 in its own dialect and the record says so.
TEST(Faults, EventStreamsWithNothingDecodableFailOver) {
  const std::string kUndecodable = "上游返回的内容无法解析";
  struct Case {
    const char* name;
    K upstream;
    K client;
    std::string body;
  } cases[] = {
      {"not json, converted", K::openai_chat, K::anthropic, frame("{oops") + frame("still not")},
      {"not json, passed through", K::openai_chat, K::openai_chat,
       frame("{oops") + frame("still not")},
      {"only the end marker", K::openai_chat, K::gemini, frame("[DONE]")},
      {"json of no known type", K::anthropic, K::openai_responses,
       frame(R"({"type":"ping"})", "ping") + frame(R"({"hello":1})")},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    const std::string body = c.body;
    fake::Server broken([&](const fake::Seen&) { return sse_reply(body); });
    fake::Server good([&](const fake::Seen&) {
      return sse_reply(stream_reply(c.upstream, {ir::Event::Text{"ok"}, ir::Event::Finish{}}));
    });
    gw.configure({provider("p1", "P1", c.upstream, broken), provider("p2", "P2", c.upstream, good)},
                 {route("pair", {{"p1", "a"}, {"p2", "a"}}), route("alone", {{"p1", "a"}})});

    auto r = gw.post(c.client, "pair", streaming_body(c.client, "pair"), true);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(read_stream(c.client, r.body).text, "ok");
    auto rec = gw.sink->wait(0);
    ASSERT_EQ(rec.trace.size(), 2u);
    EXPECT_EQ(rec.trace[0].status, 502);
    EXPECT_EQ(rec.trace[0].error, kUndecodable);
    EXPECT_EQ(rec.trace[1].status, 200);
    EXPECT_EQ(rec.status, 200);
    EXPECT_TRUE(cooling(*gw.shared, "p1", 0));
    EXPECT_FALSE(cooling(*gw.shared, "p2", 0));

    gw.shared->health().retain({});
    auto alone = gw.post(c.client, "alone", streaming_body(c.client, "alone"), true);
    EXPECT_EQ(alone.status, 502);
    EXPECT_EQ(error_message(alone.body), "P1: " + kUndecodable);
    rec = gw.sink->wait(1);
    EXPECT_EQ(rec.status, 502);
    EXPECT_EQ(rec.error, "P1: " + kUndecodable);
    ASSERT_EQ(rec.trace.size(), 1u);
    EXPECT_EQ(rec.trace[0].status, 502);
    EXPECT_EQ(gw.sink->count(), 2u);
    EXPECT_TRUE(cooling(*gw.shared, "p1", 0));
    EXPECT_TRUE(sessions_drain(*gw.server));
    ++n;
  }
  EXPECT_EQ(n, std::size(cases));
}

// Events that decode into nothing ahead of real content hold the start back without breaking the
// stream: the content arrives, and a passed-through stream keeps the leading events too.
TEST(Faults, UndecodableEventsAheadOfContentStillStart) {
  const std::string lead = frame(R"({"type":"ping"})", "ping");
  Gateway gw;
  fake::Server up([&](const fake::Seen&) {
    auto r = sse_reply(lead);
    r.pieces.push_back(
        {5ms, stream_reply(K::anthropic, {ir::Event::Text{"ok"}, ir::Event::Finish{}})});
    return r;
  });
  gw.configure({provider("p1", "P1", K::anthropic, up)}, {route("test-model", {{"p1", "a"}})});
  std::size_t n = 0;
  for (K client : {K::openai_chat, K::anthropic}) {
    SCOPED_TRACE(model::name_of(client));
    auto r = gw.post(client, "test-model", streaming_body(client), true);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(read_stream(client, r.body).text, "ok");
    if (client == K::anthropic) {
      EXPECT_EQ(r.body.rfind(lead, 0), 0u) << r.body;
    }
    auto rec = gw.sink->wait(n++);
    EXPECT_EQ(rec.status, 200);
    ASSERT_EQ(rec.trace.size(), 1u);
    EXPECT_EQ(rec.trace[0].status, 200);
  }
  EXPECT_TRUE(sessions_drain(*gw.server));
}

TEST(Faults, RateLimitsOnEveryKeyAnswer429AndCoolEachKey) {
  Gateway gw;
  std::atomic<int> calls{0};
  fake::Server limited([&](const fake::Seen&) {
    ++calls;
    auto r = json_reply(429, error_json("slow down"));
    r.headers.emplace_back("retry-after", "30");
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, limited, {"sk-a-0001", "sk-a-0002"}),
                provider("p2", "P2", K::openai_chat, limited, {"sk-b-0001", "sk-b-0002"})},
               {route("test-model", {{"p1", "a"}, {"p2", "a"}})});

  auto r = gw.post(K::openai_chat, "test-model", whole_body(K::openai_chat));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(calls.load(), 4);
  auto rec = gw.sink->wait(0);
  EXPECT_EQ(rec.status, 429);
  ASSERT_EQ(rec.trace.size(), 4u);
  for (const auto& hop : rec.trace) EXPECT_EQ(hop.status, 429);
  for (const char* p : {"p1", "p2"})
    for (std::size_t key = 0; key < 2; ++key) EXPECT_TRUE(cooling(*gw.shared, p, key)) << p << key;

  // The storm goes on: every later request is answered, recorded, and nothing piles up.
  for (int i = 0; i < 20; ++i) {
    auto again = gw.post(K::anthropic, "test-model", whole_body(K::anthropic));
    EXPECT_EQ(again.status, 429);
  }
  EXPECT_EQ(gw.sink->wait(20).status, 429);
  EXPECT_EQ(gw.sink->count(), 21u);
  EXPECT_TRUE(sessions_drain(*gw.server));
}

TEST(Faults, ClientGoingAwayMidStreamLeavesNothingBehind) {
  Gateway gw;
  fake::Server up([&](const fake::Seen&) {
    auto r = sse_reply("");
    // Long enough that only the client leaving can end it early.
    for (int i = 0; i < 3000; ++i) r.pieces.push_back({5ms, chat_chunk("word ")});
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const K k = c % 2 ? K::openai_chat : K::gemini;
      EXPECT_NE(gw.post_and_leave(k, "test-model", streaming_body(k), "word").find(" 200 "),
                std::string::npos);
    });
  }
  for (auto& t : clients) t.join();

  for (int c = 0; c < kClients; ++c) {
    auto rec = gw.sink->wait(static_cast<std::size_t>(c));
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.note, "客户端中断");
  }
  EXPECT_TRUE(sessions_drain(*gw.server));
  // The client leaving is not the provider's fault.
  EXPECT_FALSE(cooling(*gw.shared, "p1", 0));
  // Nothing is left reading from the upstream once the relays stopped.
  EXPECT_EQ(gw.sink->count(), static_cast<std::size_t>(kClients));
}

TEST(Faults, StoppingUnderLoadEndsEveryRequestAndAFreshListenerServesAgain) {
  Gateway gw;
  fake::Server up([](const fake::Seen& seen) {
    if (seen.body.find("\"stream\":true") == std::string::npos)
      return json_reply(200, whole_reply(K::openai_chat, text_response("ok")));
    auto r = sse_reply("");
    for (int i = 0; i < 200; ++i) r.pieces.push_back({5ms, chat_chunk("word ")});
    r.pieces.push_back({{}, frame("[DONE]")});
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  constexpr int kClients = 12;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const bool stream = c % 3 != 0;
      auto r =
          gw.post(K::openai_chat, "test-model",
                  stream ? streaming_body(K::openai_chat) : whole_body(K::openai_chat), stream);
      // Stopped streams end early; whatever arrived is a well-formed start or nothing at all.
      if (r.status != 0) ++answered;
    });
  }
  // Let the streams get going, then stop the listener while they run.
  for (int i = 0; i < 500 && up.requests().size() < static_cast<std::size_t>(kClients); ++i)
    std::this_thread::sleep_for(5ms);
  const std::uint16_t port = gw.port();
  fake::run(gw.runtime.context(), gw.server->stop(50ms));
  for (auto& t : clients) t.join();
  EXPECT_TRUE(sessions_drain(*gw.server));

  // Every request that reached the pipeline is recorded once, finished or cut off.
  const auto reached = up.requests().size();
  EXPECT_GE(gw.sink->count(), 1u);
  if (reached > 0) gw.sink->wait(reached - 1);
  EXPECT_EQ(gw.sink->count(), reached);

  // A new listener on the same port serves the same shared state.
  gateway::Server::BindError err;
  auto sh = gw.shared;
  gw.server = gateway::Server::start(
      gw.workers(), {"127.0.0.1"}, port,
      [sh](gateway::Request req) {
        return gateway::handle(gateway::Gate{sh, false}, std::move(req));
      },
      {}, &err);
  ASSERT_TRUE(gw.server) << err.text;
  auto r = gw.post(K::anthropic, "test-model", whole_body(K::anthropic));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_whole(K::anthropic, r.body).text, "ok");
  EXPECT_TRUE(sessions_drain(*gw.server));
}

}  // namespace
