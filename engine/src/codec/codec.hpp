#pragma once

// The one set of rules by which every record of the engine is written as JSON and read back.
//
// Writing. A record's writer is a function found by argument-dependent lookup:
//
//     boost::json::value write_json(const MyRecord& r);
//
// declared in the record's own namespace. It builds an object (use `codec::ObjectOut`) whose
// member order is the written order, leaving out what the record's form leaves out. The three
// writers of every record derive from it, so they can never disagree on keys, order or omissions:
//   - `codec::to_value(r)`       the insertion-ordered JSON value (sync items);
//   - `codec::append_pretty(out, r)` / `codec::to_pretty(r)`   two-space indentation, "[]"/"{}"
//     for empties, no final line break (state files);
//   - `codec::append_compact(out, r)` / `codec::to_compact(r)` no white space at all.
// One record is written another way: the request record, a line per request whose text is its only
// written form, has no `write_json`; its writer is `codec::LineOut` (below), which writes the same
// compact text straight out without building a value first. It is read back like any other record.
// Scalars: bool, the integer types, double ("2.0", "100000.0", non-finite → null), std::string,
// std::optional (absent → null), std::vector (array), std::map<std::string, T> (object in the
// map's ascending byte order) and boost::json::value (as is) have built-in `codec::write_json`.
// Enums: `codec::enum_value(names, index)`; declare `write_json(MyEnum)` and
// `read_json(const codec::In&, MyEnum&)` beside the enum so fields of that type work like scalars.
//
// Reading. A record's reader is, likewise in the record's namespace:
//
//     common::Status read_json(const codec::In& in, MyRecord& r);
//
// It is handed a default-made record (fields at their "missing" values) and usually is one call:
//
//     return codec::read_struct(in, "MyRecord", {codec::field("id", r.id),
//                                                codec::field("when", r.when).required()});
//
// which accepts the object form (keys in any order, exact byte-for-byte names, unknown keys
// dropped, a key repeated in file text refused with "duplicate field `id`") and the array form
// (values in declaration order; shorter arrays leave the rest at their missing values, longer ones
// fail with "invalid length"). Built-in readers exist for the same scalar set as the writers, with
// the integer ranges u16/u32/u64/i32/i64 checked, floats taking any JSON number, and null accepted
// only by std::optional (where it means absent). Enums: `codec::read_enum`.
//
// Entry points:
//   - `codec::from_text<T>(bytes)`  file text: strict JSON, valid UTF-8, depth at most 128, only
//     white space after the value, exact float values; errors end in "at line L column C";
//   - `codec::from_value<T>(value)` a JSON value (no duplicates possible, no positions);
//   - `codec::parse_value(bytes)`   file text into a plain JSON value (same parser rules; a repeated
//     key keeps its last value), for code that handles free-form JSON.
// A read stops at the first error and never returns a partly read record. Error messages are
// English library wording, shown to the user as they stand.
//
// Everything here is a pure function of its inputs and safe to call from any thread.

#include "common/json.hpp"
#include "common/result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace codec {

using common::Status;

class Document;

// One step of the way from a document's root to a value: a key or an array index.
struct PathStep {
  bool is_index = false;
  std::string key;
  std::size_t index = 0;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

// One value being read, with where it sits: enough to name its line and column in file text and to
// see whether the text repeated a key in it. An In refers to its parent, so children are made and
// used inside the parent's reading call (which is how readers nest anyway).
class In {
 public:
  // A value that did not come from file text.
  explicit In(const boost::json::value& v) : v_(&v) {}

  const boost::json::value& value() const { return *v_; }
  bool from_text() const { return doc_ != nullptr; }

  In member(std::string_view key, const boost::json::value& v) const;
  In element(std::size_t index, const boost::json::value& v) const;

  // An error about this value; from file text the message ends with " at line L column C".
  common::Error error(std::string_view message) const;
  // "invalid type: <what the value is>, expected <expected>".
  common::Error type_error(std::string_view expected) const;

  // For an object of file text: the first key that the text gives twice in it.
  std::optional<std::string> repeated_key() const;
  // The error for a repeated key, placed at its second occurrence.
  common::Error duplicate_error(std::string_view key) const;

 private:
  friend class Document;
  In(const boost::json::value& v, const Document* doc) : v_(&v), doc_(doc) {}
  std::vector<PathStep> path() const;

