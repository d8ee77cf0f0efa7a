#include "mask/restore.hpp"

#include "common/json.hpp"

#include <re2/re2.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace mask::restore {

namespace {

// Replies from some providers nest deeply (tool schemas, structured output).
constexpr unsigned kMaxDepth = 1024;

// "{{" followed by a possibly incomplete placeholder, up to at most one closing brace.
const RE2& partial_placeholder() {
  // Never destroyed: gateway threads may still restore a reply while the process's statics go away.
  static const RE2* re = new RE2(R"(\{\{(?:[A-Z][A-Z0-9_]*(?:_[a-z2-7]{0,8})?\}?)?)", [] {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }());
  return *re;
}

std::optional<boost::json::value> parse(std::string_view data) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  auto v = boost::json::parse(data, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

void append_pointer_token(std::string& path, std::string_view name) {
  path += '/';
  for (char c : name) {
    if (c == '~')
      path += "~0";
    else if (c == '/')
      path += "~1";
    else
      path += c;
  }
}

// Members whose string is itself JSON text (tool arguments), so restored values are escaped.
bool json_text_member(std::string_view key, bool args) {
  return key == "arguments" || key == "partial_json" || (args && key == "delta");
}

// Calls visit(path, escape, string) for every string under `v`. `path` (a JSON Pointer) is built
// only when one is given: a whole reply's restoring never looks at it, and building it for each of
// its values cost more than the restoring.
template <class Visit>
void walk(boost::json::value& v, std::string* path, bool escape, bool args, const Visit& visit) {
  switch (v.kind()) {
    case boost::json::kind::string:
      visit(path ? std::string_view(*path) : std::string_view(), escape, v.get_string());
      break;
    case boost::json::kind::array: {
      auto& a = v.get_array();
      const std::size_t base = path ? path->size() : 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (path) {
          *path += '/';
          *path += std::to_string(i);
        }
        walk(a[i], path, false, args, visit);
        if (path) path->resize(base);
      }
      break;
    }
    case boost::json::kind::object: {
      const std::size_t base = path ? path->size() : 0;
      for (auto& m : v.get_object()) {
        const std::string_view k = m.key();
        if (path) append_pointer_token(*path, k);
        walk(m.value(), path, json_text_member(k, args), args, visit);
        if (path) path->resize(base);
      }
      break;
    }
    default:
      break;
  }
}

boost::json::string* string_at(boost::json::value& doc, std::string_view path) {
  boost::system::error_code ec;
  auto* v = doc.find_pointer(path, ec);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_string();
}

// Whether the four characters from `at`, just after a backslash and a "u", stand for "{".
bool escaped_brace(std::string_view data, std::size_t at) {
  const std::string_view code = data.substr(at, 4);
  return code == "007b" || code == "007B";
}

}  // namespace

std::pair<std::string_view, std::string_view> split_tail(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t window = n > kLookBack ? n - kLookBack : 0;
  // Occurrences of "{{" are taken without overlap from the left of the text; start at the
  // beginning of the brace run that reaches into the window so the pairing stays the same.
  std::size_t i = window;
  while (i > 0 && text[i - 1] == '{') --i;
  while ((i = text.find("{{", i)) != std::string_view::npos) {
    if (i >= window &&
        RE2::FullMatch(re2::StringPiece(text.data() + i, n - i), partial_placeholder()))
      return {text.substr(0, i), text.substr(i)};
    i += 2;
  }
  if (n > 0 && text.back() == '{') return {text.substr(0, n - 1), text.substr(n - 1)};
  return {text, std::string_view{}};
}

bool may_hold_brace(std::string_view data) {
  bool in_string = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '{') {
      return true;
    } else if (c == '\\') {
      if (++i == data.size()) return true;
      if (data[i] == 'u' && escaped_brace(data, i + 1)) return true;
    }
  }
  return false;
}

bool may_hold_placeholder(std::string_view data) {
  if (data.find("{{") != std::string_view::npos) return true;
  for (std::size_t i = data.find("\\u"); i != std::string_view::npos; i = data.find("\\u", i + 2))
    if (escaped_brace(data, i + 2)) return true;
  return false;
}

bool is_argument_event(const boost::json::value& doc) {
  const auto* o = doc.if_object();
  if (!o) return false;
  const auto* t = o->if_contains("type");
  if (!t || !t->is_string()) return false;
  return std::string_view(t->get_string()).find("function_call_arguments") !=
         std::string_view::npos;
}

