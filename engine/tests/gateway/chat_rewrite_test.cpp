// Rewriting of upstream bodies and splitting of thinking text.

#include "gateway/rewrite.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace {

namespace json = boost::json;
namespace rw = gateway::rewrite;
using K = model::Kind;

// Checks the rewriting functions on their own, with no server: JSON bodies go in as text and the
// edited bodies are compared as text, so member order counts as well as values. Providers are
// built with a single model "m" whose output limit is given, and the body edits, system prompt and
// output clamp are run from tables of input and wanted output. The second half feeds tagged text
// to the thinking splitter, first as stream deltas through one stateful object, then as the parts
// of a whole reply.
model::Provider with_limit(K kind, std::uint32_t max_output) {
  model::Provider p;
  p.kind = kind;
  model::ModelCfg m;
  m.id = "m";
  m.max_output = max_output;
  p.models.push_back(m);
  return p;
}

// Parses the body, edits it in place and writes it back. The name "m" must match the id set by
// with_limit, or the limit would not be found. body_set is raw text rather than JSON, and a limit
// of 0 means unknown, which leaves the output fields alone.
std::string apply(K kind, std::string_view body, const model::Policies& pol,
                  std::uint32_t limit = 0, std::string body_set = {},
                  std::vector<std::string> drops = {}) {
  auto p = with_limit(kind, limit);
  p.body_set = std::move(body_set);
  p.body_drop = std::move(drops);
  json::value v = json::parse(body);
  rw::apply(v, p, "m", pol);
  return common::json::write(v);
}

// The spaces around the text are deliberate: the wanted bodies contain "Be brief", which proves
// the prompt is trimmed before use.
model::Policies prompt(bool append = false) {
  model::Policies p;
  p.system = model::SystemPrompt{true, "  Be brief ", append};
  return p;
}

TEST(Rewrite, ProviderBodyEdits) {
  struct Case {
    std::string body, set;
    std::vector<std::string> drops;
    std::string want;
  };
  // Set fields are merged in depth: topK becomes 5 while temperature beside it survives. A set
  // text that is no JSON object changes nothing. Drop paths are dotted, trimmed, and may index
  // arrays, so "m.+1" turns [1,2,3] into [1,3]. An index out of range, a missing member, a
  // non-numeric index and an empty path are passed over.
  const Case cases[] = {
      {R"({"model":"m","messages":[]})",
       R"({"top_p": 0.9})",
       {},
       R"({"model":"m","messages":[],"top_p":9E-1})"},
      {R"({"generationConfig":{"temperature":1,"topK":2},"x":1})",
       R"({"generationConfig":{"topK":5}})",
       {},
       R"({"generationConfig":{"temperature":1,"topK":5},"x":1})"},
      {R"({"a":1})", "not json", {}, R"({"a":1})"},
      {R"({"a":1})", "[1]", {}, R"({"a":1})"},
      {R"({"generationConfig":{"temperature":1,"topK":2},"x":1})",
       "",
       {" generationConfig.topK "},
       R"({"generationConfig":{"temperature":1},"x":1})"},
      {R"({"model":"m","messages":[{"a":1},{"b":2}],"stream":true})",
       "",
       {"messages.0"},
       R"({"model":"m","messages":[{"b":2}],"stream":true})"},
      {R"({"a":1,"b":2,"c":3})", "", {"a"}, R"({"b":2,"c":3})"},
      {R"({"m":[1,2,3]})", "", {"m.+1", "m.9", "missing.x", "m.x", ""}, R"({"m":[1,3]})"},
  };
  for (const auto& c : cases) {
    auto p = with_limit(K::openai_chat, 0);
    p.body_set = c.set;
    p.body_drop = c.drops;
    json::value v = json::parse(c.body);
    rw::apply_fields(v, p);
    // Equality of boost::json objects ignores member order, so this check alone would accept c
    // before b after dropping a. A plain object::erase gives just that order, since it moves the
    // last member into the gap; the text comparison below catches it.
    EXPECT_EQ(v, json::parse(c.want)) << c.body << " / " << c.set;
    // Member order is part of the result.
    EXPECT_EQ(common::json::write(v), common::json::write(json::parse(c.want)));
  }
}

