/*
 * Parses a JSON object into two parallel views: a value tree for lookups, and a list of nodes
 * holding byte offsets into the text for splicing edits. A Reader makes both in one pass, and
 * parse() then measures the file's layout from the result. An edit finds its place through the
 * nodes, replaces, inserts or erases bytes in text_, and then has reparse() rebuild tree and
 * nodes, so any Node reference or offset taken before an edit is stale after it. Node numbers
 * follow text order, which lets walk() and remove() keep a parent's number across edits inside
 * that parent.
 */
#include "agents/json_text.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>

namespace agents {

namespace {

// Bounds the recursion of value(), so deeply nested input fails instead of exhausting the stack.
// The top-level object is depth 0, so a value at depth 128 still reads and one at 129 does not.
constexpr int kMaxDepth = 128;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, std::uint32_t cp) { common::utf8::append(out, cp); }

// Reads the text once, building the value and the nodes of the members of objects that hang from
// the top-level object through objects only.
class Reader {
 public:
  Reader(std::string_view text, std::vector<JsonText::Node>& nodes) : s_(text), nodes_(nodes) {}

  bool comments = false;

  // Expects nodes_ to be empty on entry, since the node added here must get number 0. Anything but
  // blanks and comments after the closing brace makes the whole text fail, and nodes_ may then be
  // left partly filled.
  std::optional<boost::json::object> top() {
    // A byte-order mark, as some Windows editors write: the agents read past it, and so do we.
    if (s_.starts_with(kBom)) pos_ = kBom.size();
    skip();
    if (failed_ || at_end() || s_[pos_] != '{') return std::nullopt;
    nodes_.emplace_back();
    auto v = value(0, 0);
    skip();
    if (failed_ || !at_end() || !v || !v->is_object()) return std::nullopt;
    return std::move(v->as_object());
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }

