#include "sse/sse.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

namespace sse {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none; then `skip` holds the
// length of the maximal ill-formed prefix, which one replacement character stands for.
std::size_t well_formed(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      skip = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      skip = k;
      return 0;
    }
  }
  return n;
}

// The text as valid UTF-8: unchanged when it already is, else with each ill-formed sequence
// replaced by U+FFFD. `scratch` holds the repaired copy when one is needed.
std::string_view lossy_utf8(std::string_view s, std::string& scratch) {
  std::size_t i = 0;
  std::size_t skip = 0;
  while (i < s.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto n = well_formed(s, i, skip);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  scratch.assign(s.data(), i);
  while (i < s.size()) {
    const auto n = well_formed(s, i, skip);
    if (n == 0) {
      scratch += "\xEF\xBF\xBD";
      i += skip;
    } else {
      scratch.append(s.data() + i, n);
      i += n;
    }
  }
  return scratch;
}

// Parses one block (an event without its terminator); none when it holds no "data" or "event"
// field.
std::optional<SseEvent> parse_block(std::string_view bytes) {
  std::string scratch;
  const std::string_view block = lossy_utf8(bytes, scratch);
  SseEvent ev;
  bool has_data = false;
  bool has_event = false;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    auto nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    std::string_view name = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
      if (has_data) ev.data.push_back('\n');
      ev.data.append(value);
      has_data = true;
    } else if (name == "event") {
      ev.event.emplace(value);
      has_event = true;
    }
  }
  if (!has_data && !has_event) return std::nullopt;
  return ev;
}

}  // namespace

void SseOut::append_to(std::string& out) const {
  out.reserve(out.size() + data.size() + 32 + (event ? event->size() : 0));
  if (event) {
    out += "event: ";
    out += *event;
    out.push_back('\n');
  }
  std::size_t pos = 0;
  for (;;) {
    const auto nl = data.find('\n', pos);
    out += "data: ";
    if (nl == std::string::npos) {
      out.append(data, pos, std::string::npos);
      out.push_back('\n');
      break;
    }
    out.append(data, pos, nl - pos);
    out.push_back('\n');
    pos = nl + 1;
  }
  out.push_back('\n');
}

Bytes SseOut::to_bytes() const {
  std::string out;
  append_to(out);
  return std::make_shared<const std::string>(std::move(out));
}

SseParser::SseParser(std::size_t max_event_bytes) : max_(max_event_bytes) {}

common::Error SseParser::too_large() const {
  return common::err(fmt::format("上游流里的单个事件超过了 {} 字节", max_), 502);
}

common::Result<std::vector<SseEvent>> SseParser::push(std::string_view chunk) {
  if (failed_) return too_large();
  buf_.append(chunk);
  std::vector<SseEvent> out;
  std::size_t start = 0;  // first byte of the event being assembled
  std::size_t pos = scan_;
  const std::size_t size = buf_.size();
  const char* data = buf_.data();
  for (;;) {
    const void* hit = pos < size ? std::memchr(data + pos, '\n', size - pos) : nullptr;
    if (!hit) {
      pos = size;
      break;
    }
    const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // A terminator cut by the chunk boundary: look at this line feed again next time.
    if (i + 1 >= size) {
      pos = i;
      break;
    }
    std::size_t term = 0;
    if (data[i + 1] == '\n') {
      term = 2;
    } else if (data[i + 1] == '\r') {
      if (i + 2 >= size) {
        pos = i;
        break;
      }
      if (data[i + 2] == '\n') term = 3;
    }
    if (term == 0) {
      pos = i + 1;
      continue;
    }
    if (i - start > max_) {
      failed_ = true;
      buf_.clear();
      return too_large();
    }
    if (auto ev = parse_block(std::string_view(data + start, i - start))) {
      ev->raw = std::make_shared<const std::string>(data + start, i + term - start);
      out.push_back(std::move(*ev));
    }
    start = i + term;
    pos = start;
  }
  if (size - start > max_) {
    failed_ = true;
    buf_.clear();
    return too_large();
  }
  // The tail moves to the front only when events were consumed, so an event that arrives in many
  // small chunks is not moved again with every chunk.
  if (start > 0) buf_.erase(0, start);
  scan_ = pos - start;
  return out;
}

std::vector<SseEvent> SseParser::finish() {
  std::vector<SseEvent> out;
  if (failed_) return out;
  bool blank = true;
  for (const char c : buf_) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
      blank = false;
      break;
    }
  }
  if (!blank) {
    if (auto ev = parse_block(buf_)) {
      buf_ += "\n\n";
      ev->raw = std::make_shared<const std::string>(std::move(buf_));
      out.push_back(std::move(*ev));
    }
  }
  buf_.clear();
  scan_ = 0;
  return out;
}

namespace {

// The code unit of a real "\\uXXXX" escape at `at` (an odd run of backslashes ends there), or -1.
long escape_at(std::string_view s, std::size_t at) {
  std::size_t run = 0;
  while (run < at && s[at - 1 - run] == '\\') ++run;
  if (run % 2 != 0) return -1;
  return common::utf8::json_escape_unit(s, at);
}

}  // namespace

void SurrogateJoin::apply(SseEvent& ev) {
  std::string& d = ev.data;
  if (pending_.empty() && d.find("\\u") == std::string::npos) return;
  if (!pending_.empty()) {
    for (auto at = d.find("\"\\u"); at != std::string::npos; at = d.find("\"\\u", at + 1)) {
      const long unit = escape_at(d, at + 1);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        d.insert(at + 1, pending_);
        break;
      }
    }
    pending_.clear();
  }
  for (auto at = d.rfind("\\u"); at != std::string::npos;
       at = at == 0 ? std::string::npos : d.rfind("\\u", at - 1)) {
    if (at + 6 >= d.size()) continue;
    const long unit = escape_at(d, at);
    if (unit >= 0xD800 && unit <= 0xDBFF && d[at + 6] == '"') {
      pending_ = d.substr(at, 6);
      d.erase(at, 6);
      break;
    }
  }
}

}  // namespace sse
