/*
 * Pins the reading and writing of server-sent events. SseParser takes chunks cut anywhere, returns
 * the events each push completes, and hands over an unterminated rest on finish(); SseOut turns a
 * name and data into bytes that the parser reads back. A parser carries its unfinished event, and
 * a failure, from one push to the next, so the tests make a new one for each independent stream.
 */
#include "sse/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sse::SseEvent;
using sse::SseOut;
using sse::SseParser;

// A failed push is recorded as a test failure and read as no events, so the caller goes on without
// touching a missing value.
std::vector<SseEvent> push_ok(SseParser& p, std::string_view chunk) {
  auto r = p.push(chunk);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<SseEvent>{};
}

// raw stays null here, yet these events compare equal to parsed ones that carry raw bytes:
// equality leaves raw out, and tests that care compare it on its own.
SseEvent ev(std::optional<std::string> name, std::string data) {
  return SseEvent{std::move(name), std::move(data), nullptr};
}

TEST(SseParser, EventsAcrossChunks) {
  SseParser p;
  // One line end only closes the line; the event is complete when the next chunk brings the blank
  // line.
  EXPECT_TRUE(push_ok(p, "data: a\n").empty());
  auto two = push_ok(p, "\ndata: b\n\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], ev(std::nullopt, "a"));
  EXPECT_EQ(*two[0].raw, "data: a\n\n");
  EXPECT_EQ(two[1], ev(std::nullopt, "b"));
  EXPECT_TRUE(push_ok(p, "data: c").empty());
  auto last = p.finish();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], ev(std::nullopt, "c"));
  // finish() supplies the missing line ends, so raw is a complete event here too.
  EXPECT_EQ(*last[0].raw, "data: c\n\n");
  EXPECT_TRUE(p.finish().empty());
}

// Every cut of one stream into two chunks gives the same events as the whole stream.
TEST(SseParser, AnySplitPointGivesSameEvents) {
  // Mixes both line endings, even inside one event, with a comment block, fields that yield no
  // data and an event that has only a name.
  const std::string stream =
      "event: message_start\r\ndata: {\"a\":1}\r\n\r\n: ping\n\ndata: x\ndata: y\n\r\n"
      "id: 7\nretry: 10\ndata:z\n\nevent: only\n\n";
  const std::vector<SseEvent> want{ev("message_start", "{\"a\":1}"), ev(std::nullopt, "x\ny"),
                                   ev(std::nullopt, "z"), ev("only", "")};
  // The first and last cuts make one chunk empty; others fall between CR and LF or inside a field
  // name.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser p;
    auto got = push_ok(p, std::string_view(stream).substr(0, cut));
    auto rest = push_ok(p, std::string_view(stream).substr(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    auto tail = p.finish();
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
  // Byte by byte, and the raw bytes of all events rebuild the stream apart from the skipped
  // comment block.
  SseParser p;
  std::vector<SseEvent> got;
  for (char c : stream) {
    auto r = push_ok(p, std::string_view(&c, 1));
    got.insert(got.end(), r.begin(), r.end());
  }
  EXPECT_EQ(got, want);
  std::string raw;
  for (const auto& e : got) raw += *e.raw;
  // The id and retry lines leave no trace in name or data but remain in raw.
  EXPECT_EQ(raw,
            "event: message_start\r\ndata: {\"a\":1}\r\n\r\n"
            "data: x\ndata: y\n\r\nid: 7\nretry: 10\ndata:z\n\nevent: only\n\n");
}

TEST(SseParser, FieldsAndLines) {
  struct Case {
    std::string block;
    std::vector<SseEvent> want;
  };
  // One space after the colon is dropped and a second one kept; field names match by case; a
  // repeated event name takes the last value. A bare "data" still makes an event, with empty data.
  // Each invalid byte, or a cut-off UTF-8 sequence as a whole, becomes one U+FFFD.
  const Case cases[] = {
      {"data:v\n\n", {ev(std::nullopt, "v")}},
      {"data: v\n\n", {ev(std::nullopt, "v")}},
      {"data:  v\n\n", {ev(std::nullopt, " v")}},
      {"data: a\ndata: b\n\n", {ev(std::nullopt, "a\nb")}},
      {"data: a\r\ndata: b\r\n\r\n", {ev(std::nullopt, "a\nb")}},
      {": ping\n\n", {}},
      {"event: e\n\n", {ev("e", "")}},
      {"event: a\nevent: b\ndata: 1\n\n", {ev("b", "1")}},
      {"data\n\n", {ev(std::nullopt, "")}},
      {"Data: x\n\n", {}},
      {"data: a\rb\n\n", {ev(std::nullopt, "a\rb")}},  // a lone CR is not a line end
      {"data: \xff\xfe ok \xe4\xbd\xa0\n\n", {ev(std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD ok 你")}},
      {"data: \xe4\xbd\n\n", {ev(std::nullopt, "\xEF\xBF\xBD")}},
  };
  for (const auto& c : cases) {
    SseParser p;
    EXPECT_EQ(push_ok(p, c.block), c.want) << c.block;
    EXPECT_TRUE(p.finish().empty());
  }
}

TEST(SseParser, FinishOnBlankOrUnterminated) {
  SseParser blank;
  EXPECT_TRUE(push_ok(blank, "\n\r \n").empty());
  EXPECT_TRUE(blank.finish().empty());
  SseParser comment;
  EXPECT_TRUE(push_ok(comment, ": only a comment").empty());
  EXPECT_TRUE(comment.finish().empty());
}

TEST(SseParser, OversizedEventFailsAndStaysFailed) {
  SseParser p(16);
  EXPECT_TRUE(push_ok(p, "data: 0123456789\n\n").size() == 1u);  // 16 bytes: at the cap
  // 12 bytes wait in the parser, and the next five make 17, one over the cap. The event before no
  // longer counts.
  EXPECT_TRUE(push_ok(p, "data: 012345").empty());
  auto r = p.push("6789x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 502);
  EXPECT_EQ(r.message(), "上游流里的单个事件超过了 16 字节");
  // The blank line would complete an event, but a failed parser takes nothing more.
  EXPECT_FALSE(p.push("\n\n").ok());
  EXPECT_TRUE(p.finish().empty());

  // A complete event over the cap in one chunk fails too, even when the buffer ends empty.
  SseParser q(8);
  EXPECT_FALSE(q.push("data: 0123456789\n\n").ok());
}

std::string bytes_of(std::optional<std::string> name, std::string data) {
  return *SseOut{std::move(name), std::move(data)}.to_bytes();
}

// Each line of the data gets its own data line, so a trailing newline adds an empty one and
// survives the way back; empty data still writes one line.
TEST(SseOut, Bytes) {
  EXPECT_EQ(bytes_of("x", "a\nb"), "event: x\ndata: a\ndata: b\n\n");
  EXPECT_EQ(bytes_of("message_start", "{}"), "event: message_start\ndata: {}\n\n");
  EXPECT_EQ(bytes_of(std::nullopt, "a\nb"), "data: a\ndata: b\n\n");
  EXPECT_EQ(bytes_of(std::nullopt, ""), "data: \n\n");
  EXPECT_EQ(bytes_of(std::nullopt, "a\n"), "data: a\ndata: \n\n");
}

TEST(SseOut, ParsesBack) {
  const SseOut out{"response.created", "{\"x\":\"y\"}\nsecond"};
  SseParser p;
  auto got = push_ok(p, *out.to_bytes());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, out.event);
  EXPECT_EQ(got[0].data, out.data);
}

}  // namespace
