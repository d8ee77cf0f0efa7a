// A coding agent that offers its tools only in an "additional_tools" input item, grouped in
// namespaces, runs a tool through providers of the other dialects: the provider gets the function
// tools under their own names, its call reaches the client under that name with the namespace the
// tool was offered in, and the tool's result, sent back the way the client sends it, reaches the
// provider. A provider of the client's own dialect gets the item as it was sent.

#include "chat_support.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace namespaced_tools_test {

using namespace chattest;
namespace fs = std::filesystem;

// The captured client requests live with the dialect goldens.
json::value fixture(const std::string& file) {
  fs::path dir = fs::path(__FILE__).parent_path();
  if (const char* d = std::getenv("ZZ_TEST_SOURCE_DIR")) dir = d;
  std::ifstream in(dir.parent_path() / "dialect" / "golden" / "codex" / file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = ir::parse_json(ss.str());
  EXPECT_TRUE(v && v->is_object()) << file;
  return v ? std::move(*v) : json::value(json::object());
}

const std::string kToolOutput = "2026-12-14T16:42:07+09:00";
const std::string kAnswer = "It is 16:42 in Tokyo.";
const std::string kArguments = R"({"timezone":"Asia/Tokyo"})";

struct Upstream {
  std::mutex mu;
  std::vector<ir::Request> seen;  // every request, as read in the provider's dialect
  std::vector<std::string> bodies;
};

bool stream_asked(model::Kind k, const fake::Seen& seen, const json::value& doc) {
  if (k == model::Kind::gemini)
    return seen.target.find("streamGenerateContent") != std::string::npos;
  const auto* s = ir::member(doc, "stream");
  return s && s->is_bool() && s->as_bool();
}

// Calls the clock tool for a fresh conversation and answers once its result is in the request.
fake::Server::Handler provider_of(model::Kind k, Upstream& up) {
  return [k, &up](const fake::Seen& seen) {
    auto doc = ir::parse_json(seen.body);
    if (!doc) return json_reply(400, error_json("not json"));
    auto req = dialect::parse_request(k, *doc);
    if (!req) return json_reply(400, error_json("unreadable request"));
    bool answer = false;
    for (const auto& m : req->messages)
      for (const auto& p : m.parts) answer = answer || p.is<ir::Part::ToolResult>();
    {
      std::lock_guard lock(up.mu);
      up.seen.push_back(*req);
      up.bodies.push_back(seen.body);
    }
    std::vector<ir::Event> evs{ir::Event::Start{"up-1", "up-model", std::nullopt}};
    ir::Response r;
    r.id = "up-1";
    r.model = "up-model";
    r.usage = {900, 20, 0, 0, 0};
    if (answer) {
      r.parts.push_back(ir::Part::Text{kAnswer});
      evs.push_back(ir::Event::Text{kAnswer});
    } else {
      r.parts.push_back(ir::Part::ToolCall{"call_up_7", "current_time", kArguments, std::nullopt});
      r.finish = ir::FinishReason::ToolCalls;
      evs.push_back(ir::Event::ToolCall{0, "call_up_7", "current_time", std::nullopt});
      evs.push_back(ir::Event::ToolArgs{0, R"({"timezone":)"});
      evs.push_back(ir::Event::ToolArgs{0, R"("Asia/Tokyo"})"});
    }
    evs.push_back(ir::Event::Usage{r.usage});
    evs.push_back(ir::Event::Finish{r.finish});
    if (stream_asked(k, seen, *doc)) return sse_reply(stream_reply(k, evs));
    return json_reply(200, whole_reply(k, r));
  };
}

// The function call items the client received: from the final "response.completed" frame of a
// stream, or from the "output" of a whole reply. Each item is checked against the frames that
// announced and closed it.
std::vector<json::object> calls_received(const std::string& body, bool stream) {
  std::vector<json::object> calls;
  json::value response;
  if (!stream) {
    auto doc = ir::parse_json(body);
    EXPECT_TRUE(doc) << body;
    if (doc) response = std::move(*doc);
  } else {
    sse::SseParser parser;
    auto events = parser.push(body);
    EXPECT_TRUE(events.ok());
    std::vector<json::object> done;
    for (const auto& e : events ? events.value() : std::vector<sse::SseEvent>{}) {
      auto data = ir::parse_json(e.data);
      if (!data) continue;
      if (e.event == "response.output_item.done" && ir::member(*data, "item"))
        done.push_back(data->at("item").as_object());
      if (e.event == "response.completed") response = data->at("response");
    }
    std::erase_if(done, [](const json::object& o) { return o.at("type") != "function_call"; });
    std::vector<json::object> completed;
    for (const auto& item : ir::arr_of(response, "output"))
      if (item.at("type") == "function_call") completed.push_back(item.as_object());
    EXPECT_EQ(done, completed) << body;
  }
  for (const auto& item : ir::arr_of(response, "output"))
    if (item.at("type") == "function_call") calls.push_back(item.as_object());
  return calls;
}

TEST(ChatNamespacedTools, RunOneToolThroughEveryOtherDialect) {
  Gateway gw;
  for (auto k : {model::Kind::anthropic, model::Kind::openai_chat, model::Kind::gemini}) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(fmt::format("provider {} stream {}", model::name_of(k), stream));
      Upstream up;
      fake::Server server(provider_of(k, up));
      gw.configure({provider("p1", "Up", k, server)},
                   {route("gpt-5.3-codex", {{"p1", "up-model"}})});
      const std::size_t records = gw.sink->count();

      json::value first = fixture("turn1.json");
      first.as_object()["stream"] = stream;
      auto r1 = gw.post(model::Kind::openai_responses, "gpt-5.3-codex", common::json::write(first),
                        stream);
      ASSERT_EQ(r1.status, 200) << r1.body;
      const auto calls = calls_received(r1.body, stream);
      ASSERT_EQ(calls.size(), 1u) << r1.body;
      EXPECT_EQ(calls[0].at("name"), "current_time");
      const auto* space = calls[0].if_contains("namespace");
      ASSERT_NE(space, nullptr) << r1.body;
      EXPECT_EQ(*space, "clock");
      EXPECT_EQ(json::parse(calls[0].at("arguments").as_string()), json::parse(kArguments));
      const std::string call_id(calls[0].at("call_id").as_string());
      EXPECT_FALSE(call_id.empty());

      // The provider was offered the tools of every namespace under their own names, the
      // freeform one as a function.
      {
        std::lock_guard lock(up.mu);
        ASSERT_EQ(up.seen.size(), 1u);
        std::vector<std::string> names;
        for (const auto& t : up.seen[0].tools) names.push_back(t.name);
        EXPECT_EQ(names, (std::vector<std::string>{"exec", "write_stdin", "update_plan",
                                                   "current_time", "spawn_agent", "wait_agent"}));
        EXPECT_EQ(up.bodies[0].find("additional_tools"), std::string::npos);
      }
      EXPECT_EQ(gw.sink->wait(records).note, "");

      // The client's next turn: its reasoning, the call item as it received it, and the result.
      json::value second = first;
      auto& input = second.as_object()["input"].as_array();
      input.push_back(json::parse(R"({"type":"reasoning","summary":[],"content":null,)"
                                  R"("encrypted_content":"gAAAAABo9kq1"})"));
      input.push_back(calls[0]);
      input.push_back(json::object{
          {"type", "function_call_output"}, {"call_id", call_id}, {"output", kToolOutput}});
      auto r2 = gw.post(model::Kind::openai_responses, "gpt-5.3-codex", common::json::write(second),
                        stream);
      ASSERT_EQ(r2.status, 200) << r2.body;
      const Seen answer = stream ? read_stream(model::Kind::openai_responses, r2.body)
                                 : read_whole(model::Kind::openai_responses, r2.body);
      EXPECT_EQ(answer.text, kAnswer) << r2.body;
      EXPECT_TRUE(answer.calls.empty());

      // The provider saw its own call under the tool's name, then the result.
      std::lock_guard lock(up.mu);
      ASSERT_EQ(up.seen.size(), 2u);
      const auto& msgs = up.seen[1].messages;
      ASSERT_GE(msgs.size(), 2u);
      const ir::Part::ToolCall* call = nullptr;
      for (const auto& p : msgs[msgs.size() - 2].parts)
        if (const auto* c = p.as<ir::Part::ToolCall>()) call = c;
      ASSERT_NE(call, nullptr) << up.bodies[1];
      EXPECT_EQ(call->name, "current_time");
      EXPECT_EQ(json::parse(call->arguments), json::parse(kArguments));
      const ir::Part::ToolResult* result = nullptr;
      for (const auto& p : msgs.back().parts)
        if (const auto* r = p.as<ir::Part::ToolResult>()) result = r;
      ASSERT_NE(result, nullptr) << up.bodies[1];
      EXPECT_EQ(ir::plain_text(result->content), kToolOutput);
      if (k != model::Kind::gemini) {
        // Gemini pairs a result with its call by name; the others by the call's id.
        EXPECT_EQ(result->tool_call_id, call->id);
        EXPECT_EQ(call->id, "call_up_7");
      }
    }
  }
}

// Toward a provider of the client's own dialect the request goes out as the client sent it, the
// tools item and its namespaces included.
TEST(ChatNamespacedTools, AProviderOfTheClientsDialectGetsTheItemAsSent) {
  Gateway gw;
  Upstream up;
  fake::Server server(provider_of(model::Kind::openai_responses, up));
  gw.configure({provider("p1", "Up", model::Kind::openai_responses, server)},
               {route("gpt-5.3-codex", {{"p1", "up-model"}})});
  const json::value sent = fixture("turn2.json");
  auto r = gw.post(model::Kind::openai_responses, "gpt-5.3-codex", common::json::write(sent), true);
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lock(up.mu);
  ASSERT_EQ(up.bodies.size(), 1u);
  json::value got = json::parse(up.bodies[0]);
  EXPECT_EQ(got.at("model"), "up-model");
  got.as_object()["model"] = sent.at("model");
  EXPECT_EQ(got, sent);
}

}  // namespace namespaced_tools_test
