// The coding agent's session as captured from the agent itself: its default model offers its
// tools in an "additional_tools" input item, and the only one that acts is the freeform "exec",
// which runs a script (its shell and patch tools are reachable only through it). Here the agent
// lists the files, then applies a patch, then gets its answer, through providers of every other
// dialect and through a route that changes dialect from turn to turn. Each provider is offered the
// tool as a function of one string, its calls reach the agent as the agent's own calls with the
// script alone, and the agent's earlier calls and their outputs reach every later provider.

#include "chat_support.hpp"
#include "dialect/freeform.hpp"
#include "dialect/openai_responses.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace freeform_tools_test {

using namespace chattest;
namespace fs = std::filesystem;
using model::Kind;

json::value captured_session() {
  fs::path dir = fs::path(__FILE__).parent_path();
  if (const char* d = std::getenv("ZZ_TEST_SOURCE_DIR")) dir = d;
  std::ifstream in(dir.parent_path() / "dialect" / "golden" / "codex" / "exec_session.json",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = ir::parse_json(ss.str());
  EXPECT_TRUE(v && v->is_object());
  return v ? std::move(*v) : json::value(json::object());
}

// The captured session taken apart: the input up to the first tool call, the scripts of the two
// calls and the two outputs the agent sent back.
struct Session {
  json::value body;
  json::array opening;
  std::vector<std::string> scripts;
  std::vector<json::object> outputs;
  // Each output as a provider reads it.
  std::vector<std::string> output_texts;
};

Session session() {
  Session s;
  s.body = captured_session();
  bool called = false;
  for (const auto& item : s.body.at("input").as_array()) {
    const auto type = ir::str_of(item, "type");
    if (type == "custom_tool_call") {
      called = true;
      s.scripts.emplace_back(*ir::str_of(item, "input"));
    } else if (type == "custom_tool_call_output") {
      s.outputs.push_back(item.as_object());
      std::vector<std::string> notes;
      s.output_texts.push_back(
          ir::plain_text(dialect::openai_responses::read_part(ir::member(item, "output"), notes)));
    } else if (!called) {
      s.opening.push_back(item);
    }
  }
  EXPECT_EQ(s.scripts.size(), 2u);
  EXPECT_EQ(s.outputs.size(), 2u);
  EXPECT_NE(s.scripts[0].find("exec_command({cmd: \"ls\"})"), std::string::npos);
  EXPECT_NE(s.scripts[1].find("apply_patch(\"*** Begin Patch"), std::string::npos);
  return s;
}

const std::string kAnswer = "Added hello.txt next to notes.txt.";

// What the providers were asked, in order, whichever served it.
struct Log {
  struct Entry {
    Kind kind;
    ir::Request request;  // read in the provider's dialect
    std::string body;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};

bool stream_asked(Kind k, const fake::Seen& seen, const json::value& doc) {
  if (k == Kind::gemini) return seen.target.find("streamGenerateContent") != std::string::npos;
  const auto* s = ir::member(doc, "stream");
  return s && s->is_bool() && s->as_bool();
}

// A provider that answers as the model did in the captured session: the script of the next call
// while fewer results than calls are in, then the answer. Its call's arguments stream in three
// fragments cut wherever they fall, escapes included. A responses provider answers with the
// agent's own freeform call, as such a provider does.
fake::Server::Handler provider_of(Kind k, const std::vector<std::string>& scripts, Log& log) {
  return [k, &scripts, &log](const fake::Seen& seen) {
    auto doc = ir::parse_json(seen.body);
    if (!doc) return json_reply(400, error_json("not json"));
    auto req = dialect::parse_request(k, *doc);
    if (!req) return json_reply(400, error_json("unreadable request"));
    std::size_t results = 0;
    for (const auto& m : req->messages)
      for (const auto& p : m.parts) results += p.is<ir::Part::ToolResult>() ? 1 : 0;
    {
      std::lock_guard lock(log.mu);
      log.entries.push_back({k, *req, seen.body});
    }
    ir::Response r;
    r.id = "up-1";
    r.model = "up-model";
    r.usage = {4000, 60, 0, 0, 0};
    std::vector<ir::Event> evs{ir::Event::Start{"up-1", "up-model", std::nullopt}};
    if (results < scripts.size()) {
      const std::string id = fmt::format("call_{}_{}", model::name_of(k), results);
      const std::string args = dialect::freeform::arguments_of(scripts[results]);
      r.parts.push_back(ir::Part::Text{"Running it."});
      r.parts.push_back(ir::Part::ToolCall{id, "exec", args, std::nullopt});
      r.finish = ir::FinishReason::ToolCalls;
      evs.push_back(ir::Event::Text{"Running it."});
      evs.push_back(ir::Event::ToolCall{0, id, "exec", std::nullopt});
      const std::size_t third = args.size() / 3;
      evs.push_back(ir::Event::ToolArgs{0, args.substr(0, third)});
      evs.push_back(ir::Event::ToolArgs{0, args.substr(third, third)});
      evs.push_back(ir::Event::ToolArgs{0, args.substr(2 * third)});
    } else {
      r.parts.push_back(ir::Part::Text{kAnswer});
      evs.push_back(ir::Event::Text{kAnswer});
    }
    evs.push_back(ir::Event::Usage{r.usage});
    evs.push_back(ir::Event::Finish{r.finish});
    const bool stream = stream_asked(k, seen, *doc);
    if (k != Kind::openai_responses)
      return stream ? sse_reply(stream_reply(k, evs)) : json_reply(200, whole_reply(k, r));
    const auto tools = dialect::client_tools(*req);
    if (!stream)
      return json_reply(200, common::json::write(dialect::build_response(k, r, "up-model", tools)));
    auto enc = dialect::encoder(k, "up-model", true, tools);
    std::string out;
    for (const auto& e : evs)
      for (const auto& f : enc->encode(e)) f.append_to(out);
    for (const auto& f : enc->finish()) f.append_to(out);
    return sse_reply(std::move(out));
  };
}

struct Reply {
  std::vector<json::object> calls;  // the custom tool call items, as finished
  std::string text;
};

// The agent's reading of a reply: the finished call items, whole or from the final frame of a
// stream. In a stream each call is announced with an empty script, spelled out by its delta frames
// and repeated whole by its done frames and its finished item, which the final frame holds too.
Reply read_reply(const std::string& body, bool stream) {
  Reply got;
  json::value response;
  if (!stream) {
    auto doc = ir::parse_json(body);
    EXPECT_TRUE(doc) << body;
    if (doc) response = std::move(*doc);
    got.text = read_whole(Kind::openai_responses, body).text;
  } else {
    got.text = read_stream(Kind::openai_responses, body).text;
    sse::SseParser parser;
    auto events = parser.push(body);
    EXPECT_TRUE(events.ok());
    std::map<std::string, std::string, std::less<>> spelled;  // item id -> deltas so far
    std::vector<json::object> done;
    for (const auto& e : events ? events.value() : std::vector<sse::SseEvent>{}) {
      auto data = ir::parse_json(e.data);
      if (!data) continue;
      EXPECT_EQ(e.event, ir::str_of(*data, "type"));
      const std::string id(ir::str_of(*data, "item_id").value_or(""));
      const auto* item = ir::member(*data, "item");
      const bool custom = item && ir::str_of(*item, "type") == "custom_tool_call";
      if (e.event == "response.output_item.added" && custom) {
        EXPECT_EQ(item->at("input"), "");
        spelled.emplace(std::string(item->at("id").as_string()), "");
      } else if (e.event == "response.custom_tool_call_input.delta") {
        EXPECT_TRUE(spelled.contains(id)) << e.data;
        spelled[id] += std::string(data->at("delta").as_string());
      } else if (e.event == "response.custom_tool_call_input.done") {
        EXPECT_TRUE(spelled.contains(id)) << e.data;
        EXPECT_EQ(spelled[id], data->at("input").as_string());
      } else if (e.event == "response.output_item.done" && custom) {
        const std::string item_id(item->at("id").as_string());
        EXPECT_EQ(spelled[item_id], item->at("input").as_string());
        done.push_back(item->as_object());
      } else if (e.event == "response.completed") {
        response = data->at("response");
      }
    }
    std::vector<json::object> completed;
    for (const auto& item : ir::arr_of(response, "output"))
      if (item.at("type") == "custom_tool_call") completed.push_back(item.as_object());
    EXPECT_EQ(done, completed) << body;
  }
  for (const auto& item : ir::arr_of(response, "output")) {
    EXPECT_NE(item.at("type"), "function_call") << body;
    if (item.at("type") == "custom_tool_call") got.calls.push_back(item.as_object());
  }
  return got;
}

// Runs the agent's three turns as the agent does: each call it receives goes back into its input
// as it came, followed by the captured output of that call under the call's id.
void run_session(Gateway& gw, const Session& s, bool stream) {
  json::array input = s.opening;
  for (std::size_t turn = 0; turn <= s.scripts.size(); ++turn) {
    SCOPED_TRACE(fmt::format("turn {}", turn));
    json::value body = s.body;
    body.as_object()["input"] = input;
    body.as_object()["stream"] = stream;
    const std::string model(body.at("model").as_string());
    auto res = gw.post(Kind::openai_responses, model, common::json::write(body), stream);
    ASSERT_EQ(res.status, 200) << res.body;
    const Reply reply = read_reply(res.body, stream);
    if (turn == s.scripts.size()) {
      EXPECT_TRUE(reply.calls.empty()) << res.body;
      EXPECT_EQ(reply.text, kAnswer);
      return;
    }
    ASSERT_EQ(reply.calls.size(), 1u) << res.body;
    const auto& call = reply.calls[0];
    EXPECT_EQ(call.at("name"), "exec");
    EXPECT_EQ(call.at("namespace"), "functions");
    EXPECT_EQ(call.at("status"), "completed");
    EXPECT_EQ(call.at("input"), s.scripts[turn].c_str());
    EXPECT_EQ(reply.text, "Running it.");
    input.push_back(call);
    json::object output = s.outputs[turn];
    output["call_id"] = call.at("call_id");
    input.push_back(std::move(output));
  }
}

// What a provider was asked at a turn: the freeform tool as a function of one string (or, for a
// responses provider, the agent's body as the agent sent it), and every earlier call with its
// script and output.
void expect_asked(const Log::Entry& e, const Session& s, std::size_t turn) {
  SCOPED_TRACE(fmt::format("{} at turn {}", model::name_of(e.kind), turn));
  // The history is at the end of a body; its tools and instructions fill pages before it.
  const std::string_view tail =
      std::string_view(e.body).substr(e.body.size() > 2000 ? e.body.size() - 2000 : 0);
  const auto tool = std::find_if(e.request.tools.begin(), e.request.tools.end(),
                                 [](const ir::Tool& t) { return t.name == "exec"; });
  ASSERT_NE(tool, e.request.tools.end());
  if (e.kind == Kind::openai_responses) {
    EXPECT_EQ(e.body.find("\"type\":\"function\",\"name\":\"exec\""), std::string::npos);
    EXPECT_NE(e.body.find("additional_tools"), std::string::npos);
  } else {
    EXPECT_EQ(tool->parameters.at("properties").at("input").at("type"), "string");
    EXPECT_NE(tool->description.find("lark syntax"), std::string::npos);
    EXPECT_EQ(e.body.find("\"custom_tool_call"), std::string::npos);
  }
  std::vector<const ir::Part::ToolCall*> calls;
  std::vector<const ir::Part::ToolResult*> results;
  for (const auto& m : e.request.messages)
    for (const auto& p : m.parts) {
      if (const auto* c = p.as<ir::Part::ToolCall>()) calls.push_back(c);
      if (const auto* r = p.as<ir::Part::ToolResult>()) results.push_back(r);
    }
  ASSERT_EQ(calls.size(), turn) << tail;
  ASSERT_EQ(results.size(), turn) << tail;
  for (std::size_t i = 0; i < turn; ++i) {
    EXPECT_EQ(calls[i]->name, "exec");
    EXPECT_EQ(json::parse(calls[i]->arguments), (json::object{{"input", s.scripts[i]}}));
    EXPECT_EQ(ir::plain_text(results[i]->content), s.output_texts[i]);
    // Gemini pairs a result with its call by name; the others by the call's id.
    if (e.kind != Kind::gemini) {
      EXPECT_EQ(results[i]->tool_call_id, calls[i]->id);
    }
  }
}

TEST(ChatFreeformTools, TheAgentListsFilesAndAppliesAPatchThroughEveryOtherDialect) {
  const Session s = session();
  const std::string model(s.body.at("model").as_string());
  Gateway gw;
  for (Kind k : {Kind::anthropic, Kind::openai_chat, Kind::gemini}) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(fmt::format("provider {} stream {}", model::name_of(k), stream));
      Log log;
      fake::Server server(provider_of(k, s.scripts, log));
      gw.configure({provider("p1", "Up", k, server)}, {route(model, {{"p1", "up-model"}})});
      const std::size_t records = gw.sink->count();
      run_session(gw, s, stream);
      std::lock_guard lock(log.mu);
      ASSERT_EQ(log.entries.size(), s.scripts.size() + 1);
      for (std::size_t turn = 0; turn < log.entries.size(); ++turn) {
        expect_asked(log.entries[turn], s, turn);
        // Nothing of the agent's request was left out.
        EXPECT_EQ(gw.sink->wait(records + turn).note, "");
      }
    }
  }
}