void walk_strings(boost::json::value& doc, bool argument_event, const Visitor& visit) {
  std::string path;
  walk(doc, &path, false, argument_event, visit);
}

bool restore_json(boost::json::value& doc, const Lease& lease) {
  bool changed = false;
  walk(doc, nullptr, false, is_argument_event(doc),
       [&](std::string_view, bool escape, boost::json::string& s) {
         if (auto r = lease.restore_text(s, escape)) {
           s = *r;
           changed = true;
         }
       });
  return changed;
}

// No choice, block or part named.
constexpr std::int64_t kNone = -1;

// Where a string of a reply goes on: its choice (an element of the top-level "choices" or
// "candidates"), and inside that the block it belongs to — a content block or output item the
// event names at its top ("index", "output_index"), or one tool call of a choice's delta — with
// the part of the block ("content_index", "summary_index"). Each lane completes its own
// placeholders: interleaved tool calls, choices and blocks never lend each other their text.
struct Lane {
  std::int64_t choice = kNone;
  std::int64_t block = kNone;
  std::int64_t part = kNone;
  bool operator==(const Lane&) const = default;
};

namespace {

// Past this many events waiting behind one held back, the oldest goes out as it is: a choice that
// stops short in the beginning of a placeholder must not keep the other choices back until the
// stream ends.
constexpr std::size_t kMaxWaiting = 64;

std::int64_t index_in(const boost::json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) {
    if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v->get_uint64());
  }
  return kNone;
}

// An element's number: its non-negative "index", or else its position.
std::int64_t id_of(const boost::json::value& element, std::size_t position) {
  if (const auto* e = element.if_object())
    if (const auto n = index_in(*e, "index"); n != kNone) return n;
  return static_cast<std::int64_t>(position);
}

// A JSON Pointer's array position at the start of `rest`, and what follows it.
std::optional<std::pair<std::size_t, std::string_view>> position_at(std::string_view rest) {
  std::size_t position = 0, digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
    position = position * 10 + static_cast<std::size_t>(rest[digits++] - '0');
  if (digits == 0 || (digits < rest.size() && rest[digits] != '/')) return std::nullopt;
  return std::pair{position, rest.substr(digits)};
}

constexpr std::string_view kToolCalls = "/delta/tool_calls/";

// Whether a string says anything: not empty, and not the name of what an event or message is.
// A ping, a role or an empty delta carries none.
bool says_something(std::string_view path, const boost::json::string& s) {
  if (s.empty()) return false;
  const std::string_view member = path.substr(path.rfind('/') + 1);
  return member != "type" && member != "role";
}

// The lanes of one event: what its choices are, by position, and what its blocks are.
struct Layout {
  std::string_view name;  // empty: the event has no choices
  std::vector<std::int64_t> ids;
  // For each choice by position, its tool calls by position (none when no choice has any).
  std::vector<std::vector<std::int64_t>> tools;
  // The block and part of the strings outside any choice.
  std::int64_t block = kNone;
  std::int64_t part = kNone;
  // The lanes in which the event says something (filled only when asked for).
  std::vector<Lane> said;

  explicit Layout(const boost::json::value& doc) {
    const auto* o = doc.if_object();
    if (!o) return;
    block = index_in(*o, "index");
    if (block == kNone) {
      block = index_in(*o, "output_index");
      part = index_in(*o, "content_index");
      if (part == kNone) part = index_in(*o, "summary_index");
    }
    for (std::string_view key : {"choices", "candidates"}) {
      const auto* a = o->if_contains(key);
      if (!a || !a->is_array()) continue;
      name = key;
      const auto& arr = a->get_array();
      ids.reserve(arr.size());
      for (std::size_t i = 0; i < arr.size(); ++i) {
        ids.push_back(id_of(arr[i], i));
        const auto* element = arr[i].if_object();
        const auto* delta = element ? element->if_contains("delta") : nullptr;
        const auto* calls =
            delta && delta->is_object() ? delta->get_object().if_contains("tool_calls") : nullptr;
        if (!calls || !calls->is_array()) continue;
        tools.resize(arr.size());
        const auto& list = calls->get_array();
        for (std::size_t k = 0; k < list.size(); ++k) tools[i].push_back(id_of(list[k], k));
      }
      return;
    }
  }

