// Request translation between the two OpenAI dialects and stream relay through a decoder and an
// encoder, as the gateway runs them: text in, text out. And an Anthropic reply read straight from
// its text against the same reply parsed into a document first (the reader exists only while it is
// clearly the cheaper of the two).

#include "common/json.hpp"
#include "dialect/anthropic.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"
#include "sse/sse.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>

#include <cstddef>

#include <string>
#include <vector>

namespace {

namespace chat = dialect::openai_chat;
namespace resp = dialect::openai_responses;

// A chat request of roughly `target` bytes: a coding-agent style conversation with tool calls,
// tool results and prose.
std::string chat_body(std::size_t target) {
  std::string body =
      R"({"model":"gpt-bench","stream":true,"stream_options":{"include_usage":true},"max_tokens":4096,)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}}],)"
      R"("messages":[{"role":"system","content":"You are a careful coding assistant. Answer briefly."})";
  const std::string prose =
      "The function walks the list once, keeps the running total in a 64-bit counter and returns "
      "early when the budget is spent; callers must check the result before using it. ";
  for (int turn = 0; body.size() < target; ++turn) {
    body += fmt::format(R"(,{{"role":"user","content":"Step {}: {}"}})", turn, prose);
    body += fmt::format(
        R"(,{{"role":"assistant","content":"Let me look.","tool_calls":[{{"id":"call_{}","type":"function",)"
        R"("function":{{"name":"read_file","arguments":"{{\"path\":\"src/file_{}.cpp\"}}"}}}}]}})",
        turn, turn);
    body += fmt::format(R"(,{{"role":"tool","tool_call_id":"call_{}","content":"{}{}"}})", turn,
                        prose, prose);
    body += fmt::format(R"(,{{"role":"assistant","content":"{}"}})", prose);
  }
  body += "]}";
  return body;
}

// The client body is parsed into a per-request arena, as the gateway holds it for one request,
// and the upstream text is written into a buffer sized from the client body: grown step by step,
// a megabyte-sized buffer lands in fresh pages of the allocator on every request.
std::string write_sized(const boost::json::value& v, std::size_t hint) {
  std::string out;
  out.reserve(hint + hint / 2);
  common::json::write_to(out, v);
  return out;
}

std::string to_responses(const std::string& chat_text) {
  auto v = ir::parse_json(chat_text, dialect::new_body_storage());
  auto req = chat::parse_request(*v);
  return write_sized(resp::build_request(*req, {"upstream", false}), chat_text.size());
}

std::string to_chat(const std::string& responses_text) {
  auto v = ir::parse_json(responses_text, dialect::new_body_storage());
  auto req = resp::parse_request(*v);
  return write_sized(chat::build_request(*req, {"upstream", false}), responses_text.size());
}

void BM_ChatToResponses(benchmark::State& state) {
  const auto body = chat_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(to_responses(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatToResponses)->Arg(10 << 10)->Arg(1 << 20);

void BM_ResponsesToChat(benchmark::State& state) {
  const auto body = to_responses(chat_body(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(to_chat(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResponsesToChat)->Arg(10 << 10)->Arg(1 << 20);

// A recorded-looking upstream chat stream: start, reasoning, text deltas, one tool call with
// argument fragments, finish and usage.
std::vector<sse::SseEvent> chat_stream() {
  std::string text;
  const auto chunk = [&](std::string_view delta, std::string_view finish = "null") {
    text += fmt::format(
        R"(data: {{"id":"chatcmpl-up","object":"chat.completion.chunk","created":1700000000,"model":"gpt-up","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
        "\n\n",
        delta, finish);
  };
  chunk(R"({"role":"assistant","content":""})");
  for (int i = 0; i < 20; ++i) chunk(R"({"reasoning_content":"thinking about it "})");
  for (int i = 0; i < 150; ++i) chunk(R"({"content":"some words, "})");
  chunk(
      R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]})");
  for (int i = 0; i < 20; ++i)
    chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]})");
  chunk("{}", R"("tool_calls")");
  text +=
      R"(data: {"id":"chatcmpl-up","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":300}})"
      "\n\ndata: [DONE]\n\n";
  sse::SseParser parser;
  return std::move(parser.push(text)).value();
}

std::vector<sse::SseEvent> responses_stream() {
  // Relay the chat stream once into the responses dialect and keep its frames as the upstream.
  chat::ChatDecoder d;
  resp::ResponsesEncoder e("gpt-up", "resp_up", 1700000000);
  std::string text;
  for (const auto& ev : chat_stream())
    for (const auto& ie : d.feed(ev))
      for (const auto& f : e.encode(ie)) f.append_to(text);
  for (const auto& f : e.finish()) f.append_to(text);
  sse::SseParser parser;
  return std::move(parser.push(text)).value();
}

template <class Decoder, class MakeEncoder>
void relay(benchmark::State& state, const std::vector<sse::SseEvent>& events, MakeEncoder make) {
  std::string out;
  std::int64_t count = 0;
  for (auto _ : state) {
    Decoder d;
    auto e = make();
    out.clear();
    for (const auto& ev : events)
      for (const auto& ie : d.feed(ev))
        for (const auto& f : e.encode(ie)) f.append_to(out);
    for (const auto& f : e.finish()) f.append_to(out);
    benchmark::DoNotOptimize(out.data());
    count += static_cast<std::int64_t>(events.size());
  }
  state.SetItemsProcessed(count);
}

void BM_StreamChatToResponses(benchmark::State& state) {
  relay<chat::ChatDecoder>(state, chat_stream(),
                           [] { return resp::ResponsesEncoder("client", "resp_x", 1700000000); });
}
BENCHMARK(BM_StreamChatToResponses);

void BM_StreamResponsesToChat(benchmark::State& state) {
  relay<resp::ResponsesDecoder>(state, responses_stream(), [] {
    return chat::ChatEncoder("client", true, "chatcmpl-x", 1700000000);
  });
}
BENCHMARK(BM_StreamResponsesToChat);

void BM_StreamChatToChat(benchmark::State& state) {
  relay<chat::ChatDecoder>(state, chat_stream(), [] {
    return chat::ChatEncoder("client", true, "chatcmpl-x", 1700000000);
  });
}
BENCHMARK(BM_StreamChatToChat);

// An Anthropic answer of one text block of about `text_bytes`, as most replies are.
std::string anthropic_reply(std::size_t text_bytes) {
  std::string text;
  while (text.size() < text_bytes) text += "The function walks the list once and returns early. ";
  return R"({"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"m",)"
         R"("content":[{"type":"text","text":")" +
         text +
         R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":2095,)"
         R"("cache_creation_input_tokens":0,"cache_read_input_tokens":1800,"output_tokens":503}})";
}

void BM_AnthropicReplyRead(benchmark::State& state) {
  const auto body = anthropic_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto read = dialect::anthropic::read_response(body);
    if (!read) state.SkipWithError("the reply was not read");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_AnthropicReplyRead)->Arg(200)->Arg(2 << 10)->Arg(20 << 10);

// The same reply as the gateway reads one the reader declines: into a stack arena, then parsed.
void BM_AnthropicReplyParse(benchmark::State& state) {
  const auto body = anthropic_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    alignas(std::max_align_t) unsigned char scratch[4096];
    boost::json::monotonic_resource arena(scratch, sizeof scratch);
    auto doc = ir::parse_json(body, &arena);
    auto parsed = dialect::anthropic::parse_response(*doc);
    if (!parsed) state.SkipWithError("the reply was not parsed");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_AnthropicReplyParse)->Arg(200)->Arg(2 << 10)->Arg(20 << 10);

}  // namespace
