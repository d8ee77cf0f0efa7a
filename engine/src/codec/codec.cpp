/*
 * Parses JSON text into a value, reads typed records out of it and words errors with the line and
 * column they refer to. parse_text runs Boost's basic_parser over Builder, which builds the value
 * and notes repeated keys; Document keeps text, value and repeats together. The readers get an In,
 * a value with a link to its parent, and so can tell their path from the root. When a read fails,
 * that path is walked through the text again to find the position, so reading itself carries no
 * position data. The text must therefore be the one the value was parsed from.
 */
#include "codec/codec.hpp"

#include "common/json.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace codec {

namespace {

constexpr std::size_t kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- positions in valid JSON text --------------------------------------------------------------
// Errors found while reading records refer to values of the parsed document; these helpers find
// those values again in the text, which is valid JSON by then, to name their line and column.

std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && is_ws(t[p])) ++p;
  return p;
}

// Takes the position of the opening quote and returns the one after the closing quote. A backslash
// skips two characters, so an escaped quote does not end the string; that skip may overshoot the
// end, hence the bound on the result.
std::size_t skip_string(std::string_view t, std::size_t p) {
  ++p;  // opening quote
  while (p < t.size() && t[p] != '"') p += t[p] == '\\' ? 2 : 1;
  return std::min(p + 1, t.size());
}

