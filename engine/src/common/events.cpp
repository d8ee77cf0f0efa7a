#include "common/events.hpp"

#include <re2/re2.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace common {

namespace {

const RE2& secret_pattern() {
  // "\s" in its Unicode sense (every White_Space character): RE2's own "\s" is ASCII only.
  // Never destroyed: engine threads may still log an event while the process's statics go away.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(
        R"((?i)(bearer[\t\n\x0B\f\r\x{85}\p{Z}]+|sk-[a-z0-9_-]{0,6}|key=|qv-)[A-Za-z0-9_\-\.]{8,})",
        options);
  }();
  return *re;
}

}  // namespace

std::string scrub_secrets_text(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, secret_pattern(), "\\1\u2026");
  return out;
}

void push_event(EventLog& log, EventLevel level, std::string_view category, std::string message) {
  RE2::GlobalReplace(&message, secret_pattern(), "\\1\u2026");
  std::string text = utf8::truncate_chars(message, max_event_chars);
  static const auto& logger =
      *new std::shared_ptr<spdlog::logger>(logger_for("zirozuru_engine::common"));
  auto line_level = spdlog::level::err;
  switch (level) {
    case EventLevel::info:
      line_level = spdlog::level::info;
      break;
    case EventLevel::warning:
      line_level = spdlog::level::warn;
      break;
    case EventLevel::error:
      break;
  }
  logger->log(line_level, "[{}] {}", category, text);
  log.push_back(Event{std::move(text), category, now_secs(), level});
  while (log.size() > max_events) log.pop_front();
}

void push_event_str(EventLog& log, EventLevel level, std::string_view category,
                    std::string_view message) {
  push_event(log, level, category, std::string(message));
}

}  // namespace common
