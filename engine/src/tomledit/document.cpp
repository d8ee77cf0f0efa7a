#include "tomledit/document.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>

namespace tomledit {

// ---- the layout --------------------------------------------------------------------------------

struct KeyVal;

struct Value {
  std::size_t begin = 0, end = 0;  // the value's own bytes
  Kind kind = Kind::other;         // string, inline_table or other
  std::string str;                 // decoded, for a string
  std::vector<KeyVal> members;     // for an inline table
};

struct KeyVal {
  Path key;               // the dotted parts, decoded
  std::size_t begin = 0;  // a key line: its first trivia line; an inline member: its key
  std::size_t end = 0;    // a key line: after its line end; an inline member: after its value
  Value value;
};

struct Section {
  Path path;
  bool array = false;          // [[path]]
  std::size_t begin = 0;       // its first trivia line
  std::size_t header_end = 0;  // after the header line's end
  std::size_t end = 0;         // after its last line (header or key line)
  std::vector<KeyVal> body;
};

struct Document::Layout {
  std::vector<KeyVal> root;
  std::vector<Section> sections;
};

namespace {

using Layout = Document::Layout;

// Inline tables and arrays nest at most this deep (the TOML library stops earlier).
constexpr int kMaxDepth = 512;

struct Failed {};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_bare_key(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), is_bare_key_char);
}