  const boost::json::value* v_;
  const Document* doc_ = nullptr;
  const In* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

// The text of a JSON value for messages: `integer `5``, `string "x"`, `map`, `sequence` etc.
std::string describe(const boost::json::value& v);

// ---- scalar readers -------------------------------------------------------------------------

Status read_json(const In& in, bool& out);
Status read_json(const In& in, std::string& out);
Status read_json(const In& in, std::uint16_t& out);
Status read_json(const In& in, std::uint32_t& out);
Status read_json(const In& in, std::uint64_t& out);
Status read_json(const In& in, std::int32_t& out);
Status read_json(const In& in, std::int64_t& out);
Status read_json(const In& in, double& out);
// Any JSON value, kept as it is.
Status read_json(const In& in, boost::json::value& out);

template <class T>
Status read_json(const In& in, std::optional<T>& out);
template <class T>
Status read_json(const In& in, std::vector<T>& out);
template <class T>
Status read_json(const In& in, std::map<std::string, T>& out);

template <class T>
Status read_json(const In& in, std::optional<T>& out) {
  if (in.value().is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = read_json(in, v); !st) return st;
  out = std::move(v);
  return {};
}

template <class T>
Status read_json(const In& in, std::vector<T>& out) {
  const auto* a = in.value().if_array();
  if (!a) return in.type_error("a sequence");
  std::vector<T> items;
  items.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    T item{};
    if (auto st = read_json(in.element(i, (*a)[i]), item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A sorted map: any key order on reading; a name given twice ends with the later value.
template <class T>
Status read_json(const In& in, std::map<std::string, T>& out) {
  const auto* o = in.value().if_object();
  if (!o) return in.type_error("a map");
  std::map<std::string, T> items;
  for (const auto& kv : *o) {
    T item{};
    if (auto st = read_json(in.member(kv.key(), kv.value()), item); !st) return st;
    items.insert_or_assign(std::string(kv.key()), std::move(item));
  }
  out = std::move(items);
  return {};
}

// ---- enums -----------------------------------------------------------------------------------

// Reads an enum given as its text ("dark") or as an object with that one key and a null value
// ({"dark": null}). `names` lists the texts in variant-number order; `enum_name` ("Theme") is used
// in messages. Texts are compared byte for byte.
Status read_enum_index(const In& in, std::span<const std::string_view> names,
                       std::string_view enum_name, std::size_t& index);

template <class E>
Status read_enum(const In& in, E& out, std::span<const std::string_view> names,
                 std::string_view enum_name) {
  std::size_t i = 0;
  if (auto st = read_enum_index(in, names, enum_name, i); !st) return st;
  out = static_cast<E>(i);
  return {};
}

boost::json::value enum_value(std::span<const std::string_view> names, std::size_t index);

// ---- records ---------------------------------------------------------------------------------

// One field of a record for read_struct: its key and where to read it to.
struct Field {
  std::string_view name;
  Status (*read)(const In&, void*) = nullptr;
  void* target = nullptr;
  bool is_required = false;
  bool* seen_flag = nullptr;

  // A missing required key fails with "missing field `name`".
  Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  // Set to true when the key (or array element) was present.
  Field seen(bool* flag) const {
    Field f = *this;
    f.seen_flag = flag;
    return f;
  }
};

template <class T>
Field field(std::string_view name, T& target) {
  Field f;
  f.name = name;
  f.target = static_cast<void*>(std::addressof(target));
  f.read = [](const In& in, void* p) -> Status { return read_json(in, *static_cast<T*>(p)); };
  return f;
}

struct StructForm {
  std::string_view name;    // "Provider": type errors say "expected struct Provider"
  bool allow_array = true;  // the array form (values in declaration order)
  // Maps a key to its field index (anything >= the field count: not a field). By default keys are
  // compared with the field names byte for byte.
  std::size_t (*match)(std::string_view key) = nullptr;
};

Status read_struct(const In& in, const StructForm& form, std::span<const Field> fields);

inline Status read_struct(const In& in, std::string_view name,
                          std::initializer_list<Field> fields) {
  return read_struct(in, StructForm{name}, std::span<const Field>(fields.begin(), fields.size()));
}
inline Status read_struct(const In& in, const StructForm& form,
                          std::initializer_list<Field> fields) {
  return read_struct(in, form, std::span<const Field>(fields.begin(), fields.size()));
}

// ---- scalar writers --------------------------------------------------------------------------

inline boost::json::value write_json(bool b) { return boost::json::value(b); }
inline boost::json::value write_json(const std::string& s) { return boost::json::value(s); }
inline boost::json::value write_json(std::string_view s) { return boost::json::value(s); }
// Without this a string literal would convert to bool.
inline boost::json::value write_json(const char* s) { return boost::json::value(s); }
inline boost::json::value write_json(std::uint16_t u) {
  return boost::json::value(std::uint64_t{u});
}
inline boost::json::value write_json(std::uint32_t u) {
  return boost::json::value(std::uint64_t{u});
}
inline boost::json::value write_json(std::uint64_t u) { return boost::json::value(u); }
inline boost::json::value write_json(std::int32_t i) { return boost::json::value(std::int64_t{i}); }
inline boost::json::value write_json(std::int64_t i) { return boost::json::value(i); }
inline boost::json::value write_json(double d) { return boost::json::value(d); }
inline boost::json::value write_json(const boost::json::value& v) { return v; }

template <class T>
boost::json::value write_json(const std::optional<T>& o);
template <class T>
boost::json::value write_json(const std::vector<T>& items);
template <class T>
boost::json::value write_json(const std::map<std::string, T>& items);

template <class T>
boost::json::value write_json(const std::optional<T>& o) {
  if (!o) return nullptr;
  return write_json(*o);
}

template <class T>
boost::json::value write_json(const std::vector<T>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(write_json(item));
  return a;
}

template <class T>
boost::json::value write_json(const std::map<std::string, T>& items) {
  boost::json::object o;
  o.reserve(items.size());
  for (const auto& [k, v] : items) o.emplace(k, write_json(v));
  return o;
}

// Builds a record's object in written order.
class ObjectOut {
 public:
  template <class T>
  ObjectOut& put(std::string_view key, const T& v) {
    o_.emplace(key, write_json(v));
    return *this;
  }
  ObjectOut& put_value(std::string_view key, boost::json::value v) {
    o_.emplace(key, std::move(v));
    return *this;
  }
  boost::json::value done() { return boost::json::value(std::move(o_)); }

 private:
  boost::json::object o_;
};

// Writes a record's compact text straight out, without building its value first, for a record
// written very often (one line per request) whose text is its only written form. Same rules as the
// compact text: integers, booleans and strings are written directly, vectors element by element, a
// nested record through `put_fields(LineOut&, const T&)` (found by argument-dependent lookup);
// anything else, an enum say, through its `write_json` value.
//
// A line has some thirty members, so it goes through one pointer (common::json::TextOut); the
// string holds exactly the text again once done() is called or the writer goes.
class LineOut : common::json::TextOut {
 public:
  explicit LineOut(std::string& out) : TextOut(out) { put_char('{'); }

  // `key` is one of the program's own member names, a literal: nothing in it needs escaping, and
  // its length is known where it is copied.
  template <std::size_t N, class T>
  LineOut& put(const char (&key)[N], const T& v) {
    constexpr std::size_t kKey = N - 1;
    char* at = room(kKey + 4);
    if (!first_) *at++ = ',';
    first_ = false;
    *at++ = '"';
    std::memcpy(at, key, kKey);
    at += kKey;
    *at++ = '"';
    *at++ = ':';
    len_ = static_cast<std::size_t>(at - out_.data());
    write(v);
    return *this;
  }
  void done() {
    put_char('}');
    out_.resize(len_);
  }

 private:
  // Strings longer than this are escaped straight into the string: their room would be six times
  // their length.
  static constexpr std::size_t kShortString = 256;

  template <class T>
  void write(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      put_text(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
      char* at = room(20);
      len_ = static_cast<std::size_t>(std::to_chars(at, at + 20, v).ptr - out_.data());
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      const std::string_view s(v);
      if (s.size() <= kShortString) {
        char* at = room(6 * s.size() + 2);
        len_ = static_cast<std::size_t>(common::json::put_string(at, s) - out_.data());
      } else {
        append([&](std::string& out) { common::json::append_string(out, s); });
      }
    } else if constexpr (requires(LineOut & o) { put_fields(o, v); }) {
      put_char('{');
      const bool outer = first_;
      first_ = true;
      put_fields(*this, v);
      first_ = outer;
      put_char('}');
    } else {
      append([&](std::string& out) {
        common::json::write_to(out, boost::json::value(write_json(v)));
      });
    }
  }
  template <class T>
  void write(const std::vector<T>& items) {
    put_char('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) put_char(',');
      write(items[i]);
    }
    put_char(']');
  }

  bool first_ = true;
};

// ---- text ------------------------------------------------------------------------------------

void append_pretty(std::string& out, const boost::json::value& v);
void append_compact(std::string& out, const boost::json::value& v);

template <class T>
boost::json::value to_value(const T& record) {
  return write_json(record);
}
template <class T>
void append_pretty(std::string& out, const T& record) {
  append_pretty(out, boost::json::value(write_json(record)));
}
template <class T>
std::string to_pretty(const T& record) {
  std::string out;
  append_pretty(out, record);
  return out;
}
template <class T>
void append_compact(std::string& out, const T& record) {
  append_compact(out, boost::json::value(write_json(record)));
}
template <class T>
std::string to_compact(const T& record) {
  std::string out;
  append_compact(out, record);
  return out;
}

// File text parsed for reading: the value, the keys that the text repeated and the text itself
// (for positions). Refers to the text; keep it alive while reading.
class Document {
 public:
  static common::Result<Document> parse(std::string_view text);

  In root() const { return In(*value_, this); }
  const boost::json::value& value() const { return *value_; }

  struct Repeat {
    std::vector<PathStep> object;  // where the object is
    std::string key;
  };

 private:
  friend class In;
  std::string_view text_;
  std::unique_ptr<boost::json::value> value_;  // stable address for the Ins that point at it
  std::vector<Repeat> repeats_;
};

common::Result<boost::json::value> parse_value(std::string_view text);

template <class T>
common::Result<T> from_value(const boost::json::value& v) {
  T record{};
  if (auto st = read_json(In(v), record); !st) return st.error();
  return record;
}

template <class T>
common::Result<T> from_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return doc.error();
  T record{};
  if (auto st = read_json(doc->root(), record); !st) return st.error();
  return record;
}

}  // namespace codec
