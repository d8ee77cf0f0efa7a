#pragma once

// The engine's event log: a short in-memory history of what the engine did and what went wrong,
// shown on the overview page. Texts are scrubbed of anything that looks like a secret and cut
// before they are stored; each entry is also written to the process log under the target
// "zirozuru_engine::common".
//
// Thread safety: the log has no lock of its own; callers hold the engine's state lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace common {

// How an event is shown and at which level it goes to the process log.
enum class EventLevel : std::uint8_t {
  info = 0,
  warning = 1,
  error = 2,
};

struct Event {
  std::string text;           // scrubbed, trimmed, at most 300 characters (+ "…" when cut)
  std::string_view category;  // static text: "存储", "网关", "分享", "价格", "账号"
  std::int64_t time = 0;      // Unix seconds when added
  EventLevel level = EventLevel::info;

  friend bool operator==(const Event&, const Event&) = default;
};

// Oldest first.
using EventLog = std::deque<Event>;

inline constexpr std::size_t max_events = 200;
inline constexpr std::size_t max_event_chars = 300;

// Adds one entry: scrubbed, cut, logged, stamped, appended; the oldest entries beyond 200 go.
// `category` must refer to static storage.
void push_event(EventLog& log, EventLevel level, std::string_view category, std::string message);
void push_event_str(EventLog& log, EventLevel level, std::string_view category,
                    std::string_view message);

// Replaces each secret after a marker ("Bearer " and its white space, "sk-" with up to six more key
// characters, "key=", "qv-"; any letter case) by "…" when at least 8 characters of
// [A-Za-z0-9_.-] follow; the marker stays. The gateway scrubs upstream error texts the same way.
// Callable from any thread.
std::string scrub_secrets_text(std::string_view text);

}  // namespace common
