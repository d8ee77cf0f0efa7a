// Streamed replies through the gateway: the start check and fail-over on an early error event,
// pass-through and converted streams, usage taken or estimated, error frames, the idle time-out
// and a client that goes away.

#include "chat_support.hpp"

#include "dialect/dialect.hpp"
#include "dialect/openai_chat.hpp"
#include "support/overlapping_streams.hpp"

#include <fmt/format.h>

namespace {

using namespace chattest;
using K = model::Kind;

// Builds an Anthropic error event: the object's own type is "error", and the inner type is what
// the gateway turns into a status. The tests below rely on that mapping: overloaded_error gives
// 529, rate_limit_error 429, invalid_request_error 400 and api_error 502.
std::string anthropic_error(std::string_view type, std::string_view message) {
  json::object err{{"type", type}, {"message", message}};
  json::object o{{"type", "error"}, {"error", err}};
  return frame(json::serialize(o), "error");
}

// The body comes from the dialect's own request builder, so one helper serves every client
// dialect. The usage flag matters for OpenAI chat alone; for other kinds it changes nothing. The
// model is fixed to "test-model", so a test with another route must overwrite the "model" member
// afterwards.
std::string stream_body(K k, bool usage = false) {
  ir::Request r = hello_request(true);
  auto v = dialect::build_request(k, r, dialect::Target{"test-model", false});
  if (k == K::openai_chat) {
    // Both branches force the option, so the result does not depend on what build_request put
    // there. Without the erase, a body meant to come from a client that did not ask for usage
    // might still ask for it.
    if (usage)
      v.as_object()["stream_options"] = json::object{{"include_usage", true}};
    else
      v.as_object().erase("stream_options");
  }
  return common::json::write(v);
}

// Turns frames into the bytes a client would receive, so that the end of a reply body can be
// compared with an expected set of error frames.
std::string joined(const std::vector<sse::SseOut>& frames) {
  std::string out;
  for (const auto& f : frames) f.append_to(out);
  return out;
}

TEST(ChatStream, PassThroughDropsTheUsageChunkTheGatewayAskedFor) {
  Gateway gw;
  // The shape of a chat stream with usage turned on: two text chunks, a chunk with the finish
  // reason, then a chunk with an empty choices array that carries the counts, then the closing
  // marker. The fourth frame is the one that must be held back or passed on.
  std::string upstream_stream =
      chat_chunk("Hel") + chat_chunk("lo") +
      frame(
          R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
      frame(
          R"({"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":21,"completion_tokens":9,"total_tokens":30}})") +
      frame("[DONE]");
  fake::Server up([&](const fake::Seen&) { return sse_reply(upstream_stream); });
  gw.configure({provider("p1", "P1", K::openai_chat, up)},
               {route("test-model", {{"p1", "test-model"}})});

  auto r = gw.post(K::openai_chat, "test-model", stream_body(K::openai_chat), true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  // The upstream was asked for usage; the client, which did not ask, never sees that chunk.
  auto sent = json::parse(up.requests().at(0).body);
  EXPECT_EQ(sent.at_pointer("/stream_options/include_usage"), true);
  EXPECT_EQ(r.body.find("\"usage\""), std::string::npos);
  EXPECT_EQ(read_stream(K::openai_chat, r.body).text, "Hello");
  EXPECT_NE(r.body.find("[DONE]"), std::string::npos);
  auto rec = gw.sink->wait();
  // The counts come from the chunk that was withheld from the client, so the gateway has to read
  // it before dropping it. Since the provider reported them, nothing is marked as estimated.
  EXPECT_EQ(rec.input, 21u);
  EXPECT_EQ(rec.output, 9u);
  EXPECT_FALSE(rec.estimated);
  EXPECT_EQ(rec.status, 200);

  // A client that asked for usage gets the upstream's bytes exactly.
  auto asked = gw.post(K::openai_chat, "test-model", stream_body(K::openai_chat, true), true);
  // Same route and same upstream bytes as before; the request's include_usage is the sole
  // difference. Comparing the whole body shows that pass-through neither re-encodes nor reorders a
  // frame.
  EXPECT_EQ(asked.body, upstream_stream);
}

TEST(ChatStream, ConvertedStreamWithoutUsageIsEstimated) {
  Gateway gw;
  // Neither event carries usage metadata, which forces the estimate. The text mixes Latin letters
  // and Chinese characters so that both enter the count, and it spans two events so that a count
  // of just one of them would fall short.
  std::string gemini_stream =
      frame(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"HelloWorld"}]}}]})") +
      frame(
          R"({"candidates":[{"content":{"role":"model","parts":[{"text":"你好吗"}]},"finishReason":"STOP"}]})");
  fake::Server up([&](const fake::Seen&) { return sse_reply(gemini_stream); });
  gw.configure({provider("p1", "P1", K::gemini, up)}, {route("test-model", {{"p1", "g"}})});

  auto r = gw.post(K::openai_chat, "test-model", stream_body(K::openai_chat, true), true);
  ASSERT_EQ(r.status, 200);
  auto seen = read_stream(K::openai_chat, r.body);
  EXPECT_EQ(seen.text, "HelloWorld你好吗");
  EXPECT_EQ(seen.usage_events, 1);
  // The usage report comes before the closing marker.
  ASSERT_FALSE(seen.events.empty());
  // The 6 covers ten Latin letters and three Chinese characters. A flat four to a token would give
  // at most 4 by characters (13) or 5 by UTF-8 bytes (19), so the Chinese text has to weigh more
  // than the Latin text. The record below must show the same number as the client saw.
  auto usage_at = r.body.find("\"completion_tokens\":6");
  EXPECT_NE(usage_at, std::string::npos) << r.body;
  EXPECT_LT(usage_at, r.body.find("[DONE]"));
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.output, 6u);
  EXPECT_GT(rec.input, 0u);
  EXPECT_TRUE(rec.estimated);
  EXPECT_EQ(rec.status, 200);
}

