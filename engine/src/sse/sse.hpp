#pragma once

// Server-sent event framing. Upstream streams arrive as byte chunks cut anywhere; SseParser turns
// them into SseEvent values. Client streams leave as SseOut frames written by SseOut::to_bytes.
//
// A parser belongs to one stream and is used by one task at a time; it may move between threads.

#include "common/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sse {

// An immutable, shared byte buffer.
using Bytes = std::shared_ptr<const std::string>;

// One received event.
struct SseEvent {
  std::optional<std::string> event;  // the last "event" field; none without an "event" line
  std::string data;                  // the "data" values joined with "\n"
  Bytes raw;  // the event's bytes exactly as received, terminating blank line included

  // Compares the parsed fields only.
  friend bool operator==(const SseEvent& a, const SseEvent& b) {
    return a.event == b.event && a.data == b.data;
  }
};

// One event to send.
struct SseOut {
  std::optional<std::string> event;
  std::string data;

  // "event: <name>\n" when named, "data: <line>\n" for each line of data (an empty data is one
  // empty line), then "\n".
  Bytes to_bytes() const;
  void append_to(std::string& out) const;

  friend bool operator==(const SseOut&, const SseOut&) = default;
};

// Cuts a byte stream into events. An event ends at a blank line ("\n\n" or "\n\r\n"); the text of
// each event is decoded as UTF-8 with invalid sequences replaced.
//
// The bytes of one event are held until the event is complete, so a stream that never ends an
// event would grow the buffer without bound: a single event is capped at `max_event_bytes`, and
// going over the cap makes push fail. After a failure the parser is spent: every later push fails
// the same way and finish yields nothing.
class SseParser {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 16u * 1024u * 1024u;

  explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // The events completed by this chunk, in order; an incomplete rest is kept for the next chunk.
  // Fails (status 502) when one event grows beyond the cap.
  common::Result<std::vector<SseEvent>> push(std::string_view chunk);

  // Whatever the buffer still holds, parsed as a last event (zero or one event); call once when
  // the body ended. Blank leftovers yield nothing.
  std::vector<SseEvent> finish();

  std::size_t max_event_bytes() const { return max_; }

 private:
  common::Error too_large() const;

  std::string buf_;
  // Where the search for the next terminator resumes: bytes before it hold no terminator start.
  std::size_t scan_ = 0;
  std::size_t max_;
  bool failed_ = false;
};

// Rejoins a UTF-16 surrogate pair that an upstream split between two events: an escaped high half
// that ends a JSON string in one event's data moves in front of the escaped low half that opens a
// string in the next, so neither event holds a lone half. Events without such an escape pass
// untouched (`raw` is never changed).
class SurrogateJoin {
 public:
  void apply(SseEvent& ev);

 private:
  std::string pending_;  // a high half taken from the last event, as its escape text
};

}  // namespace sse
