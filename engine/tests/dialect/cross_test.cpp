// Translation between the four dialects: the stream codec factories, golden translations from one
// dialect into another, and round trips of a shared fixture set through every pair of dialects.

#include "common/json.hpp"
#include "dialect/anthropic.hpp"
#include "dialect/codecs.hpp"
#include "dialect/dialect.hpp"
#include "dialect/gemini.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"
#include "support/overlapping_streams.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ir::Part;
using ir::Role;
using model::Kind;

constexpr Kind kKinds[] = {Kind::openai_chat, Kind::openai_responses, Kind::anthropic,
                           Kind::gemini};

json::value cross_js(std::string_view text) {
  auto v = ir::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}
std::string cross_w(const json::value& v) { return common::json::write(v); }

using dialect::build_request;
using dialect::build_response;
using dialect::parse_request;
using dialect::parse_response;

std::string name(Kind k) { return std::string(model::name_of(k)); }

// A client request in dialect `client` as the gateway would send it to an upstream of dialect
// `upstream`: the client body parsed, the model set as the gateway sets it, the upstream body built.
json::value translate(Kind client, Kind upstream, const json::value& body, bool stream = false) {
  auto req = parse_request(client, body);
  EXPECT_TRUE(req.ok());
  if (!req.ok()) return nullptr;
  if (client == Kind::gemini) {
    req->model = "client-model";
    req->stream = stream;
  }
  return build_request(upstream, *req, {"up", false});
}

// Feeds upstream frames of one dialect through its decoder into a client encoder of another.
std::vector<sse::SseOut> relay(Kind upstream, Kind client, const std::vector<sse::SseEvent>& events,
                               bool include_usage = false) {
  auto dec = dialect::decoder(upstream, dialect::takes_calls_whole(client));
  auto enc = dialect::encoder(client, "client-model", include_usage);
  std::vector<sse::SseOut> out;
  auto add = [&](std::vector<sse::SseOut> frames) {
    out.insert(out.end(), frames.begin(), frames.end());
  };
  for (const auto& e : events)
    for (const auto& ev : dec->feed(e)) add(enc->encode(ev));
  for (const auto& ev : dec->finish()) add(enc->encode(ev));
  add(enc->finish());
  return out;
}

sse::SseEvent as_event(const sse::SseOut& out) {
  sse::SseEvent e;
  e.event = out.event;
  e.data = out.data;
  return e;
}

// ---- Factories --------------------------------------------------------------------------------

// Replaces the values the encoders make up (random ids, the clock), so that frames can be
// compared; ids that came from the upstream stay visible.
bool made_up_id(std::string_view key, std::string_view s) {
  auto random_tail = [](std::string_view t, std::size_t min) {
    return t.size() >= min &&
           t.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
  };
  if (key == "responseId" && s.size() == 22 && random_tail(s, 22)) return true;
  for (std::string_view prefix :
       {"msg_", "chatcmpl-", "resp_", "rs_", "fc_", "ctc_", "call_", "toolu_"})
    if (s.starts_with(prefix) && random_tail(s.substr(prefix.size()), 12)) return true;
  return false;
}

// Made-up ids become "ID1", "ID2", … by first appearance, so that a call and its result still
// visibly share one id.
using IdNames = std::map<std::string, std::string>;

void mask_volatile(json::value& v, IdNames& names) {
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      const std::string_view key = kv.key();
      if ((key == "created" || key == "created_at") && kv.value().is_number()) {
        kv.value() = 0;
      } else if (kv.value().is_string() && made_up_id(key, kv.value().get_string())) {
        const std::string raw(kv.value().get_string());
        auto [it, fresh] = names.try_emplace(raw, "ID" + std::to_string(names.size() + 1));
        kv.value() = it->second;
      } else {
        mask_volatile(kv.value(), names);
      }
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) mask_volatile(e, names);
  }
}

std::vector<std::string> masked(const std::vector<sse::SseOut>& frames) {
  std::vector<std::string> out;
  IdNames names;
  for (const auto& f : frames) {
    std::string line = f.event.value_or("-") + " ";
    if (auto v = ir::parse_json(f.data)) {
      mask_volatile(*v, names);
      line += cross_w(*v);
    } else {
      line += f.data;
    }
    out.push_back(std::move(line));
  }
  return out;
}

const std::vector<ir::Event>& sample_events() {
  static const std::vector<ir::Event> events = {
      ir::Event::Start{"up-1", "up-model", 12u},
      ir::Event::Thinking{"hm"},
      ir::Event::Text{"Hel"},
      ir::Event::Text{"lo"},
      ir::Event::ToolCall{0, "call_1", "f", std::nullopt},
      ir::Event::ToolArgs{0, "{\"a\":"},
      ir::Event::ToolArgs{0, "1}"},
      ir::Event::Usage{ir::Usage{12, 7, 2, 1, 0}},
      ir::Event::Finish{ir::FinishReason::ToolCalls},
  };
  return events;
}