TEST(ChatStream, ErrorAfterSomeTextEndsTheClientStream) {
  Gateway gw;
  std::vector<ir::Event> evs{ir::Event::Start{"m1", "up", std::nullopt},
                             ir::Event::Text{"partial "}};
  auto frames = stream_frames(K::anthropic, evs, false);
  std::string head;
  for (auto& f : frames) head += f;
  // The provider's key and a bearer token in the message must not reach the client or the log.
  std::string rest =
      anthropic_error("overloaded_error", "Overloaded for sk-test-0001 (Bearer abcdefghijkl)");
  // Text and a normal ending placed after the error. If the relay kept reading past the error,
  // "more" would show up in the client's body, which the checks below rule out.
  rest += frame(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"more"}})",
      "content_block_delta");
  rest += frame(R"({"type":"message_stop"})", "message_stop");
  fake::Server up([&](const fake::Seen&) {
    auto r = sse_reply(head);
    // Arrives after the start check has passed.
    r.pieces.push_back({std::chrono::milliseconds(30), rest});
    return r;
  });
  gw.configure({provider("p1", "P1", K::anthropic, up)}, {route("test-model", {{"p1", "a"}})});

  // Both secrets are replaced by an ellipsis while the words around them stay, so the message is
  // still useful. The same cleaned text is expected in the client's error frames and in the
  // record.
  const std::string cleaned = "Overloaded for … (Bearer …)";
  auto r = gw.post(K::openai_chat, "test-model", stream_body(K::openai_chat), true);
  // The HTTP status stays 200 because the head and some text had already gone out when the error
  // came. The failure shows in the stream's last frames and in the record's status, 529.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(read_stream(K::openai_chat, r.body).text, "partial ");
  const auto tail = joined(dialect::stream_error(K::openai_chat, 529, cleaned));
  // Guards the next line: with a body shorter than the tail, the unsigned subtraction would wrap
  // around and substr would throw instead of giving a readable failure.
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;
  EXPECT_EQ(r.body.find("more"), std::string::npos);
  EXPECT_EQ(r.body.find("sk-test-0001"), std::string::npos);
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.status, 529);
  EXPECT_EQ(rec.error, cleaned);

  // Passed through (Anthropic client): the upstream's error frame, cleaned, and nothing after it.
  auto p = gw.post(K::anthropic, "test-model", stream_body(K::anthropic), true);
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.body.find("more"), std::string::npos);
  EXPECT_EQ(p.body.find("sk-test-0001"), std::string::npos);
  EXPECT_NE(p.body.find("Bearer …"), std::string::npos);
  EXPECT_EQ(p.body.find("message_stop"), std::string::npos);
  // Index 1 is the record of this second request; index 0 belongs to the converted one above.
  auto prec = gw.sink->wait(1);
  EXPECT_EQ(prec.status, 529);
  EXPECT_EQ(prec.error, cleaned);
}