// Returns the position just after the value at p. An object or array ends where the depth is back
// to 0, so for [1,[2]] that is the last bracket, not the first closing one. Strings are stepped
// over whole, since a bracket inside one must not count.
std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return p;
  if (t[p] == '"') return skip_string(t, p);
  if (t[p] == '{' || t[p] == '[') {
    int depth = 0;
    while (p < t.size()) {
      char c = t[p];
      if (c == '"') {
        p = skip_string(t, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return p;
  }
  while (p < t.size() && !is_ws(t[p]) && t[p] != ',' && t[p] != ']' && t[p] != '}') ++p;
  return p;
}

std::string key_text(std::string_view t, std::size_t begin, std::size_t end) {
  std::string_view raw = t.substr(begin, end - begin);
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  boost::system::error_code ec;
  auto v = boost::json::parse(raw, ec);
  if (ec || !v.is_string()) return {};
  return std::string(v.get_string());
}

// Calls f(key, key_begin, value_begin) for each member of the object at p; stops when f says so.
template <class F>
void for_each_member(std::string_view t, std::size_t p, F&& f) {
  if (p >= t.size() || t[p] != '{') return;
  p = skip_ws(t, p + 1);
  while (p < t.size() && t[p] == '"') {
    std::size_t key_begin = p;
    std::size_t key_end = skip_string(t, p);
    p = skip_ws(t, key_end);
    if (p >= t.size() || t[p] != ':') return;
    p = skip_ws(t, p + 1);
    if (!f(key_text(t, key_begin, key_end), key_begin, p)) return;
    p = skip_ws(t, skip_value(t, p));
    if (p >= t.size() || t[p] != ',') return;
    p = skip_ws(t, p + 1);
  }
}

// Follows the path from the root and returns where the value at its end begins, or nothing when
// the text does not fit the path. In {"a": [10, 20]} the steps a and 1 lead first to the bracket
// at 6, then past 10 and its comma to 11.
std::optional<std::size_t> locate(std::string_view t, std::span<const PathStep> path) {
  std::size_t p = skip_ws(t, 0);
  for (const auto& step : path) {
    if (step.is_index) {
      if (p >= t.size() || t[p] != '[') return std::nullopt;
      p = skip_ws(t, p + 1);
      for (std::size_t i = 0; i < step.index; ++i) {
        p = skip_ws(t, skip_value(t, p));
        if (p >= t.size() || t[p] != ',') return std::nullopt;
        p = skip_ws(t, p + 1);
      }
    } else {
      // A repeated key keeps its last value in the document, so the last occurrence is the one.
      std::optional<std::size_t> found;
      for_each_member(t, p, [&](const std::string& key, std::size_t, std::size_t value) {
        if (key == step.key) found = value;
        return true;
      });
      if (!found) return std::nullopt;
      p = *found;
    }
  }
  return p;
}

// Lines and columns count from 1, and columns count bytes, so a multi-byte character before the
// position moves the column by more than one. With a single line feed at 1 and pos 4, the line is
// 2 and the column 4 - 1 = 3.
std::string at_position(std::string_view message, std::string_view t, std::size_t pos) {
  // An error at the end of the text names its last character, so no column points past its line.
  if (pos >= t.size()) pos = t.empty() ? 0 : t.size() - 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(t.begin(), t.begin() + pos, '\n'));
  // Only the line feeds before the position count: at byte 0 there are none.
  std::size_t line_start = pos == 0 ? std::string_view::npos : t.rfind('\n', pos - 1);
  std::size_t column = line_start == std::string_view::npos ? pos + 1 : pos - line_start;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- the parser's handler -----------------------------------------------------------------------
// Builds a JSON value like Boost's own parser, but notes every key that an object repeats (Boost
// keeps the last silently) and reads floats exactly from their text.

class Builder {
 public:
  // basic_parser reads these four limits from its handler; the largest size_t switches them off,
  // leaving the depth as the bound parse_text sets.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_array_begin(ec_t&) {
    frames_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  // The finished container leaves the stack before add runs, so that add puts it into the
  // container around it, or into root_ when it was the outermost.
  bool on_array_end(std::size_t, ec_t&) {
    boost::json::value v(std::move(frames_.back().arr));
    frames_.pop_back();
    add(std::move(v));
    return true;
  }
  bool on_object_begin(ec_t&) {
    frames_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    boost::json::value v(std::move(frames_.back().obj));
    frames_.pop_back();
    add(std::move(v));
    return true;
  }

  // A string can arrive in pieces; text_ gathers them until on_string or on_key delivers the last
  // one. Both must leave it empty, or the next text would start with the old one.
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    add(boost::json::value(std::string_view(text_)));
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    Frame& f = frames_.back();
    // The earlier member is already in obj, because add stores a value before the next key
    // arrives. Past this point the repeat can no longer be seen: add overwrites the old value.
    if (f.obj.contains(text_)) note_repeat(text_);
    f.key = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, ec_t&) {
    number_.clear();
    add(boost::json::value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, ec_t&) {
    number_.clear();
    add(boost::json::value(u));
    return true;
  }
  bool on_double(double d, boost::json::string_view s, ec_t& ec) {
    number_.append(s.data(), s.size());
    // Boost's fast float path may be off by one unit in the last place; the record rules promise
    // that a written float reads back as exactly the same number, so read the text again.
    double exact = 0.0;
    auto r = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    number_.clear();
    // from_chars reports out of range at both extremes. For 1e400 the parser's d is not below 1 in
    // size, so the parse fails; for 1e-400 it is, and the value the parser found is kept.
    if (r.ec == std::errc{}) {
      d = exact;
    } else if (!(std::isfinite(d) && std::fabs(d) < 1.0)) {
      // Too large for a double: taking it as infinity would come back as null at the next write.
      failure_ = "number out of range";
      ec = boost::json::error::exception;
      return false;
    }
    add(boost::json::value(d));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    add(boost::json::value(b));
    return true;
  }
  bool on_null(ec_t&) {
    add(boost::json::value(nullptr));
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }

  boost::json::value& root() { return root_; }
  std::vector<Document::Repeat>& repeats() { return repeats_; }
  const std::string& failure() const { return failure_; }

 private:
  struct Frame {
    bool is_object;
    boost::json::object obj;
    boost::json::array arr;
    std::string key;  // of the member whose value is being read
  };

  void add(boost::json::value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.is_object)
      f.obj.insert_or_assign(f.key, std::move(v));
    else
      f.arr.push_back(std::move(v));
  }

  // Notes the path of the object that holds the repeat, so the last frame, which is that object,
  // is left out. An enclosing array has not yet taken in the element being read, so its size is
  // that element's index: in [1, {"a":0,"a":0}] the size is 1 and the path is the single step 1.
  void note_repeat(const std::string& key) {
    Document::Repeat r;
    r.key = key;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      PathStep step;
      step.is_index = !frames_[i].is_object;
      if (step.is_index)
        step.index = frames_[i].arr.size();
      else
        step.key = frames_[i].key;
      r.object.push_back(std::move(step));
    }
    repeats_.push_back(std::move(r));
  }

  std::vector<Frame> frames_;
  boost::json::value root_;
  std::string text_;
  std::string number_;
  std::vector<Document::Repeat> repeats_;
  std::string failure_;
};

