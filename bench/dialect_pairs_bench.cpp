// Request translation between every pair of the four dialects, text to text as the gateway does
// it: parse the client's JSON, read it into the internal form, build the upstream body, write it.
// Bodies of about 10 KB and 1 MB; bytes per second are those of the client body.

#include "common/json.hpp"
#include "dialect/anthropic.hpp"
#include "dialect/codecs.hpp"
#include "dialect/gemini.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"
#include "ir/ir.hpp"
#include "model/enums.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace json = boost::json;
using ir::Part;
using ir::Role;
using model::Kind;

using dialect::build_request;
using dialect::parse_request;

// Benchmarks all 16 ordered pairs of the kinds below, a kind with itself included, each at two
// body sizes. The initializer of `registered` runs before main and registers translate_pair once
// per pair. That function has conversation make a request in the internal form, writes it once as
// the client's JSON, and then times the way from that text to the upstream text. Both sizes of a
// pair share the same code; the size arrives through state.range(0).
constexpr Kind kKinds[] = {Kind::openai_chat, Kind::openai_responses, Kind::anthropic,
                           Kind::gemini};

// A coding-agent conversation: a system prompt, tools with nested schemas, and rounds of text,
// parallel tool calls and their results, repeated until the body reaches about `bytes`.
ir::Request conversation(std::size_t bytes) {
  ir::Request req;
  req.model = "bench-model";
  req.stream = true;
  req.max_tokens = 32000;
  req.reasoning = ir::Reasoning{"high", std::nullopt};
  req.system = {std::string(1500, 's')};
  for (int t = 0; t < 8; ++t) {
    auto schema = ir::parse_json(
        R"({"type":"object","properties":{"path":{"type":"string","description":"File path"},
      "mode":{"type":"string","enum":["read","write","append"]},"lines":{"type":["integer","null"],"minimum":1},
      "options":{"$ref":"#/$defs/Opts"}},"required":["path"],"$defs":{"Opts":{"type":"object",
      "properties":{"recursive":{"type":"boolean"},"depth":{"type":"integer","enum":[1,2,3]}}}}})");
    // The parse result is used unchecked, which relies on the literal above staying valid JSON.
    req.tools.push_back(
        ir::Tool{"tool_" + std::to_string(t), "Does thing number " + std::to_string(t), *schema});
  }
  req.messages.push_back(ir::Message{Role::User, {Part::Text{"Please refactor the project."}}});
  // An estimate, not a measurement: 4000 stands for the fixed part and 1500 for each round. A
  // target of 10240 gives 5 rounds (4000, 5500, 7000, 8500, 10000), and one of 4000 or less gives
  // none.
  std::size_t size = 4000;
  for (int round = 0; size < bytes; ++round) {
    // The round number keeps call ids unique in the conversation; the results below must repeat
    // them to match their calls.
    const std::string a = "call_" + std::to_string(round) + "a";
    const std::string b = "call_" + std::to_string(round) + "b";
    req.messages.push_back(ir::Message{
        Role::Assistant,
        {Part::Text{"Looking at the files now, round " + std::to_string(round) + "."},
         Part::ToolCall{a, "tool_1", R"({"path":"src/main.cpp","mode":"read","lines":120})",
                        std::nullopt},
         Part::ToolCall{b, "tool_2",
                        R"({"path":"src/util.cpp","options":{"recursive":true,"depth":2}})",
                        std::nullopt}}});
    req.messages.push_back(ir::Message{
        Role::User,
        {Part::ToolResult{a,
                          {Part::Text{std::string(400, 'x') + "\n" + std::string(200, 'y')}},
                          std::nullopt,
                          false},
         Part::ToolResult{b, {Part::Text{std::string(300, 'z')}}, std::nullopt, false}}});
    size += 1500;
  }
  req.messages.push_back(ir::Message{Role::User, {Part::Text{"Continue."}}});
  return req;
}

// The conversation and the client text are made before the loop, so their cost is not timed.
void translate_pair(benchmark::State& state, Kind from, Kind to) {
  const ir::Request req = conversation(static_cast<std::size_t>(state.range(0)));
  const std::string client = common::json::write(build_request(from, req, {"client-model", false}));
  for (auto _ : state) {
    auto body = ir::parse_json(client);
    auto parsed = parse_request(from, *body);
    if (!parsed.ok()) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("parse failed");
      break;
    }
    std::string out = common::json::write(build_request(to, *parsed, {"upstream-model", false}));
    // Keeps the optimizer from dropping the output, which nothing else reads.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(client.size()));
  state.counters["client_bytes"] = static_cast<double>(client.size());
}

// Only the initializer's side effect matters; the value is never read.
[[maybe_unused]] const bool registered = [] {
  for (Kind from : kKinds)
    for (Kind to : kKinds) {
      const std::string name =
          "Translate/" + std::string(model::name_of(from)) + "->" + std::string(model::name_of(to));
      benchmark::RegisterBenchmark(name.c_str(), translate_pair, from, to)
          ->Arg(10 * 1024)
          ->Arg(1024 * 1024)
          ->Unit(benchmark::kMicrosecond);
    }
  return true;
}();

}  // namespace