TEST(ChatStream, EarlyErrorEventFailsOverLikeAnHttpStatus) {
  Gateway gw;
  // The error is the very first event, so nothing has been sent to the client yet and the gateway
  // can still try the next provider unseen.
  fake::Server limited([](const fake::Seen&) {
    return sse_reply(anthropic_error("rate_limit_error", "slow down"));
  });
  fake::Server good([](const fake::Seen&) {
    return sse_reply(stream_reply(
        K::anthropic, {ir::Event::Start{"m", "up", std::nullopt}, ir::Event::Text{"fine"},
                       ir::Event::Usage{{3, 1, 0, 0, 0}}, ir::Event::Finish{}}));
  });
  fake::Server final_error(
      [](const fake::Seen&) { return sse_reply(anthropic_error("invalid_request_error", "bad")); });
  // Both routes have p2 as their second choice. The first route must reach it after a 429; the
  // second must not, though it could, because a 400 is final.
  gw.configure(
      {provider("p1", "P1", K::anthropic, limited), provider("p2", "P2", K::anthropic, good),
       provider("p3", "P3", K::anthropic, final_error)},
      {route("test-model", {{"p1", "a"}, {"p2", "a"}}),
       route("bad-model", {{"p3", "a"}, {"p2", "a"}})});

  auto r = gw.post(K::openai_chat, "test-model", stream_body(K::openai_chat), true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(read_stream(K::openai_chat, r.body).text, "fine");
  auto rec = gw.sink->wait();
  // The trace holds one entry for each attempt in route order: the failed p1, then p2, which
  // answered.
  ASSERT_EQ(rec.trace.size(), 2u);
  EXPECT_EQ(rec.trace[0].status, 429);
  EXPECT_EQ(rec.trace[0].error, "slow down");
  EXPECT_TRUE(gw.shared->health().cooldown_left("p1", 0).has_value());  // rate-limited class

  // An early 400 error event ends the attempts: the client gets it as an HTTP error.
  auto b = gw.post(K::openai_chat, "bad-model", common::json::write([] {
                     auto v = json::parse(stream_body(K::openai_chat));
                     v.as_object()["model"] = "bad-model";
                     return v;
                   }()),
                   true);
  EXPECT_EQ(b.status, 400);
  // When an attempt's error goes to the client as an HTTP error, the provider's display name is
  // put before the upstream's message.
  EXPECT_EQ(error_message(b.body), "P3: bad");
  // The one request is from the first route. A second would mean that the 400 had failed over to
  // p2.
  EXPECT_TRUE(good.requests().size() == 1u);
}

TEST(ChatStream, StartCheckFailures) {
  Gateway gw;
  // The limit lies below the ten-second pause of the silent server, so the first attempt runs into
  // the time-out and not into the late frame.
  gw.settings([](gateway::GatewaySettings& s) { s.first_byte_timeout = std::chrono::seconds(5); });
  fake::Server silent([](const fake::Seen&) {
    // An empty first piece sends the response head without an event. A 200 head alone therefore
    // does not pass the start check; it takes an event.
    auto r = sse_reply("");
    r.pieces.push_back({std::chrono::milliseconds(10'000), frame("{}")});
    return r;
  });
  // Here the body ends at once without an event. That is a different failure from silence: 502
  // with its own message, where the silent server gives 504.
  fake::Server empty([](const fake::Seen&) { return sse_reply(""); });
  fake::Server good([](const fake::Seen&) {
    return sse_reply(stream_reply(K::openai_chat, {ir::Event::Text{"ok"}, ir::Event::Finish{}}));
  });
  gw.configure(
      {provider("p1", "P1", K::openai_chat, silent), provider("p2", "P2", K::openai_chat, empty),
       provider("p3", "P3", K::openai_chat, good)},
      {route("test-model", {{"p1", "a"}, {"p2", "a"}, {"p3", "a"}})});
  auto r = gw.post(K::anthropic, "test-model", stream_body(K::anthropic), true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(read_stream(K::anthropic, r.body).text, "ok");
  auto rec = gw.sink->wait();
  ASSERT_EQ(rec.trace.size(), 3u);
  EXPECT_EQ(rec.trace[0].status, 504);
  EXPECT_EQ(rec.trace[0].error, "上游长时间没有开始返回内容");
  EXPECT_EQ(rec.trace[1].status, 502);
  EXPECT_EQ(rec.trace[1].error, "上游没有返回任何内容");
  EXPECT_EQ(rec.trace[2].status, 200);
}

TEST(ChatStream, IdleTimeoutEndsTheStreamWithOneSetOfErrorFrames) {
  Gateway gw;
  // Seven seconds is less than the ten-second gap before "late", and the number reappears in the
  // error text expected below, so the two must be changed together.
  gw.settings([](gateway::GatewaySettings& s) { s.stream_idle_timeout = std::chrono::seconds(7); });
  fake::Server up([](const fake::Seen&) {
    auto r = sse_reply("");
    // These chunks come without a delay and carry the reply past the start check. What stops the
    // stream later is thus the idle limit and not the first-byte limit.
    for (int i = 0; i < 5; ++i) r.pieces.push_back({{}, chat_chunk(fmt::format("t{} ", i))});
    r.pieces.push_back({std::chrono::milliseconds(10'000), chat_chunk("late")});
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  const std::string text = "上游超过 7 秒没有新数据";
  auto r = gw.post(K::anthropic, "test-model", stream_body(K::anthropic), true);
  ASSERT_EQ(r.status, 200);
  auto seen = read_stream(K::anthropic, r.body);
  EXPECT_EQ(seen.text, "t0 t1 t2 t3 t4 ");
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->message, text);
  // The end of the body must equal one full set of Anthropic error frames for status 504. Frames
  // added after that set would shift the tail and fail the comparison.
  const auto tail = joined(dialect::stream_error(K::anthropic, 504, text));
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  EXPECT_EQ(r.body.find("late"), std::string::npos);
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.status, 504);
  EXPECT_EQ(rec.error, text);
  EXPECT_TRUE(rec.estimated);
  // A time-out in mid-stream counts against the provider even though the client got a 200 head:
  // one failure is noted and a cooldown begins.
  auto st = gw.shared->health().state("p1", 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->failures, 1u);
  EXPECT_TRUE(gw.shared->health().cooldown_left("p1", 0).has_value());
}

TEST(ChatStream, NothingFollowsTheEndOfAClientStream) {
  Gateway gw;
  gw.settings([](gateway::GatewaySettings& s) { s.stream_idle_timeout = std::chrono::seconds(3); });
  // Pass-through: the upstream's own closing marker, then silence; the client's stream is complete
  // and no time-out frames follow it.
  const std::string complete = chat_chunk("done") + frame("[DONE]");
  fake::Server closing([&](const fake::Seen&) {
    auto r = sse_reply(complete);
    r.pieces.push_back({std::chrono::milliseconds(10'000), chat_chunk("late")});
    return r;
  });
  // Pass-through: an error event, then silence: one error, no second one from the time-out.
  const std::string failing = anthropic_error("api_error", "went wrong");
  fake::Server erroring([&](const fake::Seen&) {
    auto r = sse_reply("");
    // A message_start goes first so that the start check passes. Were the error the first event,
    // it would be handled as a failed attempt, as in the early-error test, and no stream would be
    // open.
    r.pieces.push_back(
        {{},
         frame(
             R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"x","content":[],"usage":{"input_tokens":5,"output_tokens":0}}})",
             "message_start")});
    r.pieces.push_back({std::chrono::milliseconds(30), failing});
    r.pieces.push_back(
        {std::chrono::milliseconds(10'000), frame(R"({"type":"message_stop"})", "message_stop")});
    return r;
  });
  gw.configure(
      {provider("p1", "P1", K::openai_chat, closing), provider("p2", "P2", K::anthropic, erroring)},
      {route("closing", {{"p1", "a"}}), route("erroring", {{"p2", "a"}})});

  // Asks for usage, so that a chat client in pass-through gets the upstream's bytes unchanged and
  // can be compared with them. The model name is replaced to match the route.
  auto body_for = [](K k, const char* m) {
    auto v = json::parse(stream_body(k, true));
    v.as_object()["model"] = m;
    return common::json::write(v);
  };
  auto r = gw.post(K::openai_chat, "closing", body_for(K::openai_chat, "closing"), true);
  EXPECT_EQ(r.body, complete);
  EXPECT_EQ(gw.sink->wait(0).status, 200);

  auto e = gw.post(K::anthropic, "erroring", body_for(K::anthropic, "erroring"), true);
  // Equal first and last positions mean that the marker does not occur twice; the next check shows
  // that the error did arrive. The missing "504" shows that no time-out frames were added after
  // it.
  EXPECT_EQ(e.body.find("event: error"), e.body.rfind("event: error"));
  EXPECT_NE(e.body.find("went wrong"), std::string::npos);
  EXPECT_EQ(e.body.find("504"), std::string::npos);
  auto rec = gw.sink->wait(1);
  EXPECT_EQ(rec.status, 502);
  EXPECT_EQ(rec.error, "went wrong");
}

// The relay stops reading at the client's closing frame; when the upstream's body ended with it,
// the upstream connection carries the next request, and when it has not, nothing waits for it.
TEST(ChatStream, AStreamThatEndedWithItsBodyLeavesItsConnectionForTheNext) {
  Gateway gw(20ms, 1);
  const std::string complete = chat_chunk("done") + frame("[DONE]");
  // The closing event comes after the head and the first event, in a read of its own.
  auto reply = [&](bool end_with_last) {
    auto r = sse_reply(chat_chunk("done"));
    r.pieces.push_back({std::chrono::milliseconds(20), frame("[DONE]")});
    // The extra piece keeps the body open for ten seconds after the closing marker, so the
    // response is unfinished when the relay stops reading.
    if (!end_with_last) r.pieces.push_back({std::chrono::milliseconds(10'000), "x"});
    r.end_with_last = end_with_last;
    return r;
  };
  fake::Server whole([&](const fake::Seen&) { return reply(true); });
  fake::Server trailing([&](const fake::Seen&) { return reply(false); });
  gw.configure(
      {provider("p1", "P1", K::openai_chat, whole), provider("p2", "P2", K::openai_chat, trailing)},
      {route("whole", {{"p1", "a"}}), route("trailing", {{"p2", "a"}})});
  auto body_for = [](const char* m) {
    auto v = json::parse(stream_body(K::openai_chat, true));
    v.as_object()["model"] = m;
    return common::json::write(v);
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gw.post(K::openai_chat, "whole", body_for("whole"), true).body, complete);
    EXPECT_EQ(gw.post(K::openai_chat, "trailing", body_for("trailing"), true).body, complete);
  }
  // Three requests went to each server in turn. The finished bodies let one connection serve all
  // three. A connection whose body is still running cannot carry another request, so each trailing
  // reply needed a new one.
  EXPECT_EQ(whole.connections(), 1);
  EXPECT_EQ(trailing.connections(), 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gw.sink->wait(i).status, 200);
}

TEST(ChatStream, ClientGoingAwayStopsTheRelayAndStillRecords) {
  Gateway gw;
  std::atomic<bool> stop{false};
  fake::Server up([&](const fake::Seen&) {
    auto r = sse_reply("");
    // 400 pieces at 10 ms apart make a stream of about four seconds, so the client leaves at the
    // first "word" while the upstream still has plenty to send.
    for (int i = 0; i < 400; ++i)
      r.pieces.push_back({std::chrono::milliseconds(10), chat_chunk("word ")});
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "a"}})});

  const std::string got =
      gw.post_and_leave(K::anthropic, "test-model", stream_body(K::anthropic), "word");
  EXPECT_NE(got.find("200"), std::string::npos);

  auto rec = gw.sink->wait();
  // A client that leaves is not a provider failure: the status stays 200 and the note tells what
  // happened. The upstream had sent no usage by then, so both counts are estimates, with the
  // output taken from the text relayed so far.
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.note, "客户端中断");
  EXPECT_TRUE(rec.estimated);
  EXPECT_GT(rec.input, 0u);
  EXPECT_GT(rec.output, 0u);
}

// A call of a responses or Anthropic provider ends with its own item or block, so what follows it
// need not wait. (An OpenAI chat provider's calls never say they are done: what follows its first
// call waits for the reply's finish, as the decoder's own tests show.)
TEST(ChatStream, WhatFollowsACallGoesOutWithoutWaitingForTheEnd) {
  using E = ir::Event;
  // One pairing of dialects. The event in "after" follows the first call, and "until" is a piece
  // of its text: the client reads until it sees that text and then leaves.
  struct Case {
    std::string name;
    K upstream;
    K client;
    E after;
    std::string until;
  };
  const Case cases[] = {
      {"text after a responses call", K::openai_responses, K::anthropic, E{E::Text{"late words"}},
       "late words"},
      {"text after an anthropic call", K::anthropic, K::openai_responses, E{E::Text{"late words"}},
       "late words"},
      {"second responses call", K::openai_responses, K::anthropic,
       E{E::ToolCall{1, "call_2", "second_tool", {}}}, "second_tool"},
      {"second anthropic call", K::anthropic, K::openai_responses,
       E{E::ToolCall{1, "call_2", "second_tool", {}}}, "second_tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    fake::Server up([&](const fake::Seen&) {
      // The upstream's own frames.
      auto enc = dialect::encoder(c.upstream, "up-model", true);
      std::string now;
      // Start, a complete first call and the event after it are sent together at once. The call's
      // end is not an event of its own here; the upstream's encoder has to express it in its
      // frames.
      for (const auto& e :
           {E{E::Start{"s", "up-model", 5}}, E{E::ToolCall{0, "call_1", "first_tool", {}}},
            E{E::ToolArgs{0, "{\"a\":1}"}}, c.after})
        for (const auto& f : enc->encode(e)) f.append_to(now);
      auto r = sse_reply(now);
      // The stream stays open long after: what came must not wait for its end.
      r.pieces.push_back({std::chrono::milliseconds(10'000), joined(enc->finish())});
      return r;
    });
    gw.configure({provider("p1", "P1", c.upstream, up)}, {route("test-model", {{"p1", "m"}})});
    const std::string got =
        gw.post_and_leave(c.client, "test-model", stream_body(c.client), c.until);
    EXPECT_NE(got.find(c.until), std::string::npos) << got;
    EXPECT_NE(got.find("first_tool"), std::string::npos);
    // Neither client dialect's closing frame may be present. This proves that the awaited text
    // came while the reply was still open, and not in a burst at its end.
    EXPECT_EQ(got.find("message_stop"), std::string::npos) << got;
    EXPECT_EQ(got.find("response.completed"), std::string::npos) << got;
  }
}

// Providers whose output overlaps (an Anthropic block or a responses item that begins before an
// earlier one ended, text between one call's fragments, interleaved fragments of parallel chat
// calls): every client of another dialect gets every call whole in its own block or item, and all
// the text; a responses client also in its "response.function_call_arguments.done" and
// "response.output_item.done" frames and in the final "response.completed".
TEST(ChatStream, OverlappingOutputReachesEveryClientWithEveryCallWhole) {
  // The expected arguments, keyed by call id. The checks on the responses frames compare whole
  // maps, so a lost, extra or mixed-up call fails them as well.
  const std::map<std::string, std::string> want = {{"call_first", R"({"a":1})"},
                                                   {"call_second", R"({"b":2})"}};
  for (const auto& stream : overlapping::all()) {
    Gateway gw;
    fake::Server up([&](const fake::Seen&) { return sse_reply(stream.sse); });
    gw.configure({provider("p1", "P1", stream.upstream, up)}, {route("test-model", {{"p1", "m"}})});
    for (K client : {K::anthropic, K::openai_chat, K::openai_responses, K::gemini}) {
      // A client of the upstream's own dialect is left out, since this test is about converted
      // streams.
      if (client == stream.upstream) continue;
      SCOPED_TRACE(std::string(model::name_of(stream.upstream)) + " -> " +
                   std::string(model::name_of(client)));
      auto r = gw.post(client, "test-model", stream_body(client), true);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto seen = read_stream(client, r.body);
      EXPECT_FALSE(seen.error) << r.body;
      // These pairs hold the tool's name and its arguments in the order they reached the client,
      // so the order of the calls is checked along with their content.
      EXPECT_EQ(seen.calls,
                (std::vector<std::pair<std::string, std::string>>{
                    {"first", want.at("call_first")}, {"second", want.at("call_second")}}));
      EXPECT_EQ(seen.text, "Reading both. Done.");
      EXPECT_EQ(overlapping::order_fault(client, r.body), "");
      if (client != K::openai_responses) continue;
      const auto calls = overlapping::responses_calls(r.body);
      EXPECT_EQ(calls.args_done, want);
      EXPECT_EQ(calls.item_done, want);
      EXPECT_EQ(calls.completed, want);
    }
  }
}

TEST(ChatStream, ASurrogatePairSplitBetweenEventsArrivesAsOneCharacter) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) {
    auto chunk = [](std::string_view escaped) {
      return frame(
          R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
          std::string(escaped) + R"("}}]})");
    };
    // The first two chunks split one character: d83d and de00 together make U+1F600, which is F0
    // 9F 98 80 in UTF-8. The third ends with a high half, and the "y" after it is no partner.
    return sse_reply(chunk(R"(ab\ud83d)") + chunk(R"(\ude00cd)") + chunk(R"(x\ud800)") +
                     chunk("y") + frame("[DONE]"));
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "m"}})});
  auto r = gw.post(K::anthropic, "test-model", stream_body(K::anthropic), true);
  ASSERT_EQ(r.status, 200) << r.body;
  // A high half whose partner never comes is left out rather than kept as a broken character.
  EXPECT_EQ(read_stream(K::anthropic, r.body).text,
            "ab\xF0\x9F\x98\x80"
            "cdxy");
}

}  // namespace