  // Notes the lanes in which the event says something.
  void read_what_is_said(boost::json::value& doc, bool args) {
    walk_strings(doc, args, [&](std::string_view path, bool, boost::json::string& s) {
      if (!says_something(path, s)) return;
      const Lane lane = lane_of(path).first;
      if (std::find(said.begin(), said.end(), lane) == said.end()) said.push_back(lane);
    });
  }

  // The lane a string at `path` belongs to, and its path inside the element that carries the lane
  // (the choice, or the tool call).
  std::pair<Lane, std::string_view> lane_of(std::string_view path) const {
    if (name.empty() || path.size() < name.size() + 2 || path[0] != '/' ||
        path.substr(1, name.size()) != name || path[name.size() + 1] != '/')
      return {Lane{kNone, block, part}, path};
    const auto at = position_at(path.substr(name.size() + 2));
    if (!at || at->first >= ids.size()) return {Lane{kNone, block, part}, path};
    const auto [position, rest] = *at;
    Lane lane{ids[position], kNone, kNone};
    if (position < tools.size() && rest.starts_with(kToolCalls)) {
      const auto call = position_at(rest.substr(kToolCalls.size()));
      if (call && call->first < tools[position].size()) {
        lane.block = tools[position][call->first];
        return {lane, call->second};
      }
    }
    return {lane, rest};
  }

  // The path in this event of the string at `rel` inside the element carrying `lane`; none when
  // the event does not carry the lane.
  std::optional<std::string> path_of(const Lane& lane, std::string_view rel) const {
    if (lane.choice == kNone) {
      if (lane.block != block || lane.part != part) return std::nullopt;
      return std::string(rel);
    }
    const auto it = std::find(ids.begin(), ids.end(), lane.choice);
    if (it == ids.end()) return std::nullopt;
    const auto position = static_cast<std::size_t>(it - ids.begin());
    std::string path = "/";
    path += name;
    path += '/';
    path += std::to_string(position);
    if (lane.block != kNone) {
      if (position >= tools.size()) return std::nullopt;
      const auto& calls = tools[position];
      const auto call = std::find(calls.begin(), calls.end(), lane.block);
      if (call == calls.end()) return std::nullopt;
      path += kToolCalls;
      path += std::to_string(call - calls.begin());
    }
    path += rel;
    return path;
  }

  // Whether the event goes on with `lane`: it names the lane's block or tool call, or, for a lane
  // without one, says something in it. An event that says nothing there (a ping, an empty delta)
  // leaves what the lane holds back alone.
  bool goes_on_with(const Lane& lane) const {
    if (lane.block != kNone) {
      if (lane.choice == kNone) return lane.block == block && lane.part == part;
      const auto it = std::find(ids.begin(), ids.end(), lane.choice);
      if (it == ids.end()) return false;
      const auto position = static_cast<std::size_t>(it - ids.begin());
      return position < tools.size() && std::find(tools[position].begin(), tools[position].end(),
                                                  lane.block) != tools[position].end();
    }
    return std::find(said.begin(), said.end(), lane) != said.end();
  }
};

}  // namespace

// The end of one string of a waiting event that may be the beginning of a placeholder.
struct StreamRestorer::Pending {
  Lane lane;
  std::string path;  // in the waiting event
  std::string rel;   // inside the element carrying its lane, where the lane's next text continues
  std::string text;  // not yet restored
  bool escape = false;
};

struct StreamRestorer::Waiting {
  std::optional<std::string> event;
  std::string data;         // as received: sent when nothing in the event changed
  boost::json::value json;  // the strings of `pending` are empty here
  bool changed = false;
  std::vector<Pending> pending;  // at most one per lane

  sse::SseOut out() && {
    if (!changed) return sse::SseOut{std::move(event), std::move(data)};
    return sse::SseOut{std::move(event), common::json::write(json)};
  }
};

StreamRestorer::StreamRestorer(std::shared_ptr<const Lease> lease) : lease_(std::move(lease)) {}
StreamRestorer::~StreamRestorer() = default;
StreamRestorer::StreamRestorer(StreamRestorer&&) noexcept = default;
StreamRestorer& StreamRestorer::operator=(StreamRestorer&&) noexcept = default;

void StreamRestorer::settle(Waiting& w, const Pending& p, std::string_view text) const {
  auto restored = lease_->restore_text(text, p.escape);
  if (auto* s = string_at(w.json, p.path)) {
    if (restored)
      *s = *restored;
    else
      *s = text;
  }
  w.changed = true;
}