std::string parse_message(const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) return "EOF while parsing a value";
  if (ec == boost::json::error::too_deep) return "recursion limit exceeded";
  if (ec == boost::json::error::extra_data) return "trailing characters";
  if (ec == boost::json::error::syntax) return "syntax error";
  return ec.message();
}

struct Parsed {
  boost::json::value value;
  std::vector<Document::Repeat> repeats;
};

common::Result<Parsed> parse_text(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::basic_parser<Builder> p(opts);
  boost::system::error_code ec;
  // false says that no more text follows, so a value cut short is an error here and not a pause.
  // On an error n is where the parser stopped.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string msg = p.handler().failure().empty() ? parse_message(ec) : p.handler().failure();
    return common::err(at_position(msg, text, n));
  }
  // The parser stops after the first complete value, so anything but white space behind it has to
  // be refused here.
  std::size_t rest = skip_ws(text, n);
  if (rest < text.size()) return common::err(at_position("trailing characters", text, rest));
  return Parsed{std::move(p.handler().root()), std::move(p.handler().repeats())};
}

// Accepts integers only; 5.0 is a double and gives a type error. Negative numbers are refused
// before the cast, and the upper bound is tested before narrowing, so 70000 for a std::uint16_t
// gives an error instead of 4464.
template <class U>
Status read_unsigned(const In& in, U& out, std::string_view name) {
  const auto& v = in.value();
  std::uint64_t u = 0;
  if (v.is_uint64()) {
    u = v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() < 0)
      return in.error(fmt::format("invalid value: integer `{}`, expected {}", v.get_int64(), name));
    u = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return in.type_error(name);
  }
  if (u > std::numeric_limits<U>::max())
    return in.error(fmt::format("invalid value: integer `{}`, expected {}", u, name));
  out = static_cast<U>(u);
  return {};
}

template <class S>
Status read_signed(const In& in, S& out, std::string_view name) {
  const auto& v = in.value();
  if (v.is_uint64())
    return in.error(fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), name));
  if (!v.is_int64()) return in.type_error(name);
  std::int64_t i = v.get_int64();
  if (i < std::numeric_limits<S>::min() || i > std::numeric_limits<S>::max())
    return in.error(fmt::format("invalid value: integer `{}`, expected {}", i, name));
  out = static_cast<S>(i);
  return {};
}

std::string variants_list(std::span<const std::string_view> names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

}  // namespace

// ---- In -----------------------------------------------------------------------------------------

In In::member(std::string_view key, const boost::json::value& v) const {
  // The child points back at this In for its path, so this In must stay alive and in place while
  // the child is used.
  In c(v, doc_);
  c.parent_ = this;
  c.key_ = key;
  return c;
}

In In::element(std::size_t index, const boost::json::value& v) const {
  In c(v, doc_);
  c.parent_ = this;
  c.index_ = index;
  c.is_index_ = true;
  return c;
}