  // Moves past blanks and comments. An unclosed block comment is reported through failed_ alone,
  // which is why callers test failed_ before they look at the next character.
  void skip() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (blank_char(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        comments = true;
        const auto nl = s_.find('\n', pos_);
        // A line comment on the last line may have no line end; it then runs to the end of the
        // text.
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        comments = true;
        const auto close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          failed_ = true;
          return;
        }
        pos_ = close + 2;
      } else {
        return;
      }
    }
  }

  std::optional<boost::json::value> fail() {
    failed_ = true;
    return std::nullopt;
  }

  // Reads four hex digits of either case and leaves pos_ after them. On a bad digit pos_ stays
  // partway, which does no harm because the whole read is then given up.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Called with pos_ on the opening quote; returns the decoded text and leaves pos_ one past the
  // closing quote. None for an unclosed string, an unknown escape or a lone surrogate.
  std::optional<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters are refused, line ends among them. So a '\n' found in the text is
      // always layout or part of a comment, never string content, and the layout checks further
      // down rely on that.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return std::nullopt;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return std::nullopt;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // `node` is this value's node, or 0 when it has none (the top-level object is node 0 too, but
  // only it is read with depth 0).
  std::optional<boost::json::value> value(std::size_t node, int depth) {
    if (depth > kMaxDepth) return fail();
    skip();
    if (failed_ || at_end()) return fail();
    const std::size_t begin = pos_;
    // Array elements are read with node 0 at a depth above 0, so they are untracked, and so is
    // everything inside an object within an array.
    const bool tracked = depth == 0 || node != 0;
    // Records the value's span: `begin` was taken after the leading blanks and comments, and pos_
    // is now one past the last byte. nodes_ is indexed afresh here because reading members may
    // have grown the vector and moved its elements.
    auto finish = [&](boost::json::value v) -> std::optional<boost::json::value> {
      if (tracked) {
        nodes_[node].begin = begin;
        nodes_[node].end = pos_;
      }
      return v;
    };
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      if (tracked) nodes_[node].is_object = true;
      boost::json::object obj;
      skip();
      if (!at_end() && s_[pos_] == '}') {
        ++pos_;
        return finish(std::move(obj));
      }
      for (;;) {
        skip();
        if (failed_ || at_end() || s_[pos_] != '"') return fail();
        const std::size_t key_begin = pos_;
        auto key = string();
        if (!key) return fail();
        const std::size_t key_end = pos_;
        skip();
        if (failed_ || at_end() || s_[pos_] != ':') return fail();
        ++pos_;
        std::size_t child = 0;
        if (tracked) {
          // The number is taken before the member's value is read, so a parent always has a lower
          // number than its members, and these a lower one than the members that follow them.
          child = nodes_.size();
          nodes_.emplace_back();
          nodes_[child].key = *key;
          nodes_[child].key_begin = key_begin;
          nodes_[child].key_end = key_end;
          nodes_[node].members.push_back(child);
        }
        auto v = value(child, depth + 1);
        if (!v) return fail();
        // A repeated name overwrites the earlier value in the tree, while both occurrences keep
        // their nodes; member_of() picks the last one so that the two views agree.
        obj[*key] = std::move(*v);
        skip();
        if (failed_ || at_end()) return fail();
        if (s_[pos_] == ',') {
          ++pos_;
          skip();
          // Accepts the comma before a closing brace. A comma with no member before it still
          // fails, as the loop wants a quote first.
          if (!at_end() && s_[pos_] == '}') {
            ++pos_;
            return finish(std::move(obj));
          }
          continue;
        }
        if (s_[pos_] != '}') return fail();
        ++pos_;
        return finish(std::move(obj));
      }
    }
    if (c == '[') {
      ++pos_;
      boost::json::array arr;
      skip();
      if (!at_end() && s_[pos_] == ']') {
        ++pos_;
        return finish(std::move(arr));
      }
      for (;;) {
        auto v = value(0, depth + 1);
        if (!v) return fail();
        arr.push_back(std::move(*v));
        skip();
        if (failed_ || at_end()) return fail();
        if (s_[pos_] == ',') {
          ++pos_;
          skip();
          if (!at_end() && s_[pos_] == ']') {
            ++pos_;
            return finish(std::move(arr));
          }
          continue;
        }
        if (s_[pos_] != ']') return fail();
        ++pos_;
        return finish(std::move(arr));
      }
    }
    if (c == '"') {
      auto text = string();
      if (!text) return fail();
      return finish(boost::json::string(*text));
    }
    // Only the word itself is matched. In "truex" the leftover "x" is turned down by the caller,
    // which expects a comma, a closing bracket or the end of the text.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (word == "null") return finish(nullptr);
        return finish(word == "true");
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes every character that could belong to a number without checking their order; the
      // parser below then refuses slices such as "1-2" or "01".
      while (!at_end() && (std::string_view("+-.eE").find(s_[pos_]) != std::string_view::npos ||
                           (s_[pos_] >= '0' && s_[pos_] <= '9')))
        ++pos_;
      boost::system::error_code ec;
      auto number = boost::json::parse(s_.substr(begin, pos_ - begin), ec);
      if (ec || !number.is_number()) return fail();
      return finish(std::move(number));
    }
    return fail();
  }

  // A view of the caller's text, which must stay alive and unchanged while the Reader works.
  std::string_view s_;
  std::vector<JsonText::Node>& nodes_;
  std::size_t pos_ = 0;
  // Once set it stays set, so a failure deep in the recursion reaches top() through every level.
  bool failed_ = false;
};

// The white space a line starts with, for the line that holds `pos`.
std::string line_indent(std::string_view text, std::size_t pos) {
  // Position 0 is handled apart because pos - 1 would wrap around and make rfind search the whole
  // text. Starting at pos - 1 also keeps a line end at `pos` itself from counting.
  const auto nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const std::size_t at = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t end = at;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(at, end - at));
}