void StreamRestorer::drain(std::vector<sse::SseOut>& out) {
  std::size_t ready = 0;
  while (ready < waiting_.size() && waiting_[ready].pending.empty())
    out.push_back(std::move(waiting_[ready++]).out());
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(ready));
}

std::vector<sse::SseOut> StreamRestorer::flush() {
  std::vector<sse::SseOut> out;
  for (auto& w : waiting_) {
    for (const auto& p : w.pending) settle(w, p, p.text);
    w.pending.clear();
  }
  drain(out);
  return out;
}

std::vector<sse::SseOut> StreamRestorer::push(sse::SseOut ev) {
  std::vector<sse::SseOut> out;
  // Most events of a stream hold no brace in any text: they pass as they came without being read
  // into values and walked.
  if (waiting_.empty() && !may_hold_brace(ev.data)) {
    out.push_back(std::move(ev));
    return out;
  }
  auto parsed = parse(ev.data);
  if (!parsed) {
    out = flush();
    out.push_back(std::move(ev));
    return out;
  }
  Waiting next{std::move(ev.event), {}, std::move(*parsed), false, {}};
  boost::json::value& doc = next.json;
  const bool args = is_argument_event(doc);
  Layout layout(doc);
  if (!waiting_.empty()) layout.read_what_is_said(doc, args);

  // Each lane this event goes on with takes the held end of its string over, when it continues
  // that string; otherwise the held end goes out as it is. A lane the event does not go on with
  // keeps holding.
  std::vector<Lane> continued;
  std::vector<Lane> still_held;
  std::vector<std::string> taken;
  for (auto& w : waiting_) {
    std::size_t kept = 0;
    for (auto& p : w.pending) {
      if (!layout.goes_on_with(p.lane)) {
        still_held.push_back(p.lane);
        if (&w.pending[kept] != &p) w.pending[kept] = std::move(p);
        ++kept;
        continue;
      }
      std::optional<std::string> path;
      boost::json::string* target = nullptr;
      if (w.event == next.event) path = layout.path_of(p.lane, p.rel);
      if (path) target = string_at(doc, *path);
      if (!target) {
        settle(w, p, p.text);
        continue;
      }
      std::string joined = p.text;
      joined.append(target->data(), target->size());
      const auto [ready, tail] = split_tail(joined);
      settle(w, p, ready);
      target->clear();
      next.changed = true;
      continued.push_back(p.lane);
      taken.push_back(*path);
      if (!tail.empty())
        next.pending.push_back(
            Pending{p.lane, std::move(*path), std::move(p.rel), std::string(tail), p.escape});
    }
    w.pending.resize(kept);
  }

  // A lane that continued a held string, or still holds one, holds nothing else back in this
  // event; any other may hold back the first of its strings that ends in the beginning of a
  // placeholder.
  auto holds = [&](const Lane& lane) {
    if (std::find(continued.begin(), continued.end(), lane) != continued.end()) return true;
    if (std::find(still_held.begin(), still_held.end(), lane) != still_held.end()) return true;
    return std::any_of(next.pending.begin(), next.pending.end(),
                       [&](const Pending& p) { return p.lane == lane; });
  };
  walk_strings(doc, args, [&](std::string_view path, bool escape, boost::json::string& s) {
    if (std::find(taken.begin(), taken.end(), path) != taken.end()) return;
    const auto [lane, rel] = layout.lane_of(path);
    if (!holds(lane)) {
      const std::string_view text(s.data(), s.size());
      if (!split_tail(text).second.empty()) {
        next.pending.push_back(
            Pending{lane, std::string(path), std::string(rel), std::string(text), escape});
        s.clear();
        next.changed = true;
        return;
      }
    }
    if (auto r = lease_->restore_text(s, escape)) {
      s = *r;
      next.changed = true;
    }
  });
  if (!next.changed) next.data = std::move(ev.data);

  drain(out);
  if (waiting_.empty() && next.pending.empty()) {
    out.push_back(std::move(next).out());
    return out;
  }
  waiting_.push_back(std::move(next));
  while (waiting_.size() > kMaxWaiting) {
    auto& oldest = waiting_.front();
    for (const auto& p : oldest.pending) settle(oldest, p, p.text);
    oldest.pending.clear();
    drain(out);
  }
  return out;
}

}  // namespace mask::restore