// Round robin over providers of all four dialects: every turn lands on another dialect than the
// one before, the history written by one provider's calls reaches the next, and a responses
// provider gets the agent's body as sent.
TEST(ChatFreeformTools, ARouteThatChangesDialectEveryTurn) {
  const Session s = session();
  const std::string model(s.body.at("model").as_string());
  Gateway gw;
  Log log;
  const Kind kinds[] = {Kind::openai_responses, Kind::anthropic, Kind::openai_chat, Kind::gemini};
  std::vector<std::unique_ptr<fake::Server>> servers;
  std::vector<model::Provider> providers;
  std::vector<std::pair<std::string, std::string>> targets;
  for (Kind k : kinds) {
    servers.push_back(std::make_unique<fake::Server>(provider_of(k, s.scripts, log)));
    const std::string id(model::name_of(k));
    providers.push_back(provider(id, id, k, *servers.back()));
    targets.emplace_back(id, "up-model");
  }
  auto r = route(model, targets);
  r.strategy = model::Strategy::round_robin;
  gw.configure(providers, {r});

  // Four sessions of three turns: each dialect serves each turn of some session.
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(fmt::format("session {}", n));
    run_session(gw, s, n % 2 == 0);
  }
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.entries.size(), 12u);
  std::map<Kind, std::set<std::size_t>> turns_served;
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const auto& e = log.entries[i];
    const std::size_t turn = i % 3;
    expect_asked(e, s, turn);
    turns_served[e.kind].insert(turn);
    if (turn > 0) {
      EXPECT_NE(e.kind, log.entries[i - 1].kind);
    }
    if (e.kind == Kind::openai_responses) {
      // Passed on as the agent sent it, its own calls and their outputs included.
      auto got = json::parse(e.body);
      EXPECT_EQ(got.at("model"), "up-model");
      EXPECT_EQ(got.at("input").as_array().size(), s.opening.size() + 2 * turn);
      EXPECT_EQ(got.at("input").as_array().at(0), s.opening.at(0));
    }
  }
  for (Kind k : kinds)
    EXPECT_EQ(turns_served[k], (std::set<std::size_t>{0, 1, 2})) << model::name_of(k);
}

}  // namespace freeform_tools_test