// The blanks other than space and tab that the TOML library lets a line-ending backslash skip.
bool is_wide_blank(char32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds where things are in text the TOML library has accepted. It never reads past the end and
// gives up (Failed) on anything it does not expect, rather than guessing.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Layout run() {
    Layout out;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    std::size_t trivia = std::string_view::npos;
    Section* current = nullptr;
    while (i_ < s_.size()) {
      const std::size_t line = i_;
      skip_ws();
      if (at_line_end() || peek() == '#') {
        finish_line();
        if (trivia == std::string_view::npos) trivia = line;
        continue;
      }
      const std::size_t begin = trivia == std::string_view::npos ? line : trivia;
      trivia = std::string_view::npos;
      if (peek() == '[') {
        Section sec;
        sec.begin = begin;
        ++i_;
        sec.array = peek() == '[';
        if (sec.array) ++i_;
        skip_ws();
        sec.path = key();
        skip_ws();
        expect(']');
        if (sec.array) expect(']');
        finish_line();
        sec.header_end = sec.end = i_;
        out.sections.push_back(std::move(sec));
        current = &out.sections.back();
      } else {
        KeyVal kv = keyval(0);
        kv.begin = begin;
        finish_line();
        kv.end = i_;
        if (current) {
          current->body.push_back(std::move(kv));
          current->end = i_;
        } else {
          out.root.push_back(std::move(kv));
        }
      }
    }
    return out;
  }

 private:
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at(std::string_view what) const { return s_.substr(i_, what.size()) == what; }
  bool at_end() const { return i_ >= s_.size(); }
  bool at_line_end() const { return at_end() || peek() == '\n' || at("\r\n"); }
  void expect(char c) {
    if (peek() != c || at_end()) throw Failed{};
    ++i_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n' && !at("\r\n")) ++i_;
  }
  // Past a line end, or at the end of the text.
  void eat_line_end() {
    if (at_end()) return;
    if (peek() == '\n') {
      ++i_;
    } else if (at("\r\n")) {
      i_ += 2;
    } else {
      throw Failed{};
    }
  }
  void finish_line() {
    skip_ws();
    skip_comment();
    eat_line_end();
  }
  // White space, comments and line ends, as allowed inside arrays (and inline tables, leniently).
  void skip_blank() {
    for (;;) {
      skip_ws();
      skip_comment();
      if (at_end() || !(peek() == '\n' || at("\r\n"))) return;
      eat_line_end();
    }
  }

  Path key() {
    Path parts;
    for (;;) {
      skip_ws();
      parts.push_back(simple_key());
      skip_ws();
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  std::string simple_key() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    const std::size_t start = i_;
    while (!at_end() && is_bare_key_char(peek())) ++i_;
    if (i_ == start) throw Failed{};
    return std::string(s_.substr(start, i_ - start));
  }

  KeyVal keyval(int depth) {
    KeyVal kv;
    kv.begin = i_;
    kv.key = key();
    skip_ws();
    expect('=');
    skip_ws();
    kv.value = value(depth);
    kv.end = kv.value.end;
    return kv;
  }

  Value value(int depth) {
    if (depth > kMaxDepth) throw Failed{};
    Value v;
    v.begin = i_;
    if (at("\"\"\"")) {
      v.kind = Kind::string;
      v.str = multiline_basic();
    } else if (peek() == '"') {
      v.kind = Kind::string;
      v.str = basic_string();
    } else if (at("'''")) {
      v.kind = Kind::string;
      v.str = multiline_literal();
    } else if (peek() == '\'') {
      v.kind = Kind::string;
      v.str = literal_string();
    } else if (peek() == '[') {
      ++i_;
      for (;;) {
        skip_blank();
        if (peek() == ']') break;
        (void)value(depth + 1);
        skip_blank();
        if (peek() != ',') break;
        ++i_;
      }
      expect(']');
    } else if (peek() == '{') {
      v.kind = Kind::inline_table;
      ++i_;
      skip_blank();
      while (peek() != '}' && !at_end()) {
        v.members.push_back(keyval(depth + 1));
        skip_blank();
        if (peek() != ',') break;
        ++i_;
        skip_blank();
      }
      expect('}');
    } else {
      // Numbers, booleans and dates; a date and a time may be joined by a space.
      while (!at_end() && !at_line_end() &&
             std::string_view(",]}#\r").find(peek()) == std::string_view::npos)
        ++i_;
      while (i_ > v.begin && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t')) --i_;
      if (i_ == v.begin) throw Failed{};
    }
    v.end = i_;
    return v;
  }

  void escape(std::string& out) {
    ++i_;  // the backslash
    const char c = peek();
    ++i_;
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case 'e':
        out += '\x1B';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'x':
        return code_point(out, 2);
      case 'u':
        return code_point(out, 4);
      case 'U':
        return code_point(out, 8);
      default:
        throw Failed{};
    }
  }

  void code_point(std::string& out, int digits) {
    std::uint32_t cp = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = hex_digit(peek());
      if (d < 0 || at_end()) throw Failed{};
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw Failed{};
    common::utf8::append(out, static_cast<char32_t>(cp));
  }

  std::string basic_string() {
    std::string out;
    ++i_;
    for (;;) {
      if (at_end() || peek() == '\n' || peek() == '\r') throw Failed{};
      if (peek() == '"') break;
      if (peek() == '\\') {
        escape(out);
      } else {
        out += peek();
        ++i_;
      }
    }
    ++i_;
    return out;
  }

  std::string literal_string() {
    ++i_;
    const std::size_t start = i_;
    while (!at_end() && peek() != '\'' && peek() != '\n' && peek() != '\r') ++i_;
    if (peek() != '\'' || at_end()) throw Failed{};
    std::string out(s_.substr(start, i_ - start));
    ++i_;
    return out;
  }

  // At a closing run of quotes: up to two of them belong to the content.
  bool close_multiline(char q, std::string& out) {
    std::size_t n = 0;
    while (i_ + n < s_.size() && s_[i_ + n] == q) ++n;
    if (n < 3) return false;
    if (n > 5) throw Failed{};
    out.append(n - 3, q);
    i_ += n;
    return true;
  }

  void newline_into(std::string& out) {
    eat_line_end();
    out += '\n';
  }

  std::string multiline_basic() {
    std::string out;
    i_ += 3;
    if (peek() == '\n' || at("\r\n")) eat_line_end();
    for (;;) {
      if (at_end()) throw Failed{};
      if (peek() == '"' && close_multiline('"', out)) return out;
      if (peek() == '\\') {
        // A backslash at the end of a line joins it to the next non-blank text.
        std::size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j < s_.size() && (s_[j] == '\n' || s_.substr(j, 2) == "\r\n")) {
          i_ = j;
          skip_blank_lines();
        } else {
          escape(out);
        }
      } else if (peek() == '\n' || at("\r\n")) {
        newline_into(out);
      } else {
        out += peek();
        ++i_;
      }
    }
  }

  // After a line-ending backslash: line ends and blanks, wide blanks included, as the TOML
  // library skips them.
  void skip_blank_lines() {
    while (!at_end()) {
      if (peek() == ' ' || peek() == '\t' || peek() == '\n') {
        ++i_;
      } else if (at("\r\n")) {
        i_ += 2;
      } else {
        std::size_t len = 0;
        const char32_t c = common::utf8::decode(s_, i_, len);
        if (!is_wide_blank(c)) return;
        i_ += len;
      }
    }
  }

  std::string multiline_literal() {
    std::string out;
    i_ += 3;
    if (peek() == '\n' || at("\r\n")) eat_line_end();
    for (;;) {
      if (at_end()) throw Failed{};
      if (peek() == '\'' && close_multiline('\'', out)) return out;
      if (peek() == '\n' || at("\r\n")) {
        newline_into(out);
      } else {
        out += peek();
        ++i_;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool under(const Path& path, const Path& prefix) {
  return path.size() > prefix.size() && starts_with(path, prefix);
}

Path joined(const Path& base, const Path& key) {
  Path out = base;
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// Sections that belong to an element of an array of tables ([[a]] and [a.b] after it): their keys
// are out of reach of paths.
std::vector<bool> in_arrays(const Layout& l) {
  std::vector<const Path*> arrays;
  for (const auto& s : l.sections)
    if (s.array) arrays.push_back(&s.path);
  std::vector<bool> out(l.sections.size(), false);
  for (std::size_t k = 0; k < l.sections.size(); ++k)
    for (const Path* arr : arrays)
      if (starts_with(l.sections[k].path, *arr)) out[k] = true;
  return out;
}

// A key-value pair with its full path and where it sits: at statement level (`inline_parent`
// null) or inside an inline table.
struct Visit {
  Path full;
  const KeyVal* kv;
  const Value* inline_parent;
};

void visit_members(const Path& base, const Value& v, std::vector<Visit>& out) {
  for (const auto& m : v.members) {
    Path full = joined(base, m.key);
    out.push_back({full, &m, &v});
    if (m.value.kind == Kind::inline_table) visit_members(full, m.value, out);
  }
}

std::vector<Visit> visits(const Layout& l) {
  std::vector<Visit> out;
  auto add = [&](const Path& base, const KeyVal& kv) {
    Path full = joined(base, kv.key);
    out.push_back({full, &kv, nullptr});
    if (kv.value.kind == Kind::inline_table) visit_members(full, kv.value, out);
  };
  for (const auto& kv : l.root) add({}, kv);
  const auto skip = in_arrays(l);
  for (std::size_t k = 0; k < l.sections.size(); ++k)
    if (!skip[k])
      for (const auto& kv : l.sections[k].body) add(l.sections[k].path, kv);
  return out;
}

std::optional<Visit> find_key(const Layout& l, const Path& path) {
  for (auto& v : visits(l))
    if (v.full == path) return v;
  return std::nullopt;
}

Kind kind_in(const Layout& l, const Path& path) {
  if (path.empty()) return Kind::table;
  bool implicit = false;
  for (const auto& v : visits(l)) {
    if (v.full == path) return v.kv->value.kind;
    if (under(v.full, path)) implicit = true;
  }
  const auto skip = in_arrays(l);
  for (std::size_t k = 0; k < l.sections.size(); ++k) {
    const Section& s = l.sections[k];
    if (s.array && s.path == path) return Kind::other;
    if (skip[k] && !s.array) continue;
    if (s.path == path || under(s.path, path)) implicit = true;
  }
  return implicit ? Kind::table : Kind::missing;
}

// The section of the table `path` when it has a header of its own (within reach of paths).
const Section* header_of(const Layout& l, const Path& path) {
  const auto skip = in_arrays(l);
  for (std::size_t k = 0; k < l.sections.size(); ++k)
    if (!skip[k] && l.sections[k].path == path) return &l.sections[k];
  return nullptr;
}

std::string dotted(const Path& path) {
  std::string out;
  for (const auto& part : path) {
    if (!out.empty()) out += '.';
    out += is_bare_key(part) ? part : quote(part);
  }
  return out;
}

std::string inline_table(const Entries& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k) out += ", ";
    out += dotted({entries[k].first}) + " = " + quote(entries[k].second);
  }
  return out + " }";
}

struct Edit {
  std::size_t begin, end;
  std::string text;
};

// Where statements may start: after a byte order mark.
std::size_t start_of(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

bool ends_open(std::string_view text) { return !text.empty() && text.back() != '\n'; }

// Lines for insertion at `pos`. At the end of a text whose last line has no line end, the new
// lines go after a line end of their own and leave the last one open, so the file keeps its
// style and removing them again gives back the same bytes.
std::string lines_at(std::string_view text, std::size_t pos, std::string lines,
                     std::string_view eol) {
  if (pos == text.size() && ends_open(text)) {
    lines.resize(lines.size() - eol.size());
    return std::string(eol) + lines;
  }
  return lines;
}

// A span to delete. One that reaches the end of a text without a final line end takes the line
// end before it, so the line before becomes the open last line again.
Edit deletion(std::string_view text, std::size_t begin, std::size_t end) {
  if (end == text.size() && ends_open(text) && begin > 0 && text[begin - 1] == '\n') {
    --begin;
    if (begin > 0 && text[begin - 1] == '\r') --begin;
  }
  return {begin, end, {}};
}

// Edits of one text, given by positions in it. One that lies inside another is dropped (the outer
// one covers it); overlapping deletions are joined.
std::string applied(std::string_view text, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::vector<Edit> kept;
  for (auto& e : edits) {
    if (!kept.empty() && e.begin < kept.back().end) {
      if (e.end > kept.back().end && e.text.empty() && kept.back().text.empty())
        kept.back().end = e.end;
      continue;
    }
    kept.push_back(std::move(e));
  }
  std::string out(text);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    out.replace(it->begin, it->end - it->begin, it->text);
  return out;
}

// The deletions that take away everything at or under `path` at statement level.
std::vector<Edit> deletions_under(std::string_view text, const Layout& l, const Path& path) {
  std::vector<Edit> edits;
  for (const auto& s : l.sections)
    if (starts_with(s.path, path)) edits.push_back(deletion(text, s.begin, s.end));
  for (const auto& v : visits(l))
    if (!v.inline_parent && under(v.full, path))
      edits.push_back(deletion(text, v.kv->begin, v.kv->end));
  return edits;
}

// Removing one member of an inline table takes a comma with it; the last one leaves "{}".
Edit member_deletion(const Value& parent, const KeyVal* member) {
  const auto& ms = parent.members;
  if (ms.size() == 1) return {parent.begin, parent.end, "{}"};
  std::size_t k = 0;
  while (&ms[k] != member) ++k;
  if (k > 0) return {ms[k - 1].end, member->end, {}};
  return {member->begin, ms[1].begin, {}};
}

Edit member_insertion(const Value& parent, std::string_view key_and_value) {
  if (parent.members.empty())
    return {parent.begin, parent.end, fmt::format("{{ {} }}", key_and_value)};
  const std::size_t at = parent.members.back().end;
  return {at, at, fmt::format(", {}", key_and_value)};
}

}  // namespace

common::Result<Document> Document::parse(std::string_view text) {
  try {
    (void)::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    const auto& at = e.source().begin;
    return common::err(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
  }
  Document doc;
  try {
    doc.layout_ = std::make_shared<const Layout>(Scanner(text).run());
  } catch (const Failed&) {
    return common::err("TOML layout not understood");
  }
  doc.text_ = std::string(text);
  return doc;
}

std::string_view Document::line_ending() const {
  const auto nl = text_.find('\n');
  return nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
}

Kind Document::kind(const Path& path) const { return kind_in(*layout_, path); }

std::optional<std::string> Document::string_at(const Path& path) const {
  auto v = find_key(*layout_, path);
  if (!v || v->kv->value.kind != Kind::string) return std::nullopt;
  return v->kv->value.str;
}

std::vector<std::string> Document::keys(const Path& path) const {
  const Kind k = kind(path);
  if (k != Kind::table && k != Kind::inline_table) return {};
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const auto& v : visits(*layout_))
    if (under(v.full, path)) found.emplace_back(v.kv->begin, v.full[path.size()]);
  for (const auto& s : layout_->sections)
    if (under(s.path, path)) found.emplace_back(s.begin, s.path[path.size()]);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [pos, key] : found)
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  return out;
}

bool Document::empty() const { return layout_->root.empty() && layout_->sections.empty(); }

namespace {

// Keeps an edit only when the TOML library accepts its result.
common::Status commit(Document& doc, std::string_view text) {
  auto next = Document::parse(text);
  if (!next)
    return common::err(fmt::format("the edit would not give valid TOML: {}", next.message()));
  doc = std::move(next).value();
  return {};
}

}  // namespace

common::Status Document::set_string(const Path& path, std::string_view value) {
  if (path.empty()) return common::err("no key to set");
  const Layout& l = *layout_;
  const std::string quoted = quote(value);
  if (auto v = find_key(l, path))
    return commit(*this, applied(text_, {{v->kv->value.begin, v->kv->value.end, quoted}}));
  if (kind(path) != Kind::missing) return common::err(fmt::format("{} is a table", dotted(path)));

  const Path parent(path.begin(), path.end() - 1);
  const std::string eol(line_ending());
  const std::string line = dotted({path.back()}) + " = " + quoted;
  std::size_t pos;
  if (parent.empty()) {
    // Before everything when there is no top-level key: comments at the top belong to what
    // follows them, not to the new key.
    pos = l.root.empty() ? start_of(text_) : l.root.back().end;
  } else if (kind(parent) == Kind::inline_table) {
    return commit(*this, applied(text_, {member_insertion(find_key(l, parent)->kv->value, line)}));
  } else if (const Section* s = header_of(l, parent)) {
    pos = s->end;
  } else {
    return common::err(fmt::format("cannot add a key to {}", dotted(parent)));
  }
  return commit(*this, applied(text_, {{pos, pos, lines_at(text_, pos, line + eol, eol)}}));
}

common::Status Document::insert_table(const Path& parent, std::string_view key,
                                      const Entries& entries) {
  const Path full = joined(parent, {std::string(key)});
  const std::string eol(line_ending());
  std::string body;
  for (const auto& [k, v] : entries) body += dotted({k}) + " = " + quote(v) + eol;

  if (auto v = find_key(*layout_, full))
    return commit(*this,
                  applied(text_, {{v->kv->value.begin, v->kv->value.end, inline_table(entries)}}));
  if (const Section* s = header_of(*layout_, full)) {
    // The header and the comments above it stay; its sub-tables, dotted keys elsewhere that add to
    // it and the lines it held go.
    Document next = *this;
    std::vector<Edit> edits;
    for (const auto& sub : layout_->sections)
      if (under(sub.path, full)) edits.push_back(deletion(text_, sub.begin, sub.end));
    for (const auto& v : visits(*layout_))
      if (!v.inline_parent && under(v.full, full) &&
          !(v.kv->begin >= s->header_end && v.kv->end <= s->end))
        edits.push_back(deletion(text_, v.kv->begin, v.kv->end));
    if (!edits.empty())
      if (auto st = commit(next, applied(text_, std::move(edits))); !st) return st;
    const std::string& text = next.text_;
    const Section& kept = *header_of(*next.layout_, full);
    std::string lines = body;
    if (kept.end == text.size() && ends_open(text)) {
      lines.resize(lines.size() - eol.size());
      if (kept.header_end == text.size()) lines = eol + lines;
    }
    if (auto st = commit(next, applied(text, {{kept.header_end, kept.end, lines}})); !st) return st;
    *this = std::move(next);
    return {};
  }

  Document next = *this;
  if (kind(full) != Kind::missing)
    if (auto st = next.remove(full); !st) return st;
  const Layout& l = *next.layout_;
  const std::string& text = next.text_;
  const Kind pk = next.kind(parent);
  if (pk == Kind::inline_table) {
    const Edit e = member_insertion(find_key(l, parent)->kv->value,
                                    dotted({std::string(key)}) + " = " + inline_table(entries));
    if (auto st = commit(next, applied(text, {e})); !st) return st;
    *this = std::move(next);
    return {};
  }
  if (pk != Kind::table && pk != Kind::missing)
    return common::err(fmt::format("{} is not a table", dotted(parent)));

  // After the parent's last sub-table, else after the last statement: comments at the end of the
  // file stay at the end.
  std::size_t pos = l.sections.empty() ? (l.root.empty() ? start_of(text) : l.root.back().end)
                                       : l.sections.back().end;
  if (pk == Kind::table && !parent.empty())
    for (const auto& s : l.sections)
      if (starts_with(s.path, parent)) pos = s.end;
  std::string section = "[" + dotted(full) + "]" + eol + body;
  if (pos > start_of(text)) section = eol + section;
  if (auto st = commit(next, applied(text, {{pos, pos, lines_at(text, pos, section, eol)}})); !st)
    return st;
  *this = std::move(next);
  return {};
}

common::Status Document::remove(const Path& path) {
  if (path.empty()) return common::err("no key to remove");
  const Layout& l = *layout_;
  if (auto v = find_key(l, path)) {
    if (v->inline_parent)
      return commit(*this, applied(text_, {member_deletion(*v->inline_parent, v->kv)}));
    return commit(*this, applied(text_, {deletion(text_, v->kv->begin, v->kv->end)}));
  }
  std::vector<Edit> edits = deletions_under(text_, l, path);
  if (edits.empty()) return {};
  return commit(*this, applied(text_, std::move(edits)));
}

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  return out + "\"";
}

}  // namespace tomledit