// What stands before `pos` on its line, when that is only blanks.
std::optional<std::string> blanks_before(std::string_view text, std::size_t pos) {
  const auto nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const std::size_t at = nl == std::string_view::npos ? 0 : nl + 1;
  const std::string_view lead = text.substr(at, pos - at);
  if (lead.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  if (nl == std::string_view::npos) return std::nullopt;  // on the first line: no line of its own
  return std::string(lead);
}

bool only_blanks(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::optional<JsonText> JsonText::parse(std::string text) {
  JsonText out;
  // Blank text becomes an empty object, with a byte-order mark kept in front if there was one.
  const std::size_t bom = text.starts_with(kBom) ? kBom.size() : 0;
  if (common::utf8::trim(std::string_view(text).substr(bom)).empty())
    text = std::string(text.substr(0, bom)) + "{}\n";
  out.text_ = std::move(text);
  // The text is moved into `out` first because the Reader views it there. Nodes hold offsets and
  // no pointers, so a JsonText can be copied or moved afterwards without touching them.
  Reader reader(out.text_, out.nodes_);
  auto object = reader.top();
  if (!object) return std::nullopt;
  out.object_ = std::move(*object);
  out.comments_ = reader.comments;

  // The file's layout, from what it already holds.
  const std::string_view t = out.text_;
  // A single CRLF is enough to make new lines end in CRLF, even in a file with mixed line ends.
  if (t.find("\r\n") != std::string_view::npos) out.newline_ = "\r\n";
  const Node& root = out.nodes_[0];
  // An empty top-level object shows no layout, so the defaults stand: setting "a" to 1 in "{}"
  // gives a member on its own line, indented by two spaces.
  if (!root.members.empty()) {
    out.one_line_ =
        t.substr(root.begin, root.end - root.begin).find('\n') == std::string_view::npos;
    const std::string root_indent = line_indent(t, root.begin);
    // The unit comes from the first member that starts its own line deeper than the root does.
    // With the root at column 0 and a member after one tab, the unit is one tab.
    for (std::size_t m : root.members) {
      auto lead = blanks_before(t, out.nodes_[m].key_begin);
      if (lead && lead->size() > root_indent.size() && lead->starts_with(root_indent)) {
        out.unit_ = lead->substr(root_indent.size());
        break;
      }
    }
    const Node& first = out.nodes_[root.members.front()];
    // Everything between the name's closing quote and the value, so `"a" : 1` yields " : ". A line
    // end or a slash, which would mean a comment, leaves the default in place.
    const std::string_view colon = t.substr(first.key_end, first.begin - first.key_end);
    if (colon.find('\n') == std::string_view::npos && colon.find('/') == std::string_view::npos)
      out.colon_ = std::string(colon);
  }
  // A first guess for one-line objects: a file that writes `"a":1` gets no space after commas
  // either. The loop below replaces it when the file shows a real comma between two members.
  out.comma_ = out.colon_.ends_with(' ') ? " " : "";
  for (const Node& n : out.nodes_) {
    if (!n.is_object || n.members.size() < 2) continue;
    const Node& a = out.nodes_[n.members[0]];
    const Node& b = out.nodes_[n.members[1]];
    std::string_view between = t.substr(a.end, b.key_begin - a.end);
    const auto comma = between.find(',');
    if (comma == std::string_view::npos) continue;
    between.remove_prefix(comma + 1);
    // When the next member stands on a new line, the gap says nothing about one-line spacing and
    // the guess is kept.
    if (only_blanks(between)) out.comma_ = std::string(between);
    break;
  }
  return out;
}

// `previous` must hold the text from before the edit. Both outcomes rebuild nodes_, so references
// into it do not outlive this call.
bool JsonText::reparse(std::string& previous) {
  nodes_.clear();
  Reader reader(text_, nodes_);
  if (auto object = reader.top()) {
    object_ = std::move(*object);
    return true;
  }
  // Edits splice whole members and values into a text that read, so it reads again; should one
  // ever not, the edit is undone rather than leaving a text that no agent could read.
  text_.swap(previous);
  nodes_.clear();
  Reader again(text_, nodes_);
  if (auto object = again.top()) object_ = std::move(*object);
  return false;
}

// `indent` is that of the line on which the value starts; members go one unit deeper and the
// closing bracket returns to `indent`. With `inline_` set no line ends are written at any level
// and comma_ separates the entries.
std::string JsonText::render(const boost::json::value& v, const std::string& indent,
                             bool inline_) const {
  std::string out;
  if (const auto* o = v.if_object()) {
    if (o->empty()) return "{}";
    const std::string inner = indent + unit_;
    out += '{';
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out += inline_ ? "," + comma_ : ",";
      first = false;
      if (!inline_) out += newline_ + inner;
      common::json::append_string(out, m.key());
      out += colon_;
      out += render(m.value(), inner, inline_);
    }
    if (!inline_) out += newline_ + indent;
    return out + '}';
  }
  if (const auto* a = v.if_array()) {
    if (a->empty()) return "[]";
    const std::string inner = indent + unit_;
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += inline_ ? "," + comma_ : ",";
      first = false;
      if (!inline_) out += newline_ + inner;
      out += render(e, inner, inline_);
    }
    if (!inline_) out += newline_ + indent;
    return out + ']';
  }
  if (const auto* s = v.if_string()) {
    common::json::append_string(out, *s);
    return out;
  }
  return common::json::write(v);
}