using dialect_test::encode_all;

TEST(CodecFactories, IncludeUsageMattersForOpenAiChatOnly) {
  for (Kind k : {Kind::openai_responses, Kind::anthropic, Kind::gemini}) {
    auto with = dialect::encoder(k, "m", true);
    auto without = dialect::encoder(k, "m", false);
    EXPECT_EQ(masked(encode_all(*with, sample_events())),
              masked(encode_all(*without, sample_events())))
        << name(k);
  }
  auto chat_with = dialect::encoder(Kind::openai_chat, "m", true);
  auto chat_without = dialect::encoder(Kind::openai_chat, "m", false);
  const auto a = encode_all(*chat_with, sample_events());
  const auto b = encode_all(*chat_without, sample_events());
  EXPECT_EQ(a.size(), b.size() + 1);  // the usage chunk before "[DONE]"
}

TEST(CodecFactories, EachEncoderWritesItsOwnDialectWithTheGivenModel) {
  for (Kind k : kKinds) {
    auto enc = dialect::encoder(k, "the-model", false);
    const auto frames = encode_all(*enc, sample_events());
    ASSERT_FALSE(frames.empty()) << name(k);
    std::string all;
    for (const auto& f : frames) all += f.data;
    EXPECT_NE(all.find("the-model"), std::string::npos) << name(k);
    // Its own decoder reads the frames back into the same call.
    auto dec = dialect::decoder(k);
    std::string args;
    std::string call_name;
    for (const auto& f : frames)
      for (const auto& ev : dec->feed(as_event(f))) {
        if (const auto* c = ev.as<ir::Event::ToolCall>()) call_name = c->name;
        if (const auto* t = ev.as<ir::Event::ToolArgs>()) args += t->delta;
      }
    EXPECT_EQ(call_name, "f") << name(k);
    EXPECT_EQ(cross_w(ir::args_value(args)), R"({"a":1})") << name(k);
  }
}

TEST(CodecFactories, DecodersShareNoState) {
  // The first tool call each decoder sees is its call 0, whatever another decoder saw before.
  const std::map<Kind, std::vector<std::string>> call_streams = {
      {Kind::openai_chat,
       {R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"f","arguments":"{}"}}]}}]})"}},
      {Kind::openai_responses,
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"x","name":"f","arguments":""}})"}},
      {Kind::anthropic,
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"x","name":"f","input":{}}})"}},
      {Kind::gemini,
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"x","name":"f"}}]}}]})"}},
  };
  for (const auto& [k, datas] : call_streams) {
    auto first = dialect::decoder(k);
    auto second = dialect::decoder(k);
    auto index_of = [&texts = datas](dialect::Decoder& d) -> std::optional<std::uint32_t> {
      for (const auto& data : texts)
        for (const auto& ev : d.feed(sse::SseEvent{std::nullopt, data, nullptr}))
          if (const auto* c = ev.as<ir::Event::ToolCall>()) return c->index;
      return std::nullopt;
    };
    EXPECT_EQ(index_of(*first), 0u) << name(k);
    // Shared state would make this a second call (or, for chat, a continuation of the first).
    EXPECT_EQ(index_of(*second), 0u) << name(k);
  }
}

// ---- Golden translations ----------------------------------------------------------------------

fs::path cross_golden_dir() {
  if (const char* d = std::getenv("ZZ_TEST_SOURCE_DIR")) return fs::path(d) / "golden" / "cross";
  return fs::path(__FILE__).parent_path() / "golden" / "cross";
}

