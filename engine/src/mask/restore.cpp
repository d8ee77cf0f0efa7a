#include "mask/restore.hpp"

#include "common/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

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

struct StreamRestorer::Held {
  std::string path;
  std::string text;  // not yet restored
  std::optional<std::string> event;
  boost::json::value json;  // the string at `path` is empty here
  bool escape = false;
};

StreamRestorer::StreamRestorer(std::shared_ptr<const Lease> lease) : lease_(std::move(lease)) {}
StreamRestorer::~StreamRestorer() = default;
StreamRestorer::StreamRestorer(StreamRestorer&&) noexcept = default;
StreamRestorer& StreamRestorer::operator=(StreamRestorer&&) noexcept = default;

sse::SseOut StreamRestorer::release(Held& h) const {
  auto restored = lease_->restore_text(h.text, h.escape);
  if (auto* s = string_at(h.json, h.path)) *s = restored ? *restored : h.text;
  return sse::SseOut{std::move(h.event), common::json::write(h.json)};
}

std::vector<sse::SseOut> StreamRestorer::flush() {
  std::vector<sse::SseOut> out;
  if (held_) {
    auto h = std::move(held_);
    out.push_back(release(*h));
  }
  return out;
}

std::vector<sse::SseOut> StreamRestorer::push(sse::SseOut ev) {
  std::vector<sse::SseOut> out;
  // Most events of a stream hold no brace in any text: they pass as they came without being read
  // into values and walked.
  if (!held_ && !may_hold_brace(ev.data)) {
    out.push_back(std::move(ev));
    return out;
  }
  auto parsed = parse(ev.data);
  if (!parsed) {
    out = flush();
    out.push_back(std::move(ev));
    return out;
  }
  boost::json::value& doc = *parsed;
  const bool args = is_argument_event(doc);

  if (held_) {
    auto h = std::move(held_);
    boost::json::string* target = h->event == ev.event ? string_at(doc, h->path) : nullptr;
    if (!target) {
      out.push_back(release(*h));
    } else {
      std::string joined = std::move(h->text);
      joined.append(target->data(), target->size());
      const auto [ready, tail] = split_tail(joined);
      auto restored = lease_->restore_text(ready, h->escape);
      if (auto* s = string_at(h->json, h->path)) {
        if (restored)
          *s = *restored;
        else
          *s = ready;
      }
      out.push_back(sse::SseOut{h->event, common::json::write(h->json)});

      target->clear();
      walk_strings(doc, args, [&](std::string_view path, bool escape, boost::json::string& s) {
        if (path == h->path) return;
        if (auto r = lease_->restore_text(s, escape)) s = *r;
      });
      if (tail.empty()) {
        out.push_back(sse::SseOut{std::move(ev.event), common::json::write(doc)});
      } else {
        held_ = std::make_unique<Held>(
            Held{std::move(h->path), std::string(tail), std::move(ev.event), std::move(doc), h->escape});
      }
      return out;
    }
  }

  bool changed = false;
  std::unique_ptr<Held> candidate;
  walk_strings(doc, args, [&](std::string_view path, bool escape, boost::json::string& s) {
    if (!candidate) {
      const std::string_view text(s.data(), s.size());
      if (!split_tail(text).second.empty()) {
        candidate = std::make_unique<Held>();
        candidate->path = std::string(path);
        candidate->text = std::string(text);
        candidate->escape = escape;
        s.clear();
        return;
      }
    }
    if (auto r = lease_->restore_text(s, escape)) {
      s = *r;
      changed = true;
    }
  });

  if (!candidate) {
    if (!changed)
      out.push_back(std::move(ev));
    else
      out.push_back(sse::SseOut{std::move(ev.event), common::json::write(doc)});
    return out;
  }
  candidate->event = std::move(ev.event);
  candidate->json = std::move(doc);
  held_ = std::move(candidate);
  return out;
}

}  // namespace mask::restore