TEST(Rewrite, SystemPromptPerDialect) {
  struct Case {
    K kind;
    bool append;
    std::string body, want;
  };
  // Plain strings are joined with a blank line between, the prompt first unless append is set,
  // while arrays gain a text part at the matching end. Without a system message a new one goes to
  // the front even in append mode. A developer message counts as the system message, a blank one
  // is replaced, Gemini's spelling of the key is kept as the client sent it, and values of an
  // unexpected type stay untouched.
  const Case cases[] = {
      {K::openai_chat, false, R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"hi"}]})"},
      {K::openai_chat, true, R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"hi"}]})"},
      {K::openai_chat, false, R"({"messages":[{"role":"system","content":"S"}]})",
       R"({"messages":[{"role":"system","content":"Be brief\n\nS"}]})"},
      {K::openai_chat, true, R"({"messages":[{"role":"system","content":"S"}]})",
       R"({"messages":[{"role":"system","content":"S\n\nBe brief"}]})"},
      {K::openai_chat, false,
       R"({"messages":[{"role":"developer","content":[{"type":"text","text":"D"}]}]})",
       R"({"messages":[{"role":"developer","content":[{"type":"text","text":"Be brief"},{"type":"text","text":"D"}]}]})"},
      {K::openai_chat, false, R"({"messages":[{"role":"system","content":"  "}]})",
       R"({"messages":[{"role":"system","content":"Be brief"}]})"},
      {K::openai_chat, false, R"({"messages":"odd"})", R"({"messages":"odd"})"},
      {K::openai_responses, false, R"({"instructions":"S"})",
       R"({"instructions":"Be brief\n\nS"})"},
      {K::openai_responses, false, R"({"input":"x"})",
       R"({"input":"x","instructions":"Be brief"})"},
      {K::anthropic, false, R"({"system":"S"})", R"({"system":"Be brief\n\nS"})"},
      {K::anthropic, false, R"({"system":[{"type":"text","text":"A"}]})",
       R"({"system":[{"type":"text","text":"Be brief"},{"type":"text","text":"A"}]})"},
      {K::anthropic, true, R"({"system":[{"type":"text","text":"A"}]})",
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"Be brief"}]})"},
      {K::anthropic, false, R"({"model":"m"})", R"({"model":"m","system":"Be brief"})"},
      {K::gemini, false, R"({"contents":[]})",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"Be brief"}]}})"},
      {K::gemini, false, R"({"system_instruction":{"parts":[{"text":"G"}]}})",
       R"({"system_instruction":{"parts":[{"text":"Be brief"},{"text":"G"}]}})"},
      {K::gemini, false, R"({"systemInstruction":"odd"})", R"({"systemInstruction":"odd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.kind, c.body, prompt(c.append)), common::json::write(json::parse(c.want)))
        << model::name_of(c.kind) << " " << c.body;
  }
  // Off, or blank text: nothing changes.
  model::Policies off = prompt();
  off.system.on = false;
  EXPECT_EQ(apply(K::anthropic, R"({"system":"S"})", off), R"({"system":"S"})");
  // Switched on, but two spaces trim to nothing, so no empty prompt may be added.
  model::Policies blank;
  blank.system = model::SystemPrompt{true, "  ", false};
  EXPECT_EQ(apply(K::anthropic, R"({"system":"S"})", blank), R"({"system":"S"})");
}

TEST(Rewrite, OutputClamp) {
  model::Policies pol;
  pol.clamp_output = true;
  struct Case {
    K kind;
    std::uint32_t limit;
    std::string body, want;
  };
  // Only numbers above the limit are lowered: 32000 and 9000.7 become 8192, while -5, 4000 and
  // "lots" stay, and a missing field is not added. When Anthropic's max_tokens is cut to 8192, a
  // budget of 10000 drops to 8191 because it must stay below max_tokens. It is left alone if
  // max_tokens was not cut (4096), or if the limit is as low as 1000. For Gemini both spellings of
  // the config object are clamped.
  const Case cases[] = {
      {K::openai_chat, 8192, R"({"max_tokens":32000,"max_completion_tokens":4000})",
       R"({"max_tokens":8192,"max_completion_tokens":4000})"},
      {K::openai_chat, 8192, R"({"max_tokens":-5,"max_completion_tokens":9000.7})",
       R"({"max_tokens":-5,"max_completion_tokens":8192})"},
      {K::openai_chat, 8192, R"({"max_tokens":"lots"})", R"({"max_tokens":"lots"})"},
      {K::openai_chat, 8192, R"({"messages":[]})", R"({"messages":[]})"},
      {K::openai_responses, 8192, R"({"max_output_tokens":10000})",
       R"({"max_output_tokens":8192})"},
      {K::anthropic, 8192,
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":10000}})",
       R"({"max_tokens":8192,"thinking":{"type":"enabled","budget_tokens":8191}})"},
      {K::anthropic, 8192,
       R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":10000}})",
       R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":10000}})"},
      {K::anthropic, 1000,
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":10000}})",
       R"({"max_tokens":1000,"thinking":{"type":"enabled","budget_tokens":10000}})"},
      {K::gemini, 8192,
       R"({"generationConfig":{"maxOutputTokens":9000,"max_output_tokens":100},"generation_config":{"maxOutputTokens":10000}})",
       R"({"generationConfig":{"maxOutputTokens":8192,"max_output_tokens":100},"generation_config":{"maxOutputTokens":8192}})"},
      {K::openai_chat, 0, R"({"max_tokens":32000})", R"({"max_tokens":32000})"},  // limit unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.kind, c.body, pol, c.limit), common::json::write(json::parse(c.want)))
        << c.body;
  }
  // The limit of 8192 is known here, so only the policy switch keeps 32000 in place.
  pol.clamp_output = false;
  EXPECT_EQ(apply(K::openai_chat, R"({"max_tokens":32000})", pol, 8192), R"({"max_tokens":32000})");
}