std::string cross_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with the expected file; ZZ_UPDATE_GOLDEN=1 rewrites it instead (review the diff).
void expect_cross_golden(const fs::path& path, const std::string& actual) {
  if (std::getenv("ZZ_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(actual, cross_read_file(path)) << "golden file " << path;
}

std::vector<fs::path> golden_cases(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file.size() > 10 && file.ends_with(".in.json")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path expected_path(const fs::path& in, std::string_view ext) {
  std::string file = in.filename().string();
  file.resize(file.size() - std::string_view(".in.json").size());
  return in.parent_path() / (file + std::string(ext));
}

Kind kind_named(const json::value& v) {
  auto k = model::enum_from_name<Kind>(std::string_view(v.as_string()));
  EXPECT_TRUE(k.has_value());
  return k.value_or(Kind::openai_chat);
}

// <case>.in.json: {"from", "to", "stream"?, "client": the body in the client's dialect};
// <case>.out.json: the exact upstream body, pretty-printed (member order included).
TEST(GoldenTranslation, RequestsReachTheUpstreamDialectExactly) {
  const auto cases = golden_cases(cross_golden_dir() / "requests");
  EXPECT_GE(cases.size(), 4u);
  for (const auto& in : cases) {
    const json::value g = cross_js(cross_read_file(in));
    const json::value* stream = g.get_object().if_contains("stream");
    json::value got = translate(kind_named(g.at("from")), kind_named(g.at("to")), g.at("client"),
                                stream && stream->as_bool());
    IdNames names;
    mask_volatile(got, names);
    expect_cross_golden(expected_path(in, ".out.json"), common::json::write_pretty(got) + "\n");
  }
}

// Every golden client request, in whichever dialect, written straight as an Anthropic body gives
// the bytes of the built body written out.
TEST(GoldenTranslation, AnthropicBodiesWrittenAsBuilt) {
  const auto cases = golden_cases(cross_golden_dir() / "requests");
  for (const auto& in : cases) {
    SCOPED_TRACE(in.string());
    const json::value g = cross_js(cross_read_file(in));
    auto req = parse_request(kind_named(g.at("from")), g.at("client"));
    ASSERT_TRUE(req.ok());
    const dialect::Target target{"up", false};
    std::string written;
    dialect::anthropic::write_request(*req, target, written);
    EXPECT_EQ(written, common::json::write(build_request(Kind::anthropic, *req, target)));
  }
}

// <case>.in.json: {"from", "to", "include_usage"?, "upstream": [{"event"?, "data"}] as recorded};
// <case>.out.txt: the client's frames, one "event data" line each ("-" for no event name), with
// the ids and times the encoders make up masked.
TEST(GoldenTranslation, StreamsReachTheClientDialectExactly) {
  const auto cases = golden_cases(cross_golden_dir() / "streams");
  EXPECT_GE(cases.size(), 3u);
  for (const auto& in : cases) {
    const json::value g = cross_js(cross_read_file(in));
    std::vector<sse::SseEvent> events;
    for (const auto& f : g.at("upstream").as_array()) {
      sse::SseEvent e;
      if (const auto* ev = f.as_object().if_contains("event"))
        e.event = std::string(ev->as_string());
      e.data = std::string(f.at("data").as_string());
      events.push_back(std::move(e));
    }
    const json::value* usage = g.get_object().if_contains("include_usage");
    const auto frames =
        relay(kind_named(g.at("from")), kind_named(g.at("to")), events, usage && usage->as_bool());
    std::string text;
    for (const auto& line : masked(frames)) text += line + "\n";
    expect_cross_golden(expected_path(in, ".out.txt"), text);
  }
}

// codex/turn1.json: a coding agent's request that offers its tools in an "additional_tools" input
// item, grouped in namespaces, with a freeform tool among them; turn2.json: the next request, with
// a call of a namespaced tool and its result; turn3.json: then a call of the freeform tool and its
// result. codex/<turn>.to_<dialect>.json: the exact upstream body in each other dialect, every
// tool under its own name, the freeform one as a function of one string "input" whose description
// holds the grammar, its call's text as that argument.
TEST(GoldenTranslation, NamespacedToolsOfAnInputItemReachEveryOtherDialect) {
  const fs::path dir = cross_golden_dir().parent_path() / "codex";
  for (const std::string turn : {"turn1", "turn2", "turn3"}) {
    SCOPED_TRACE(turn);
    const auto req =
        parse_request(Kind::openai_responses, cross_js(cross_read_file(dir / (turn + ".json"))));
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->ignored, std::vector<std::string>{});
    for (Kind up : {Kind::anthropic, Kind::openai_chat, Kind::gemini}) {
      const json::value got = build_request(up, *req, {"up", false});
      expect_cross_golden(dir / (turn + ".to_" + name(up) + ".json"),
                          common::json::write_pretty(got) + "\n");
    }
  }
}

// codex/exec_session.json: a request of the coding agent itself, captured once with its default
// model (its third, after a freeform call that listed the files and one that applied a patch). Every
// other dialect is offered the freeform tool as a function whose description holds the grammar, and
// gets both calls, with their text as "input", and both outputs; nothing is left out.
TEST(GoldenTranslation, ACapturedAgentSessionReachesEveryOtherDialect) {
  const fs::path dir = cross_golden_dir().parent_path() / "codex";
  const json::value body = cross_js(cross_read_file(dir / "exec_session.json"));
  const auto req = parse_request(Kind::openai_responses, body);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->ignored, std::vector<std::string>{});
  EXPECT_EQ(dialect::client_tools(*req).at("exec"), (dialect::ClientTool{"functions", true}));

  // What the agent offered and sent, read from its own items.
  const json::value* exec = nullptr;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  for (const auto& item : body.at("input").as_array()) {
    const auto type = ir::str_of(item, "type");
    if (type == "additional_tools")
      for (const auto& space : ir::arr_of(item, "tools"))
        for (const auto& tool : ir::arr_of(space, "tools"))
          if (ir::str_of(tool, "type") == "custom") exec = &tool;
    if (type == "custom_tool_call") inputs.emplace_back(*ir::str_of(item, "input"));
    if (type == "custom_tool_call_output") {
      std::vector<std::string> notes;
      outputs.push_back(
          ir::plain_text(dialect::openai_responses::read_part(ir::member(item, "output"), notes)));
    }
  }
  ASSERT_NE(exec, nullptr);
  ASSERT_EQ(inputs.size(), 2u);
  std::string grammar(exec->at("format").at("definition").as_string());
  while (grammar.front() == '\n') grammar.erase(0, 1);
  while (grammar.back() == '\n') grammar.pop_back();

  for (Kind up : {Kind::anthropic, Kind::openai_chat, Kind::gemini}) {
    SCOPED_TRACE(name(up));
    // The provider's view: its body read back in its own dialect.
    const auto seen = parse_request(up, build_request(up, *req, {"up", false}));
    ASSERT_TRUE(seen.ok());
    const auto tool = std::find_if(seen->tools.begin(), seen->tools.end(),
                                   [](const ir::Tool& t) { return t.name == "exec"; });
    ASSERT_NE(tool, seen->tools.end());
    EXPECT_TRUE(tool->description.starts_with(std::string(exec->at("description").as_string())));
    EXPECT_NE(tool->description.find("(lark syntax):\n```\n" + grammar + "\n```"),
              std::string::npos);
    EXPECT_EQ(tool->parameters.at("properties").at("input").at("type"), "string");
    EXPECT_EQ(tool->parameters.at("required"), json::array{"input"});

    std::vector<const Part::ToolCall*> calls;
    std::vector<const Part::ToolResult*> results;
    for (const auto& m : seen->messages)
      for (const auto& p : m.parts) {
        if (const auto* c = p.as<Part::ToolCall>()) calls.push_back(c);
        if (const auto* r = p.as<Part::ToolResult>()) results.push_back(r);
      }
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(calls[i]->name, "exec");
      EXPECT_EQ(cross_js(calls[i]->arguments), (json::object{{"input", inputs[i]}}));
      EXPECT_EQ(ir::plain_text(results[i]->content), outputs[i]);
      // Gemini pairs a result with its call by name; the others by the call's id.
      if (up != Kind::gemini) {
        EXPECT_EQ(results[i]->tool_call_id, calls[i]->id);
      }
    }
  }
}