namespace {

// Runs through all members without stopping at the first match, because the last of several equal
// names is the one that counts.
std::optional<std::size_t> member_of(const std::vector<JsonText::Node>& nodes, std::size_t obj,
                                     std::string_view name) {
  std::optional<std::size_t> found;
  for (std::size_t m : nodes[obj].members)
    if (nodes[m].key == name) found = m;
  return found;
}

}  // namespace

std::string JsonText::piece(const boost::json::value& v, const std::string& indent, bool inline_,
                            const Raw* raw) const {
  // Lines inside a value only line up where the member stands as indented as it stood before.
  if (raw && (raw->text.find('\n') == std::string_view::npos ||
              (!inline_ && raw->indent == indent && raw->newline == newline_)))
    return std::string(raw->text);
  return render(v, indent, inline_);
}

// Covers three cases: an existing member has just its value bytes replaced, a new one goes after
// the last member, and an empty object is rewritten whole. `parent` must be an element of nodes_,
// since its number is worked out from its address, and it is no longer valid once this returns.
void JsonText::put(const Node& parent, std::string_view name, const boost::json::value& value,
                   const Raw* raw) {
  std::string previous = text_;
  const std::string_view t = previous;
  // An empty object does not count as flat by itself. In a multi-line file, adding "x" to `"p":
  // {}` opens p over several lines, with x one unit deeper than the line p stands on.
  const bool flat = one_line_ || (!parent.members.empty() &&
                                  t.substr(parent.begin, parent.end - parent.begin).find('\n') ==
                                      std::string_view::npos);
  std::string key;
  common::json::append_string(key, name);
  auto piece_of = [&](const std::string& indent, bool inline_) {
    return this->piece(value, indent, inline_, raw);
  };
  if (auto existing = member_of(nodes_, static_cast<std::size_t>(&parent - nodes_.data()), name)) {
    const Node& m = nodes_[*existing];
    const std::string indent =
        blanks_before(t, m.key_begin).value_or(line_indent(t, parent.begin) + unit_);
    const std::size_t begin = m.begin, end = m.end;
    text_.replace(begin, end - begin, piece(value, indent, flat, raw));
  } else if (!parent.members.empty()) {
    const Node& last = nodes_[parent.members.back()];
    std::string piece = ",";
    std::string indent;
    if (flat) {
      piece += comma_;
    } else {
      indent = blanks_before(t, last.key_begin).value_or(line_indent(t, parent.begin) + unit_);
      piece += newline_ + indent;
    }
    piece += key + colon_ + piece_of(indent, flat);
    // Inserting right after the last value leaves what follows it alone. A trailing comma stays
    // behind the new member: `{"a": 1,}` becomes `{"a": 1, "b": 2,}`, which still reads.
    text_.insert(last.end, piece);
  } else {
    const std::string outer = line_indent(t, parent.begin);
    const std::string indent = outer + unit_;
    std::string piece = "{";
    if (flat)
      piece += key + colon_ + piece_of(indent, true);
    else
      piece += newline_ + indent + key + colon_ + piece_of(indent, false) + newline_ + outer;
    piece += '}';
    text_.replace(parent.begin, parent.end - parent.begin, piece);
  }
  reparse(previous);
}

// A `depth` of 0 gives the top-level object. The returned pointer holds until the next edit, so
// callers use it at once.
const JsonText::Node* JsonText::walk(Path path, std::size_t depth) {
  std::size_t at = 0;
  std::size_t i = 0;
  for (std::string_view name : path) {
    if (i++ == depth) break;
    auto m = member_of(nodes_, at, name);
    if (!m || !nodes_[*m].is_object) {
      // Node numbers run in text order, so an edit inside `at` leaves `at` where it was.
      put(nodes_[at], name, boost::json::object());
      // put() has rebuilt nodes_, so the member is looked up again; it is still not an object if
      // that edit was undone.
      m = member_of(nodes_, at, name);
      if (!m || !nodes_[*m].is_object) return nullptr;
    }
    at = *m;
  }
  return &nodes_[at];
}