// Flattens events to a short text, T for text and R for thinking, so a table can state order and
// content at once. Other event kinds are left out and would go unnoticed.
std::string show(const std::vector<ir::Event>& evs) {
  std::string out;
  for (const auto& e : evs) {
    if (auto* t = e.as<ir::Event::Text>()) out += "T(" + t->text + ")";
    if (auto* t = e.as<ir::Event::Thinking>()) out += "R(" + t->text + ")";
  }
  return out;
}

TEST(ThinkSplit, StreamedDeltas) {
  struct Case {
    model::Think mode;
    std::vector<std::string> deltas;
    // One entry for each delta, as the loop reads it with the same index.
    std::vector<std::string> per_push;
    std::string at_finish;
  };
  // Text that may be the start of a tag is held back. "<thi" yields nothing, "nk>plan</th"
  // completes the opening tag and releases plan, and "ink>answer" closes the passage. "a<"
  // releases only a, and the next b proves the "<" was plain text, giving "<b". "a<x" cannot
  // become a tag and passes at once. A passage opened by <thinking> may be closed by </think>.
  const Case cases[] = {
      {model::Think::split,
       {"<thi", "nk>plan</th", "ink>answer"},
       {"", "R(plan)", "T(answer)"},
       ""},
      {model::Think::strip, {"<thi", "nk>plan</th", "ink>answer"}, {"", "", "T(answer)"}, ""},
      {model::Think::split, {"a<", "b"}, {"T(a)", "T(<b)"}, ""},
      {model::Think::split, {"a<x", "y"}, {"T(a<x)", "T(y)"}, ""},
      {model::Think::split, {"<thinking>deep</think>out"}, {"R(deep)T(out)"}, ""},
      {model::Think::split, {"x<think>open"}, {"T(x)R(open)"}, ""},
      {model::Think::split, {"x<think>open</thi"}, {"T(x)R(open)"}, "R(</thi)"},
      {model::Think::strip, {"x<think>open"}, {"T(x)"}, ""},
  };
  for (const auto& c : cases) {
    // The splitter remembers held text and whether a passage is open, so a fresh one is needed for
    // each case.
    rw::ThinkSplitter s(c.mode);
    for (std::size_t i = 0; i < c.deltas.size(); ++i)
      EXPECT_EQ(show(s.push(c.deltas[i])), c.per_push[i]) << c.deltas[i];
    // finish releases what is still held: a lone "</thi" comes out as thinking, because the
    // passage was never closed.
    EXPECT_EQ(show(s.finish()), c.at_finish);
  }
}

TEST(ThinkSplit, WholeReplyParts) {
  std::vector<ir::Part> parts{ir::Part::Text{"<think>a</think>b<think>c</think>d"},
                              ir::Part::ToolCall{"id", "f", "{}", std::nullopt}};
  auto split = rw::split_think_parts(parts, model::Think::split);
  // The one text part becomes four, in their original order, and the tool call follows untouched
  // as the fifth.
  ASSERT_EQ(split.size(), 5u);
  EXPECT_EQ(split[0], ir::Part(ir::Part::Thinking{"a", std::nullopt}));
  EXPECT_EQ(split[1], ir::Part(ir::Part::Text{"b"}));
  EXPECT_EQ(split[2], ir::Part(ir::Part::Thinking{"c", std::nullopt}));
  EXPECT_EQ(split[3], ir::Part(ir::Part::Text{"d"}));
  EXPECT_TRUE(split[4].is<ir::Part::ToolCall>());

  EXPECT_EQ(rw::split_think_parts(parts, model::Think::keep), parts);
  std::vector<ir::Part> plain{ir::Part::Text{"no tags"}};
  EXPECT_EQ(rw::split_think_parts(plain, model::Think::split), plain);
  auto stripped = rw::split_think_parts(parts, model::Think::strip);
  ASSERT_EQ(stripped.size(), 2u);
  // With the thinking gone, the text on both sides of it is joined into one part, whereas split
  // keeps b and d apart.
  EXPECT_EQ(stripped[0], ir::Part(ir::Part::Text{"bd"}));
  // A passage is not followed across parts: the rest of the first part is thinking.
  std::vector<ir::Part> across{ir::Part::Text{"<think>x"}, ir::Part::Text{"y</think>z"}};
  auto a = rw::split_think_parts(across, model::Think::split);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], ir::Part(ir::Part::Thinking{"x", std::nullopt}));
  // No passage is open in this part, so its closing tag is ordinary text and stays.
  EXPECT_EQ(a[1], ir::Part(ir::Part::Text{"y</think>z"}));
}

}  // namespace