// codex/replies/<dialect>.whole.json and <dialect>.stream.json: a provider's answer, text and a
// call of the function form of the agent's freeform tool, whole and streamed (the arguments cut
// inside their escapes). <dialect>.whole.out.json and <dialect>.stream.out.txt: what the agent
// gets, the call as a "custom_tool_call" with its namespace and the text alone, streamed in
// "response.custom_tool_call_input" frames; ids and times that the encoders make up masked.
TEST(GoldenTranslation, AProvidersCallOfAFreeformToolReachesTheAgentAsItsOwnCall) {
  const fs::path dir = cross_golden_dir().parent_path() / "codex";
  const auto req =
      parse_request(Kind::openai_responses, cross_js(cross_read_file(dir / "exec_session.json")));
  ASSERT_TRUE(req.ok());
  const auto tools = dialect::client_tools(*req);
  for (Kind up : {Kind::anthropic, Kind::openai_chat, Kind::gemini}) {
    SCOPED_TRACE(name(up));
    const fs::path base = dir / "replies" / name(up);
    const auto reply = parse_response(up, cross_js(cross_read_file(base.string() + ".whole.json")));
    ASSERT_TRUE(reply.ok());
    json::value whole = build_response(Kind::openai_responses, *reply, "client-model", tools);
    IdNames ids;
    mask_volatile(whole, ids);
    expect_cross_golden(base.string() + ".whole.out.json",
                        common::json::write_pretty(whole) + "\n");

    const json::value g = cross_js(cross_read_file(base.string() + ".stream.json"));
    auto dec = dialect::decoder(up);
    auto enc = dialect::encoder(Kind::openai_responses, "client-model", true, tools);
    std::vector<sse::SseOut> frames;
    for (const auto& f : g.at("upstream").as_array()) {
      sse::SseEvent e;
      if (const auto* ev = f.as_object().if_contains("event"))
        e.event = std::string(ev->as_string());
      e.data = std::string(f.at("data").as_string());
      for (const auto& ev : dec->feed(e))
        for (auto& out : enc->encode(ev)) frames.push_back(std::move(out));
    }
    for (auto& out : enc->finish()) frames.push_back(std::move(out));
    std::string text;
    for (const auto& line : masked(frames)) text += line + "\n";
    expect_cross_golden(base.string() + ".stream.out.txt", text);
  }
}