void JsonText::set(Path path, const boost::json::value& value) {
  if (path.size() == 0) return;
  if (const Node* parent = walk(path, path.size() - 1)) put(*parent, *(path.end() - 1), value);
}

// A node that is no object has no members, so a path leading through a string or an array ends in
// none. An empty path gives node 0.
std::optional<std::size_t> JsonText::find(Path path) const {
  std::size_t at = 0;
  for (std::string_view name : path) {
    auto m = member_of(nodes_, at, name);
    if (!m) return std::nullopt;
    at = *m;
  }
  return at;
}

std::optional<std::pair<std::size_t, std::size_t>> JsonText::span(Path path) const {
  const auto n = find(path);
  if (!n) return std::nullopt;
  return std::pair{nodes_[*n].begin, nodes_[*n].end};
}

void JsonText::put_back(Path path, const boost::json::value& value, const JsonText& original) {
  if (path.size() == 0) return;
  std::optional<Raw> raw;
  if (auto n = original.find(path); n && *n != 0) {
    const Node& node = original.nodes_[*n];
    // Only the bytes of this very value: anything else the member held then is not what goes back.
    const boost::json::value* then = nullptr;
    const boost::json::object* at = &original.object_;
    std::size_t i = 0;
    for (std::string_view name : path) {
      auto it = at->find(name);
      if (it == at->end()) break;
      if (++i == path.size())
        then = &it->value();
      else if (it->value().is_object())
        at = &it->value().get_object();
      else
        break;
    }
    // The raw text is a view into `original`, which has to outlive the put() below. If the values
    // differ, raw stays empty and the value is rendered in this file's layout.
    if (then && *then == value)
      raw = Raw{std::string_view(original.text_).substr(node.begin, node.end - node.begin),
                blanks_before(original.text_, node.key_begin).value_or(""), original.newline_};
  }
  if (const Node* parent = walk(path, path.size() - 1))
    put(*parent, *(path.end() - 1), value, raw ? &*raw : nullptr);
}

void JsonText::remove(Path path) {
  if (path.size() == 0) return;
  std::size_t at = 0;
  std::size_t i = 0;
  for (std::string_view name : path) {
    if (++i == path.size()) break;
    auto m = member_of(nodes_, at, name);
    if (!m || !nodes_[*m].is_object) return;
    at = *m;
  }
  const std::string_view name = *(path.end() - 1);
  // Equal names go one at a time, last first, with a new lookup each round because reparse()
  // renumbers the nodes. `at` stays right, since removals happen inside that object and affect
  // later numbers only.
  while (auto m = member_of(nodes_, at, name)) {
    std::string previous = text_;
    const auto& members = nodes_[at].members;
    const auto pos = std::find(members.begin(), members.end(), *m) - members.begin();
    const Node& obj = nodes_[at];
    // The sole member takes all blanks between the braces with it: `{ "a": 1 }` is 10 bytes, 8 are
    // erased and "{}" remains.
    if (members.size() == 1) {
      text_.erase(obj.begin + 1, obj.end - obj.begin - 2);
    } else if (static_cast<std::size_t>(pos) + 1 < members.size()) {
      // Erasing up to the next name takes the comma along and moves the next member into this
      // one's place, so its indentation is already there: `{"a": 1, "b": 2}` without a is `{"b":
      // 2}`.
      const std::size_t from = nodes_[*m].key_begin;
      text_.erase(from, nodes_[members[pos + 1]].key_begin - from);
    } else {
      // The last member has no following name, so the cut starts at the end of the previous value
      // and takes the comma before it: `{"a": 1, "b": 2}` without b is `{"a": 1}`.
      const std::size_t from = nodes_[members[pos - 1]].end;
      text_.erase(from, nodes_[*m].end - from);
    }
    // After an undone edit the member is still there, and going on would repeat the same removal
    // forever.
    if (!reparse(previous)) return;
  }
}

}  // namespace agents
