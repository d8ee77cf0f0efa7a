#include "common/events.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Keeps the copies in the process log out of the test output.
struct QuietLog {
  QuietLog() { common::init_logging("off"); }
  ~QuietLog() { common::init_logging(common::default_log_filter); }
};

TEST(ScrubSecrets, Table) {
  const std::string token40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer " + token40, "Authorization: Bearer \u2026"},
      {"authorization: bearer " + token40, "authorization: bearer \u2026"},
      {"BEARER\t\t" + token40 + " rest", "BEARER\t\t\u2026 rest"},
      {"Bearer\u3000" + token40, "Bearer\u3000\u2026"},  // any white space after the marker
      {"key qv-" + token40 + "!", "key qv-\u2026!"},
      {"QV-" + token40, "QV-\u2026"},
      {"sk-proj-abcdefghi", "sk-proj-a\u2026"},
      {"sk-abcdefgh12345678", "sk-abcdef\u2026"},
      {"sk-ant-api03-xyzxyzxyz", "sk-ant-ap\u2026"},
      {"?key=0123456789&x=1", "?key=\u2026&x=1"},
      {"?key=1234567", "?key=1234567"},  // fewer than 8 characters stay
      {"qv-short", "qv-short"},
      {"Bearer " + repeat('a', 7), "Bearer aaaaaaa"},
      {"key=a.b-c_d.e.f.g", "key=\u2026"},
      {"key=12345678 and qv-" + token40, "key=\u2026 and qv-\u2026"},
      {"no secrets here", "no secrets here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::scrub_secrets_text(c.in), c.want) << c.in;
}

TEST(EventLog, StoresScrubbedTrimmedCutText) {
  QuietLog quiet;
  common::EventLog log;
  const auto before = common::now_secs();
  common::push_event(log, common::EventLevel::warning, "网关",
                     "  上游失败 Authorization: Bearer " + repeat('x', 40) + "  ");
  common::push_event_str(log, common::EventLevel::info, "存储", std::string_view(repeat('y', 500)));
  common::push_event_str(log, common::EventLevel::error, "价格", std::string(300, 'z'));
  common::push_event(log, common::EventLevel::info, "账号", std::string(301, 'w') + "字");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].text, "上游失败 Authorization: Bearer \u2026");
  EXPECT_EQ(log[0].category, "网关");
  EXPECT_EQ(log[0].level, common::EventLevel::warning);
  EXPECT_GE(log[0].time, before);
  EXPECT_LE(log[0].time, common::now_secs());
  EXPECT_EQ(log[1].text, repeat('y', 300) + "\u2026");
  EXPECT_EQ(log[2].text, repeat('z', 300));  // exactly 300: no ellipsis
  EXPECT_EQ(log[3].text, repeat('w', 300) + "\u2026");
}

TEST(EventLog, CutsByCharacters) {
  QuietLog quiet;
  common::EventLog log;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "字";
  common::push_event(log, common::EventLevel::info, "分享", text);
  std::string want;
  for (int i = 0; i < 300; ++i) want += "字";
  EXPECT_EQ(log.back().text, want + "\u2026");
}

TEST(EventLog, KeepsTheLatest200) {
  QuietLog quiet;
  common::EventLog log;
  for (int i = 0; i < 201; ++i)
    common::push_event(log, common::EventLevel::info, "存储", "event " + std::to_string(i));
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().text, "event 1");
  EXPECT_EQ(log.back().text, "event 200");
}

TEST(EventLog, WritesEachEntryToTheProcessLog) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%l|%n|%v");
  auto logger = common::logger_for("zirozuru_engine::common");
  logger->sinks().push_back(sink);
  common::init_logging("trace");
  common::EventLog log;
  common::push_event(log, common::EventLevel::info, "存储", "saved qv-" + repeat('k', 40));
  common::push_event(log, common::EventLevel::warning, "网关", "slow");
  common::push_event(log, common::EventLevel::error, "价格", "bad");
  logger->sinks().pop_back();
  common::init_logging(common::default_log_filter);
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "info|zirozuru_engine::common|[存储] saved qv-\u2026\n");
  EXPECT_EQ(lines[1], "warning|zirozuru_engine::common|[网关] slow\n");
  EXPECT_EQ(lines[2], "error|zirozuru_engine::common|[价格] bad\n");
}

}  // namespace