TEST(CrossDialect, OpenAiChatRequestBecomesAnAnthropicBodyWithThinking) {
  const json::value body =
      cross_js(R"({"model":"m","stream":true,"max_tokens":2000,"temperature":0.5,
      "reasoning_effort":"high","messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}]})");
  EXPECT_EQ(
      cross_w(translate(Kind::openai_chat, Kind::anthropic, body)),
      R"({"model":"up","max_tokens":2000,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("stream":true,"system":"S","thinking":{"type":"enabled","budget_tokens":1999}})");
}

TEST(CrossDialect, OpenAiChatStreamReachesAnAnthropicClient) {
  const std::vector<sse::SseEvent> upstream = {
      {std::nullopt,
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
       nullptr},
      {std::nullopt,
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt","choices":[{"index":0,"delta":{"content":"Hi"}}]})",
       nullptr},
      {std::nullopt,
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})",
       nullptr},
      {std::nullopt, "[DONE]", nullptr},
  };
  EXPECT_EQ(
      masked(relay(Kind::openai_chat, Kind::anthropic, upstream)),
      (std::vector<std::string>{
          R"(message_start {"type":"message_start","message":{"id":"ID1","type":"message","role":"assistant","model":"client-model","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}})",
          R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
          R"(content_block_stop {"type":"content_block_stop","index":0})",
          R"(message_delta {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":5,"output_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})",
          R"(message_stop {"type":"message_stop"})",
      }));
}

// ---- Round trips through every pair -----------------------------------------------------------

ir::Message cross_msg(Role role, std::vector<Part> parts) {
  return ir::Message{role, std::move(parts)};
}

