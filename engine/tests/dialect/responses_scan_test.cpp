// A responses stream decoded from the few members each event needs must give exactly the events
// its whole documents give, event by event, the decoder's state included.
#include "dialect/openai_responses.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace responses_scan_test {

namespace fs = std::filesystem;
namespace json = boost::json;

// ZZ_TEST_SOURCE_DIR, when set, names the directory that holds golden. Without it the path comes
// from __FILE__, as the compiler was given it, so a relative one resolves against the working
// directory of the test run.
fs::path golden() {
  if (const char* d = std::getenv("ZZ_TEST_SOURCE_DIR")) return fs::path(d) / "golden";
  return fs::path(__FILE__).parent_path() / "golden";
}

// Binary mode keeps line endings and every other byte as stored, so the parser sees the stream as
// it was recorded. A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sse::SseEvent event_of(std::optional<std::string> name, std::string data) {
  sse::SseEvent ev;
  ev.event = std::move(name);
  ev.data = std::move(data);
  return ev;
}

// Every responses stream among the fixtures, as events.
std::vector<std::pair<std::string, std::vector<sse::SseEvent>>> fixture_streams() {
  std::vector<std::pair<std::string, std::vector<sse::SseEvent>>> out;
  for (const auto& e : fs::directory_iterator(golden() / "openai" / "streams")) {
    const auto name = e.path().filename().string();
    if (!name.ends_with(".responses.sse")) continue;
    sse::SseParser parser;
    auto events = parser.push(slurp(e.path()));
    EXPECT_TRUE(events.ok()) << name;
    // EXPECT_TRUE only records the failure, so this skip keeps value() from being called on a
    // failed result while the remaining fixtures still run.
    if (!events.ok()) continue;
    auto all = std::move(events).value();
    // Events that come out only at the end of input are appended after those from push(), which
    // keeps the stream's order.
    for (auto& ev : parser.finish()) all.push_back(std::move(ev));
    out.emplace_back(name, std::move(all));
  }
  for (const auto& e : fs::directory_iterator(golden() / "cross" / "streams")) {
    if (e.path().extension() != ".json") continue;
    const auto doc = json::parse(slurp(e.path()));
    // These files cover several source dialects; only those recorded from openai_responses hold
    // input this decoder reads. A file without "from" makes at() throw, which fails the test.
    if (doc.at("from") != "openai_responses") continue;
    std::vector<sse::SseEvent> all;
    for (const auto& u : doc.at("upstream").as_array()) {
      std::optional<std::string> name;
      // An absent "event" stays nullopt and does not become an empty name, so the decoder meets
      // events whose type stands only in the data.
      if (const auto* n = u.as_object().if_contains("event")) name = std::string(n->as_string());
      all.push_back(event_of(std::move(name), std::string(u.at("data").as_string())));
    }
    out.emplace_back(e.path().filename().string(), std::move(all));
  }
  return out;
}

TEST(ResponsesScan, DecodesEveryEventAsItsWholeDocumentDoes) {
  auto streams = fixture_streams();
  // Checked before the handwritten stream is added: with no fixtures found, the loop below would
  // compare almost nothing and still pass.
  ASSERT_GE(streams.size(), 3u);
  // Events that could mislead a reader of only some members: the type only in the event name, a
  // repeated type, member names deeper down and inside strings, escapes, numbers in exponent form,
  // a lone surrogate parsing mends, texts that are no object.
  streams.emplace_back(
      "tricky",
      std::vector<sse::SseEvent>{
          event_of(
              "response.created",
              R"({"type":"response.created","response":{"id":"r","model":"m","output":[{"type":"function_call"}]}})"),
          event_of("response.output_text.delta", R"({"delta":"only the name says what I am"})"),
          event_of(
              "response.output_text.delta",
              R"({"type":"response.output_text.done","text":"x","type":"response.output_text.delta","delta":"last type wins"})"),
          event_of(
              std::nullopt,
              R"({"type":"response.output_text.done","text":"{\"type\":\"response.output_text.delta\",\"delta\":\"no\"}"})"),
          event_of(
              std::nullopt,
              R"({"type":"response.output_item.added","output_index":2e0,"item":{"type":"function_call","call_id":"c1","name":"f","arguments":""}})"),
          event_of(
              std::nullopt,
              R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"c1","name":"f","arguments":""}})"),
          event_of(
              std::nullopt,
              R"({"t\u0079pe":"response.function_call_arguments.delta","output_index":2,"delta":"{\"a\":"})"),
          event_of(
              std::nullopt,
              R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","arguments":"{\"a\":1}"}})"),
          event_of(std::nullopt,
                   R"({"type":"response.reasoning_summary_text.delta","delta":"\ud800 mended"})"),
          event_of("response.output_text.delta", R"("a string")"),
          event_of("error", R"([1,2])"),
          event_of(std::nullopt, "[DONE]"),
          event_of(std::nullopt, "  "),
          event_of(std::nullopt, R"({"type":"response.output_text.delta","delta":"cut)"),
          event_of(std::nullopt, R"({"type":"error","error":{"message":"deep"},"message":null})"),
          event_of(
              std::nullopt,
              R"({"type":"response.completed","response":{"output":[{"type":"function_call"}],"usage":{"input_tokens":1.2e1,"output_tokens":3}}})"),
          event_of(std::nullopt,
                   R"({"type":"response.failed","response":{"error":{"message":"gone"}}})"),
      });
  for (const auto& [name, events] : streams) {
    SCOPED_TRACE(name);
    // Both decoders live for one whole stream and start fresh for the next. Events build on
    // earlier ones, as when an arguments delta with output_index 2 follows the item added at index
    // 2, so a difference in state can surface some events later.
    dialect::openai_responses::ResponsesDecoder scanned, whole;
    for (const auto& ev : events) {
      SCOPED_TRACE(ev.data);
      // The whole-document decoding is the reference, so no expected events are written out. Input
      // such as "[DONE]", blanks or cut-off JSON only has to give the same result both ways.
      EXPECT_EQ(scanned.feed(ev), whole.feed_whole(ev));
    }
    // Compares what is left at the end of the stream, which catches state that differed without
    // showing in any single event.
    EXPECT_EQ(scanned.finish(), whole.finish());
  }
}

}  // namespace responses_scan_test
