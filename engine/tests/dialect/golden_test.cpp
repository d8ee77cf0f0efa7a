// Golden files for the two OpenAI dialects: a client request in one dialect and the exact upstream
// body in the other (text compared, so member order counts), round trips through the other
// dialect, and recorded upstream streams relayed event by event into exact client frames.
//
// Set ZZ_UPDATE_GOLDEN=1 (with ZZ_GOLDEN_DIR pointing at the source folder) to rewrite the
// expected files after a deliberate change; review the diff before committing it.

#include "common/json.hpp"
#include "dialect/dialect.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"
#include "sse/sse.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace chat = dialect::openai_chat;
namespace resp = dialect::openai_responses;
using ir::Part;
using model::Kind;

fs::path golden_dir() {
  if (const char* d = std::getenv("ZZ_GOLDEN_DIR")) return d;
  if (const char* d = std::getenv("ZZ_TEST_SOURCE_DIR")) return fs::path(d) / "golden" / "openai";
  return fs::path(__FILE__).parent_path() / "golden" / "openai";
}

bool updating() { return std::getenv("ZZ_UPDATE_GOLDEN") != nullptr; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares `actual` with the golden file, or rewrites the file in update mode.
void expect_golden(const fs::path& path, const std::string& actual) {
  if (updating()) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

std::vector<fs::path> cases_in(const fs::path& dir, std::string_view ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

json::value parse_text(const std::string& text) {
  auto v = ir::parse_json(text);
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : json::value();
}

using ParseFn = common::Result<ir::Request> (*)(const json::value&);
using BuildFn = json::value (*)(const ir::Request&, const dialect::Target&);

ir::Request parse_with(ParseFn parse, const std::string& text) {
  auto r = parse(parse_text(text));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return r.ok() ? std::move(r).value() : ir::Request{};
}

// What a round trip through the other OpenAI dialect is meant to keep. Neither writer sends earlier
// reasoning back upstream, a tool output travels as one text, and only the chat dialect names the
// function of a tool result, so those are compared in that form.
struct Kept {
  std::string system;
  std::vector<ir::Message> messages;
  std::vector<ir::Tool> tools;
  std::optional<ir::Reasoning> reasoning;
  std::optional<ir::ResponseFormat> response_format;
  ir::ToolChoice tool_choice;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature, top_p;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> user;
  std::string model;
  bool stream = false;
  friend bool operator==(const Kept&, const Kept&) = default;
};

Kept kept_of(const ir::Request& r) {
  Kept k{fmt::format("{}", fmt::join(r.system, "\n\n")),
         {},
         r.tools,
         r.reasoning,
         r.response_format,
         r.tool_choice,
         r.max_tokens,
         r.temperature,
         r.top_p,
         r.parallel_tool_calls,
         r.user,
         r.model,
         r.stream};
  for (const auto& m : r.messages) {
    ir::Message out{m.role, {}};
    for (const auto& p : m.parts) {
      if (p.is<Part::Thinking>()) continue;
      if (const auto* res = p.as<Part::ToolResult>()) {
        Part::ToolResult flat{res->tool_call_id, {}, std::nullopt, res->is_error};
        if (auto text = ir::plain_text(res->content); !text.empty())
          flat.content.push_back(Part::Text{std::move(text)});
        out.parts.push_back(std::move(flat));
        continue;
      }
      out.parts.push_back(p);
    }
    if (!out.parts.empty()) k.messages.push_back(std::move(out));
  }
  return k;
}

std::string describe_kept(const Kept& k) {
  json::object o;
  o["system"] = k.system;
  o["messages"] = k.messages.size();
  std::string parts;
  for (const auto& m : k.messages) {
    parts += m.role == ir::Role::User ? "U[" : "A[";
    for (const auto& p : m.parts) {
      if (const auto* t = p.as<Part::Text>()) parts += "text:" + t->text + " ";
      if (const auto* i = p.as<Part::Image>())
        parts += "image:" + i->media_type.value_or("") + "/" + i->url.value_or("") + " ";
      if (const auto* c = p.as<Part::ToolCall>())
        parts += "call:" + c->id + "/" + c->name + "/" + c->arguments + " ";
      if (const auto* r = p.as<Part::ToolResult>())
        parts += "result:" + r->tool_call_id + "=" + ir::plain_text(r->content) + " ";
    }
    parts += "] ";
  }
  o["parts"] = parts;
  o["tools"] = k.tools.size();
  o["effort"] = k.reasoning && k.reasoning->effort ? *k.reasoning->effort : "-";
  return common::json::write(o);
}

struct Dialect {
  std::string name;
  ParseFn parse;
  BuildFn build;
};
const Dialect kChat{"chat", &chat::parse_request, &chat::build_request};
const Dialect kResponses{"responses", &resp::parse_request, &resp::build_request};

void check_requests(const Dialect& from, const Dialect& to) {
  const auto dir = golden_dir();
  const auto cases = cases_in(dir / "requests" / from.name, ".json");
  ASSERT_FALSE(cases.empty());
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    const auto first = parse_with(from.parse, read_file(path));
    const auto upstream = to.build(first, {"upstream-model", false});
    const auto text = common::json::write_pretty(upstream) + "\n";
    expect_golden(dir / (from.name + "_to_" + to.name) / path.filename(), text);

    // There and back again, over the wire form.
    const auto middle = parse_with(to.parse, text);
    const auto back = from.build(middle, {first.model, false});
    auto again = parse_with(from.parse, common::json::write(back));
    // The way back writes the client's model name; compare everything else by what is kept.
    const auto want = kept_of(first);
    auto got = kept_of(again);
    got.model = want.model;
    EXPECT_EQ(got, want) << "before: " << describe_kept(want) << "\nafter:  " << describe_kept(got);
  }
}

TEST(Golden, ChatRequestToResponses) { check_requests(kChat, kResponses); }
TEST(Golden, ResponsesRequestToChat) { check_requests(kResponses, kChat); }

// Made-up ids differ on every run: each distinct one becomes its prefix and a number in order of
// appearance.
std::string normalise_ids(std::string text) {
  static const RE2 kId("((?:msg_|rs_|fc_)[0-9a-z]{24}|call_[0-9a-z]{16})");
  std::map<std::string, std::string> seen;
  std::string out;
  re2::StringPiece rest(text);
  re2::StringPiece match;
  while (RE2::PartialMatch(rest, kId, &match)) {
    const auto at = static_cast<std::size_t>(match.data() - rest.data());
    out.append(rest.data(), at);
    const std::string id(match.data(), match.size());
    auto it = seen.find(id);
    if (it == seen.end()) {
      const auto prefix = id.substr(0, id.find('_') + 1);
      it = seen.emplace(id, fmt::format("{}<{}>", prefix, seen.size() + 1)).first;
    }
    out += it->second;
    rest.remove_prefix(at + match.size());
  }
  out.append(rest.data(), rest.size());
  return out;
}

std::unique_ptr<dialect::Decoder> decoder_for(Kind k) {
  if (k == Kind::openai_chat) return std::make_unique<chat::ChatDecoder>();
  return std::make_unique<resp::ResponsesDecoder>();
}

std::unique_ptr<dialect::Encoder> encoder_for(Kind k) {
  if (k == Kind::openai_chat)
    return std::make_unique<chat::ChatEncoder>("client-model", true, "chatcmpl-golden", 1700000001);
  return std::make_unique<resp::ResponsesEncoder>("client-model", "resp_golden", 1700000001);
}

// Relays a recorded upstream stream the way the gateway does: cut into events in small chunks,
// each event decoded and every decoded event encoded; an upstream error ends the client stream
// with the dialect's error frames.
std::string relay_text(const std::string& upstream, Kind from, Kind to) {
  sse::SseParser parser;
  auto decoder = decoder_for(from);
  auto encoder = encoder_for(to);
  std::string out;
  bool failed = false;
  const auto handle = [&](const std::vector<sse::SseEvent>& events) {
    for (const auto& ev : events) {
      if (failed) return;
      for (const auto& e : decoder->feed(ev)) {
        if (const auto* err = e.as<ir::Event::Error>()) {
          for (const auto& f : dialect::stream_error(to, err->status, err->message))
            f.append_to(out);
          failed = true;
          return;
        }
        for (const auto& f : encoder->encode(e)) f.append_to(out);
      }
    }
  };
  for (std::size_t at = 0; at < upstream.size(); at += 37) {
    auto events = parser.push(std::string_view(upstream).substr(at, 37));
    EXPECT_TRUE(events.ok());
    if (events.ok()) handle(*events);
  }
  handle(parser.finish());
  if (!failed) {
    for (const auto& e : decoder->finish())
      for (const auto& f : encoder->encode(e)) f.append_to(out);
    for (const auto& f : encoder->finish()) f.append_to(out);
  }
  return normalise_ids(out);
}

// Every frame of a responses stream is named after its "type", ends with "type" and
// "sequence_number", and the numbers count up from 0; the closing error frame has its own form.
void expect_responses_frames(const std::string& stream) {
  sse::SseParser parser;
  auto events = parser.push(stream);
  ASSERT_TRUE(events.ok());
  std::uint64_t seq = 0;
  for (const auto& ev : *events) {
    ASSERT_TRUE(ev.event.has_value());
    if (*ev.event == "error") continue;
    const auto v = parse_text(ev.data);
    const auto& o = v.as_object();
    ASSERT_GE(o.size(), 3u);
    EXPECT_EQ((o.end() - 2)->key(), "type");
    EXPECT_EQ((o.end() - 2)->value(), ev.event->c_str());
    EXPECT_EQ((o.end() - 1)->key(), "sequence_number");
    EXPECT_EQ((o.end() - 1)->value(), seq++);
  }
  EXPECT_GE(seq, 3u);
}

TEST(Golden, StreamsRelayedIntoBothDialects) {
  const auto dir = golden_dir() / "streams";
  std::size_t count = 0;
  for (const auto& path : cases_in(dir, ".sse")) {
    const auto stem = path.stem().string();  // "<case>.<dialect>" for recorded upstream streams
    const auto dot = stem.find('.');
    if (dot == std::string::npos || stem.find(".to_") != std::string::npos) continue;
    const auto from_name = stem.substr(dot + 1);
    const Kind from = from_name == "chat" ? Kind::openai_chat : Kind::openai_responses;
    const auto upstream = read_file(path);
    for (const auto& [to, to_name] :
         {std::pair{Kind::openai_chat, "chat"}, std::pair{Kind::openai_responses, "responses"}}) {
      SCOPED_TRACE(stem + " -> " + to_name);
      const auto relayed = relay_text(upstream, from, to);
      expect_golden(dir / (stem + ".to_" + to_name + ".sse"), relayed);
      if (to == Kind::openai_responses) expect_responses_frames(relayed);
      ++count;
    }
  }
  EXPECT_GE(count, 8u);
}

}  // namespace
