// The main road through the gateway: every client dialect against every provider dialect, whole
// and streamed, carrying a tool call round trip and a text reply.

#include "chat_support.hpp"

#include "dialect/codecs.hpp"

#include <fmt/format.h>

namespace {

using namespace chattest;

// Drives each client dialect against each upstream dialect, whole and streamed, through a two-turn
// conversation. The scripted upstreams parse what the gateway sends in their own dialect and
// choose their reply from the request alone: a tool call first, then the answer once a tool result
// is present. The test reads the replies back in the client's dialect and builds the second turn
// from the first. Requests an upstream cannot accept are counted in one shared counter, checked at
// the end together with the records.
constexpr model::Kind kKinds[] = {model::Kind::openai_chat, model::Kind::openai_responses,
                                  model::Kind::anthropic, model::Kind::gemini};

// Tells the handler which turn it is serving. As the request itself carries the state, one server
// can be reused for all clients and modes without a reset.
bool has_tool_result(const ir::Request& req) {
  for (const auto& m : req.messages)
    for (const auto& p : m.parts)
      if (p.is<ir::Part::ToolResult>()) return true;
  return false;
}

// Gemini puts both the model and the choice of streaming into the path, while the other dialects
// use a fixed path and say it in the body. "up-model" has to match the target in the route.
std::string expected_path(model::Kind k, bool stream) {
  switch (k) {
    case model::Kind::openai_chat:
      return "/chat/completions";
    case model::Kind::openai_responses:
      return "/responses";
    case model::Kind::anthropic:
      return "/v1/messages";
    case model::Kind::gemini:
      break;
  }
  return stream ? "/v1beta/models/up-model:streamGenerateContent?alt=sse"
                : "/v1beta/models/up-model:generateContent";
}

// An upstream of one dialect: a tool call for a fresh conversation, the answer once the tool's
// result is in the request.
fake::Server::Handler scripted(model::Kind k, std::atomic<int>* bad) {
  // k is copied because the handler outlives this call. bad is only a pointer, so the counter must
  // outlive the servers; the test declares it before them for that reason.
  return [k, bad](const fake::Seen& seen) {
    auto doc = ir::parse_json(seen.body);
    // Gemini's choice is read from the path. For the others the body must have parsed, and a
    // stream member that is missing or not a boolean means a whole reply.
    const bool stream = k == model::Kind::gemini
                            ? seen.target.find("streamGenerateContent") != std::string::npos
                            : doc && ir::member(*doc, "stream") &&
                                  ir::member(*doc, "stream")->is_bool() &&
                                  ir::member(*doc, "stream")->as_bool();
    if (!doc || seen.target != expected_path(k, stream)) {
      ++*bad;
      return json_reply(400, error_json("unexpected request " + seen.target));
    }
    // Reading the request in the upstream's own dialect shows that the gateway's translation is
    // well formed, not merely sent to the right path.
    auto req = dialect::parse_request(k, *doc);
    if (!req) {
      ++*bad;
      return json_reply(400, error_json("unreadable request"));
    }
    const bool answer = has_tool_result(req.value());
    if (!stream) {
      ir::Response r;
      r.id = "up-1";
      r.model = "up-model";
      // The same counts are used for both turns and both modes, so the final loop can expect 12
      // and 7 in each record.
      r.usage = {12, 7, 0, 0, 0};
      if (answer) {
        r.parts.push_back(ir::Part::Text{"It is sunny"});
      } else {
        r.parts.push_back(
            ir::Part::ToolCall{"call_1", "get_weather", R"({"city":"Paris"})", std::nullopt});
        r.finish = ir::FinishReason::ToolCalls;
      }
      return json_reply(200, whole_reply(k, r));
    }
    std::vector<ir::Event> evs{ir::Event::Start{"up-1", "up-model", std::nullopt}};
    if (answer) {
      evs.push_back(ir::Event::Text{"It is "});
      evs.push_back(ir::Event::Text{"sunny"});
      evs.push_back(ir::Event::Usage{{12, 7, 0, 0, 0}});
      evs.push_back(ir::Event::Finish{ir::FinishReason::Stop});
    } else {
      evs.push_back(ir::Event::ToolCall{0, "call_1", "get_weather", std::nullopt});
      // The arguments are cut in the middle of the JSON, so neither piece parses by itself. The
      // index 0 ties both to the call announced before.
      evs.push_back(ir::Event::ToolArgs{0, R"({"city":)"});
      evs.push_back(ir::Event::ToolArgs{0, R"("Paris"})"});
      evs.push_back(ir::Event::Usage{{12, 7, 0, 0, 0}});
      evs.push_back(ir::Event::Finish{ir::FinishReason::ToolCalls});
    }
    return sse_reply(stream_reply(k, evs));
  };
}

ir::Tool weather_tool() {
  ir::Tool t;
  t.name = "get_weather";
  t.description = "Weather of a city";
  t.parameters = json::parse(
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
  return t;
}

TEST(ChatRoad, EveryDialectPairCarriesToolCallsAndText) {
  Gateway gw;
  std::atomic<int> bad{0};
  std::vector<std::unique_ptr<fake::Server>> ups;
  // Filled in the order of kKinds, so that ups[ui] below speaks the dialect kKinds[ui].
  for (auto k : kKinds) ups.push_back(std::make_unique<fake::Server>(scripted(k, &bad)));

  for (auto c : kKinds) {
    for (std::size_t ui = 0; ui < 4; ++ui) {
      const auto u = kKinds[ui];
      gw.configure({provider("p1", "Up", u, *ups[ui])},
                   {route("test-model", {{"p1", "up-model"}})});
      for (bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("client {} upstream {} stream {}", model::name_of(c),
                                 model::name_of(u), stream));
        ir::Request first = hello_request(stream);
        first.messages[0].parts[0] = ir::Part::Text{"What is the weather in Paris?"};
        first.tools.push_back(weather_tool());
        auto r1 = gw.post(c, "test-model", client_body(c, first, "test-model"), stream);
        ASSERT_EQ(r1.status, 200) << r1.body;
        Seen s1 = stream ? read_stream(c, r1.body) : read_whole(c, r1.body);
        ASSERT_EQ(s1.calls.size(), 1u) << r1.body;
        EXPECT_EQ(s1.calls[0].first, "get_weather");
        // Compared as parsed JSON, since spacing in the arguments may change on the way through a
        // dialect.
        EXPECT_EQ(json::parse(s1.calls[0].second), json::parse(R"({"city":"Paris"})"));
        if (stream) {
          EXPECT_EQ(r1.header("content-type"), "text/event-stream");
        }

        ir::Request second = first;
        // The history uses the fixed id call_1 in both the call and its result, because the two
        // have to refer to each other.
        second.messages.push_back(ir::Message{
            ir::Role::Assistant,
            {ir::Part::ToolCall{"call_1", "get_weather", R"({"city":"Paris"})", std::nullopt}}});
        second.messages.push_back(
            ir::Message{ir::Role::User,
                        {ir::Part::ToolResult{
                            "call_1", {ir::Part::Text{"sunny, 24C"}}, "get_weather", false}}});
        auto r2 = gw.post(c, "test-model", client_body(c, second, "test-model"), stream);
        ASSERT_EQ(r2.status, 200) << r2.body;
        Seen s2 = stream ? read_stream(c, r2.body) : read_whole(c, r2.body);
        EXPECT_EQ(s2.text, "It is sunny") << r2.body;
        EXPECT_TRUE(s2.calls.empty());
      }
    }
  }
  EXPECT_EQ(bad.load(), 0);
  // Every request was recorded once, as a success with the upstream's counts.
  for (std::size_t i = 0; i < 64; ++i) {
    // 4 clients x 4 upstreams x 2 modes x 2 turns make 64 records. The bound has to follow any
    // change to these numbers.
    auto rec = gw.sink->wait(i);
    EXPECT_EQ(rec.status, 200) << rec.error;
    EXPECT_EQ(rec.input, 12u);
    EXPECT_EQ(rec.output, 7u);
  }
}

}  // namespace