// Runs from the value up to the root, so the steps come out backwards and are reversed. The root
// has no parent and yields the empty path, which is also what note_repeat records for a repeat in
// the outermost object.
std::vector<PathStep> In::path() const {
  std::vector<PathStep> steps;
  for (const In* at = this; at->parent_ != nullptr; at = at->parent_) {
    PathStep step;
    step.is_index = at->is_index_;
    if (at->is_index_)
      step.index = at->index_;
    else
      step.key = std::string(at->key_);
    steps.push_back(std::move(step));
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

common::Error In::error(std::string_view message) const {
  if (!doc_) return common::err(std::string(message));
  auto steps = path();
  auto pos = locate(doc_->text_, steps);
  if (!pos) return common::err(std::string(message));
  return common::err(at_position(message, doc_->text_, *pos));
}

common::Error In::type_error(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(*v_), expected));
}

// Compares this value's path with the noted ones. Documents without repeats leave at once, so the
// path is built only when it may matter.
std::optional<std::string> In::repeated_key() const {
  if (!doc_ || doc_->repeats_.empty() || !v_->is_object()) return std::nullopt;
  auto steps = path();
  for (const auto& r : doc_->repeats_)
    if (r.object == steps) return r.key;
  return std::nullopt;
}

common::Error In::duplicate_error(std::string_view key) const {
  std::string message = fmt::format("duplicate field `{}`", key);
  if (!doc_) return common::err(std::move(message));
  auto steps = path();
  auto pos = locate(doc_->text_, steps);
  if (!pos) return common::err(std::move(message));
  // Point at the second occurrence of the key, where a streaming reader would have stopped.
  std::optional<std::size_t> second;
  int seen = 0;
  for_each_member(doc_->text_, *pos, [&](const std::string& k, std::size_t key_begin, std::size_t) {
    if (k == key && ++seen == 2) {
      second = key_begin;
      return false;
    }
    return true;
  });
  return common::err(at_position(message, doc_->text_, second.value_or(*pos)));
}

std::string describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", common::json::double_text(v.get_double()));
    case boost::json::kind::string: {
      std::string s = "string ";
      common::json::append_string(s, v.get_string());
      return s;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

// ---- scalars ------------------------------------------------------------------------------------

Status read_json(const In& in, bool& out) {
  if (!in.value().is_bool()) return in.type_error("a boolean");
  out = in.value().get_bool();
  return {};
}

Status read_json(const In& in, std::string& out) {
  if (!in.value().is_string()) return in.type_error("a string");
  out = std::string(in.value().get_string());
  return {};
}

Status read_json(const In& in, std::uint16_t& out) { return read_unsigned(in, out, "u16"); }
Status read_json(const In& in, std::uint32_t& out) { return read_unsigned(in, out, "u32"); }
Status read_json(const In& in, std::uint64_t& out) { return read_unsigned(in, out, "u64"); }
Status read_json(const In& in, std::int32_t& out) { return read_signed(in, out, "i32"); }
Status read_json(const In& in, std::int64_t& out) { return read_signed(in, out, "i64"); }

// Integers are taken as well, so 5 reads as 5.0. Above 2^53 the cast can round: 9007199254740993
// becomes 9007199254740992.
Status read_json(const In& in, double& out) {
  const auto& v = in.value();
  if (v.is_double())
    out = v.get_double();
  else if (v.is_int64())
    out = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.get_uint64());
  else
    return in.type_error("f64");
  return {};
}

Status read_json(const In& in, boost::json::value& out) {
  out = in.value();
  return {};
}

// ---- enums --------------------------------------------------------------------------------------