ir::Tool weather_tool() {
  return ir::Tool{
      "get_weather", "Weather of a city",
      cross_js(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")};
}

struct Fixture {
  const char* name;
  ir::Request req;
};

std::vector<Fixture> request_fixtures() {
  std::vector<Fixture> out;
  {
    ir::Request r;
    r.messages = {cross_msg(Role::User, {Part::Text{"Hello there"}})};
    out.push_back({"text", r});
  }
  {
    ir::Request r;
    r.system = {"You are terse."};
    r.messages = {cross_msg(Role::User, {Part::Text{"Hi"}})};
    out.push_back({"system", r});
  }
  {
    ir::Request r;
    r.system = {"Be kind."};
    r.messages = {cross_msg(Role::User, {Part::Text{"One"}}),
                  cross_msg(Role::Assistant, {Part::Text{"Two"}}),
                  cross_msg(Role::User, {Part::Text{"Three"}}),
                  cross_msg(Role::Assistant, {Part::Text{"Four"}}),
                  cross_msg(Role::User, {Part::Text{"Five"}})};
    out.push_back({"multi-turn", r});
  }
  {
    ir::Request r;
    r.tools = {weather_tool(),
               ir::Tool{"get_time", "",
                        cross_js(R"({"type":"object","properties":{"tz":{"type":"string"}}})")}};
    r.messages = {
        cross_msg(Role::User, {Part::Text{"Weather in Paris and Tokyo, and the time?"}}),
        cross_msg(Role::Assistant,
                  {Part::Text{"Checking."},
                   Part::ToolCall{"call_a1", "get_weather", R"({"city":"Paris"})", std::nullopt},
                   Part::ToolCall{"call_b2", "get_weather", R"({"city":"Tokyo"})", std::nullopt},
                   Part::ToolCall{"call_c3", "get_time", R"({"tz":"Asia/Tokyo","n":[1,2.5,true]})",
                                  std::nullopt}}),
        cross_msg(Role::User,
                  {Part::ToolResult{"call_a1", {Part::Text{"18C"}}, std::nullopt, false},
                   Part::ToolResult{"call_b2", {Part::Text{R"({"temp":25})"}}, std::nullopt, false},
                   Part::ToolResult{"call_c3", {Part::Text{"09:00"}}, std::nullopt, false}}),
        cross_msg(Role::Assistant, {Part::Text{"Paris 18C, Tokyo 25C, 09:00."}}),
        cross_msg(Role::User, {Part::Text{"Thanks"}}),
    };
    out.push_back({"parallel-tools", r});
  }
  {
    ir::Request r;
    r.messages = {cross_msg(Role::User, {Part::Text{"What is this?"},
                                         Part::Image{"image/png", "iVBORw0KGgo=", std::nullopt},
                                         Part::Image{"image/jpeg", "/9j/4AAQ", std::nullopt}})};
    out.push_back({"images", r});
  }
  {
    ir::Request r;
    r.max_tokens = 32000;
    r.reasoning = ir::Reasoning{"high", std::nullopt};
    r.messages = {cross_msg(Role::User, {Part::Text{"Prove it."}})};
    out.push_back({"reasoning", r});
  }
  return out;
}

// What a round trip must keep, written out. Tool-call ids are written as they are, or, where a
// dialect on the way has no ids on the wire (Gemini makes new ones), numbered by first
// appearance, which still shows that every result answers the right call.
std::string describe(const ir::Request& r, bool canonical_ids) {
  std::map<std::string, std::string> ids;
  auto id = [&](const std::string& raw) {
    if (!canonical_ids) return raw;
    auto [it, fresh] = ids.try_emplace(raw, "#" + std::to_string(ids.size() + 1));
    return it->second;
  };
  std::string s;
  for (const auto& sys : r.system) s += "system " + sys + "\n";
  for (const auto& t : r.tools) s += "tool " + t.name + " (" + t.description + ")\n";
  for (const auto& m : r.messages) {
    s += m.role == Role::User ? "user\n" : "assistant\n";
    for (const auto& p : m.parts) {
      if (const auto* t = p.as<Part::Text>()) s += "  text " + t->text + "\n";
      if (const auto* i = p.as<Part::Image>())
        s += "  image " + i->media_type.value_or("?") + " " + i->data.value_or("?") + "\n";
      if (const auto* c = p.as<Part::ToolCall>())
        s += "  call " + id(c->id) + " " + c->name + " " + cross_w(ir::args_value(c->arguments)) +
             "\n";
      if (const auto* res = p.as<Part::ToolResult>())
        s += "  result " + id(res->tool_call_id) + (res->is_error ? " error " : " ") +
             ir::plain_text(res->content) + "\n";
    }
  }
  if (r.reasoning) {
    const auto budget = r.reasoning->budget_tokens();
    s += "reasoning " + std::string(budget && *budget > 0 ? "on" : "off") + "\n";
  }
  return s;
}

TEST(RoundTrip, EveryPairKeepsTheRequestFixtures) {
  for (const auto& f : request_fixtures()) {
    for (Kind client : kKinds) {
      for (Kind upstream : kKinds) {
        const bool canonical = client == Kind::gemini || upstream == Kind::gemini;
        // The client's body, read by the gateway, written for the upstream, read back there.
        const json::value client_body = build_request(client, f.req, {"client-model", false});
        const json::value upstream_body = translate(client, upstream, client_body);
        auto seen = parse_request(upstream, upstream_body);
        ASSERT_TRUE(seen.ok()) << f.name;
        EXPECT_EQ(describe(*seen, canonical), describe(f.req, canonical))
            << f.name << ": " << name(client) << " -> " << name(upstream) << "\n"
            << cross_w(upstream_body);
        // And back again, as a later turn of the same conversation would travel.
        const json::value back = build_request(client, *seen, {"client-model", false});
        auto again = parse_request(client, back);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(describe(*again, canonical), describe(f.req, canonical))
            << f.name << ": " << name(client) << " -> " << name(upstream) << " -> " << name(client);
      }
    }
  }
}

ir::Response reply_fixture() {
  ir::Response r;
  r.id = "reply-1";
  r.parts = {
      Part::Text{"Checking both."},
      Part::ToolCall{"call_a1", "get_weather", R"({"city":"Paris"})", std::nullopt},
      Part::ToolCall{"call_b2", "get_weather", R"({"city":"Tokyo","unit":"C"})", std::nullopt}};
  r.finish = ir::FinishReason::ToolCalls;
  r.usage = ir::Usage{120, 30, 0, 0, 0};
  return r;
}

std::string describe(const ir::Response& r, bool canonical_ids) {
  std::string s;
  int n = 0;
  for (const auto& p : r.parts) {
    if (const auto* t = p.as<Part::Text>()) s += "text " + t->text + "\n";
    if (const auto* c = p.as<Part::ToolCall>())
      s += "call " + (canonical_ids ? "#" + std::to_string(++n) : c->id) + " " + c->name + " " +
           cross_w(ir::args_value(c->arguments)) + "\n";
  }
  s += "finish " + std::to_string(static_cast<int>(r.finish)) + "\n";
  s += "usage " + std::to_string(r.usage.input) + "/" + std::to_string(r.usage.output) + "\n";
  return s;
}

TEST(RoundTrip, EveryPairKeepsTheReplyAndItsToolCalls) {
  const ir::Response fixture = reply_fixture();
  for (Kind upstream : kKinds) {
    for (Kind client : kKinds) {
      const bool canonical = client == Kind::gemini || upstream == Kind::gemini;
      // The upstream's reply, read by the gateway, written for the client, read by the client.
      auto got = parse_response(upstream, build_response(upstream, fixture, "up"));
      ASSERT_TRUE(got.ok());
      const json::value client_body = build_response(client, *got, "client-model");
      auto seen = parse_response(client, client_body);
      ASSERT_TRUE(seen.ok());
      EXPECT_EQ(describe(*seen, canonical), describe(fixture, canonical))
          << name(upstream) << " -> " << name(client) << "\n"
          << cross_w(client_body);
    }
  }
}

struct StreamSummary {
  std::string text;
  std::vector<std::string> calls;  // "id name args" with ids as in describe()
  std::optional<ir::FinishReason> finish;
  std::uint64_t input = 0, output = 0;
};

StreamSummary summarize(const std::vector<ir::Event>& events, bool canonical_ids) {
  StreamSummary s;
  std::map<std::uint32_t, std::pair<std::string, std::string>> calls;  // index -> (head, args)
  std::vector<std::uint32_t> order;
  for (const auto& e : events) {
    if (const auto* t = e.as<ir::Event::Text>()) s.text += t->text;
    if (const auto* c = e.as<ir::Event::ToolCall>()) {
      order.push_back(c->index);
      calls[c->index].first =
          (canonical_ids ? "#" + std::to_string(order.size()) : c->id) + " " + c->name;
    }
    if (const auto* a = e.as<ir::Event::ToolArgs>()) calls[a->index].second += a->delta;
    if (const auto* f = e.as<ir::Event::Finish>()) s.finish = f->reason;
    if (const auto* u = e.as<ir::Event::Usage>()) {
      s.input = std::max(s.input, u->usage.input);
      s.output = std::max(s.output, u->usage.output);
    }
  }
  for (auto i : order)
    s.calls.push_back(calls[i].first + " " + cross_w(ir::args_value(calls[i].second)));
  return s;
}

// An Anthropic client takes one content block at a time: started with the next index, given
// deltas, stopped, and only then the next one.
void expect_one_block_at_a_time(const std::vector<sse::SseOut>& frames, const std::string& pair) {
  std::uint64_t next = 0;
  std::optional<std::uint64_t> open;
  for (const auto& f : frames) {
    const json::value d = cross_js(f.data);
    const auto type = d.at("type").as_string();
    const auto* index = d.as_object().if_contains("index");
    if (type == "content_block_start") {
      EXPECT_FALSE(open) << pair << ": a block starts while " << *open << " is open";
      EXPECT_EQ(index->to_number<std::uint64_t>(), next) << pair;
      open = next++;
    } else if (type == "content_block_delta" || type == "content_block_stop") {
      EXPECT_EQ(open, std::optional<std::uint64_t>(index->to_number<std::uint64_t>()))
          << pair << ": " << f.data << " for a block that is not open";
      if (type == "content_block_stop") open.reset();
    } else if (type == "message_delta" || type == "message_stop") {
      EXPECT_FALSE(open) << pair << ": " << type << " while a block is open";
    }
  }
}

void expect_stream_round_trip(const std::vector<ir::Event>& fixture, Kind upstream, Kind client) {
  const bool canonical = client == Kind::gemini || upstream == Kind::gemini;
  // The upstream's stream (as its own encoder writes it) relayed to the client and decoded
  // there by the client dialect's decoder.
  auto up_enc = dialect::encoder(upstream, "up", true);
  const auto upstream_out = encode_all(*up_enc, fixture);
  std::vector<sse::SseEvent> upstream_frames;
  for (const auto& f : upstream_out) upstream_frames.push_back(as_event(f));
  const auto client_frames = relay(upstream, client, upstream_frames, true);
  const std::string pair = name(upstream) + " -> " + name(client);
  if (upstream == Kind::anthropic) expect_one_block_at_a_time(upstream_out, pair);
  if (client == Kind::anthropic) expect_one_block_at_a_time(client_frames, pair);
  std::string client_text;
  for (const auto& f : client_frames) f.append_to(client_text);
  EXPECT_EQ(overlapping::order_fault(client, client_text), "") << pair;
  // Read as the frames come: a decoder that put them in order could hide a call cut short.
  auto dec = dialect::decoder(client, false);
  std::vector<ir::Event> seen;
  for (const auto& f : client_frames) {
    auto evs = dec->feed(as_event(f));
    seen.insert(seen.end(), evs.begin(), evs.end());
  }
  const StreamSummary got = summarize(seen, canonical);
  const StreamSummary want = summarize(fixture, canonical);
  EXPECT_EQ(got.text, want.text) << pair;
  EXPECT_EQ(got.calls, want.calls) << pair;
  EXPECT_EQ(got.finish, ir::FinishReason::ToolCalls) << pair;
  EXPECT_EQ(got.output, 30u) << pair;
  EXPECT_EQ(got.input, 120u) << pair;
}

TEST(RoundTrip, EveryPairKeepsTheStreamedReplyAndItsToolCalls) {
  // Parallel calls, each call's arguments in several pieces.
  const std::vector<ir::Event> fixture = {
      ir::Event::Start{"up-1", "up", 120u},
      ir::Event::Text{"Checking "},
      ir::Event::Text{"both."},
      ir::Event::ToolCall{0, "call_a1", "get_weather", std::nullopt},
      ir::Event::ToolArgs{0, R"({"city":)"},
      ir::Event::ToolArgs{0, R"("Paris"})"},
      ir::Event::ToolCall{1, "call_b2", "get_weather", std::nullopt},
      ir::Event::ToolArgs{1, R"({"city":"Tokyo",)"},
      ir::Event::ToolArgs{1, R"("unit":"C"})"},
      ir::Event::Usage{ir::Usage{120, 30, 0, 0, 0}},
      ir::Event::Finish{ir::FinishReason::ToolCalls},
  };
  for (Kind upstream : kKinds)
    for (Kind client : kKinds) expect_stream_round_trip(fixture, upstream, client);
}

// Providers whose output overlaps (blocks or items that begin before earlier ones end, text
// between one call's fragments, interleaved fragments of parallel calls): every client of another
// dialect, its decoder and encoder made as the gateway makes them, gets every call whole in its
// own block or item, and all the text. Read back by decoders that take the frames as they come.
TEST(CrossDialect, OverlappingOutputReachesEveryClientWithEveryCallWhole) {
  const std::map<std::string, std::string> want = {{"call_first", R"({"a":1})"},
                                                   {"call_second", R"({"b":2})"}};
  for (const auto& c : overlapping::all()) {
    sse::SseParser parser;
    auto frames = parser.push(c.sse);
    ASSERT_TRUE(frames.ok());
    for (Kind client : kKinds) {
      if (client == c.upstream) continue;
      const std::string pair = name(c.upstream) + " -> " + name(client);
      SCOPED_TRACE(pair);
      auto dec = dialect::decoder(c.upstream, dialect::takes_calls_whole(client));
      auto enc = dialect::encoder(client, "client-model", true);
      std::vector<sse::SseOut> out;
      for (const auto& f : frames.value())
        for (const auto& ev : dec->feed(f))
          for (auto& o : enc->encode(ev)) out.push_back(std::move(o));
      for (const auto& ev : dec->finish())
        for (auto& o : enc->encode(ev)) out.push_back(std::move(o));
      for (auto& o : enc->finish()) out.push_back(std::move(o));
      EXPECT_EQ(dec->held_bytes(), 0u);

      auto back = dialect::decoder(client, false);
      std::vector<ir::Event> seen;
      for (const auto& f : out)
        for (auto& ev : back->feed(as_event(f))) seen.push_back(std::move(ev));
      const bool canonical = client == Kind::gemini;
      const auto got = summarize(seen, canonical);
      EXPECT_EQ(got.calls,
                (std::vector<std::string>{
                    (canonical ? "#1" : "call_first") + std::string(" first {\"a\":1}"),
                    (canonical ? "#2" : "call_second") + std::string(" second {\"b\":2}")}));
      EXPECT_EQ(got.text, "Reading both. Done.");
      EXPECT_EQ(got.finish, ir::FinishReason::ToolCalls);
      std::string text;
      for (const auto& f : out) f.append_to(text);
      EXPECT_EQ(overlapping::order_fault(client, text), "");
      if (client != Kind::openai_responses) continue;
      const auto calls = overlapping::responses_calls(text);
      EXPECT_EQ(calls.args_done, want);
      EXPECT_EQ(calls.item_done, want);
      EXPECT_EQ(calls.completed, want);
    }
  }
}

TEST(RoundTrip, EveryClientKeepsInterleavedArgumentsOfParallelChatCalls) {
  // Arguments of an earlier call arriving after a later call began: as an OpenAI chat upstream
  // writes them (the other dialects' writers take every call whole; their providers' overlapping
  // output is read from their own frames above).
  const std::vector<ir::Event> fixture = {
      ir::Event::Start{"up-1", "up", 120u},
      ir::Event::Text{"Checking both."},
      ir::Event::ToolCall{0, "call_a1", "get_weather", std::nullopt},
      ir::Event::ToolArgs{0, R"({"city":)"},
      ir::Event::ToolCall{1, "call_b2", "get_weather", std::nullopt},
      ir::Event::ToolArgs{1, R"({"city":"Tokyo",)"},
      ir::Event::ToolArgs{0, R"("Paris"})"},
      ir::Event::ToolArgs{1, R"("unit":"C"})"},
      ir::Event::Usage{ir::Usage{120, 30, 0, 0, 0}},
      ir::Event::Finish{ir::FinishReason::ToolCalls},
  };
  for (Kind client : kKinds) expect_stream_round_trip(fixture, Kind::openai_chat, client);
}

}  // namespace