Status read_enum_index(const In& in, std::span<const std::string_view> names,
                       std::string_view enum_name, std::size_t& index) {
  // at is the value an error points to: the string itself, or the value behind the key in the
  // tagged form. index is set as soon as the name matches, before the null test below, so it
  // counts only when the whole read succeeds.
  auto find = [&](const In& at, std::string_view text) -> Status {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return {};
      }
    }
    return at.error(
        fmt::format("unknown variant `{}`, expected one of {}", text, variants_list(names)));
  };
  const auto& v = in.value();
  if (v.is_string()) return find(in, v.get_string());
  // The object keeps one member per key, so {"a":null,"a":null} has size 1; only the noted repeat
  // gives it away, and the message then says 2 keys.
  if (const auto* o = v.if_object()) {
    // The tagged form of a unit variant: exactly one key, the variant's text, holding null.
    if (o->size() != 1 || in.repeated_key())
      return in.error(fmt::format("invalid value: map with {} keys, expected enum {}",
                                  in.repeated_key() ? o->size() + 1 : o->size(), enum_name));
    const auto& kv = *o->begin();
    In member = in.member(kv.key(), kv.value());
    if (auto st = find(member, kv.key()); !st) return st;
    if (!kv.value().is_null()) return member.type_error("unit variant");
    return {};
  }
  return in.type_error(fmt::format("enum {}", enum_name));
}

boost::json::value enum_value(std::span<const std::string_view> names, std::size_t index) {
  return boost::json::value(index < names.size() ? names[index] : std::string_view{});
}

// ---- records ------------------------------------------------------------------------------------

Status read_struct(const In& in, const StructForm& form, std::span<const Field> fields) {
  // Targets are written as the fields are read, so after a failure some may already be changed;
  // the seen flags are written only on success.
  const std::size_t n = fields.size();
  std::vector<bool> seen(n, false);
  const auto& v = in.value();
  if (const auto* o = v.if_object()) {
    // Must come before the loop: the object holds only the last value of a repeated key, so the
    // loop could not notice it. A repeat of a key that is no field fails as well.
    if (auto key = in.repeated_key()) return in.duplicate_error(*key);
    for (const auto& kv : *o) {
      std::size_t idx = n;
      if (form.match) {
        idx = form.match(kv.key());
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          if (fields[i].name == std::string_view(kv.key())) {
            idx = i;
            break;
          }
        }
      }
      if (idx >= n) continue;  // not a field of this record: read past and dropped
      if (auto st = fields[idx].read(in.member(kv.key(), kv.value()), fields[idx].target); !st)
        return st;
      seen[idx] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (fields[i].is_required && !seen[i])
        return in.error(fmt::format("missing field `{}`", fields[i].name));
  } else if (const auto* a = v.if_array(); a && form.allow_array) {
    auto length_error = [&] {
      return in.error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                  a->size(), form.name, n));
    };
    if (a->size() > n) return length_error();
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto st = fields[i].read(in.element(i, (*a)[i]), fields[i].target); !st) return st;
      seen[i] = true;
    }
    // A short array passes when the fields it leaves out are optional. With three fields of which
    // only the first is required, [] gives an invalid length 0 and one element is enough.
    for (std::size_t i = a->size(); i < n; ++i)
      if (fields[i].is_required) return length_error();
  } else {
    return in.type_error(fmt::format("struct {}", form.name));
  }
  for (std::size_t i = 0; i < n; ++i)
    if (fields[i].seen_flag) *fields[i].seen_flag = seen[i];
  return {};
}

// ---- documents ----------------------------------------------------------------------------------

common::Result<Document> Document::parse(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return parsed.error();
  Document d;
  d.text_ = text;
  // On the heap, the value keeps its address when the Document is moved.
  d.value_ = std::make_unique<boost::json::value>(std::move(parsed->value));
  d.repeats_ = std::move(parsed->repeats);
  return d;
}

// Repeats are dropped here, so a repeated key passes silently with its last value; Document::parse
// keeps them for the readers to refuse.
common::Result<boost::json::value> parse_value(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return parsed.error();
  return std::move(parsed->value);
}

void append_pretty(std::string& out, const boost::json::value& v) {
  common::json::write_pretty_to(out, v);
}

void append_compact(std::string& out, const boost::json::value& v) {
  common::json::write_to(out, v);
}

}  // namespace codec
