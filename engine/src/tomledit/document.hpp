#pragma once

// A TOML file edited in place. Other programs own the files we edit (coding agents' settings), so
// everything we do not set must come out byte for byte as it went in: comments, blank lines, key
// order, quoting, spacing and line ends.
//
// The document is its text plus a map of where every statement sits in it. Key lines, table and
// array-of-tables headers, inline tables, dotted keys and every kind of string are held as spans
// of the text; the comments and blank lines before a statement belong to that statement (they go
// with it when it is removed), those after the last statement belong to no one. Printing an
// unedited document gives back its input exactly.
//
// Validity is the TOML library's verdict: whatever it refuses, parse refuses, and every edit is
// checked the same way before it is kept, so an edit either gives valid TOML or changes nothing.
// Written strings are escaped basic strings: no value can add a line or a key. New lines use the
// document's own line end.
//
// Paths are lists of keys from the root ({"model_providers", "zirozuru"}); keys inside arrays of
// tables are out of reach. A Document is a plain value: copy it, edit it on one thread at a time.

#include "common/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tomledit {

using Path = std::vector<std::string>;

// What a path holds. `table` covers tables made by a header, by dotted keys or by sub-tables
// alone; `other` is every value that is neither a string nor an inline table (arrays, arrays of
// tables, numbers, dates, booleans).
enum class Kind { missing, string, table, inline_table, other };

// The keys and string values of a table to insert, in order.
using Entries = std::vector<std::pair<std::string, std::string>>;

class Document {
 public:
  // Fails with the TOML library's reason (and where) for text that is not TOML.
  static common::Result<Document> parse(std::string_view text);

  // The document's text: the input itself until an edit.
  const std::string& text() const { return text_; }

  // "\r\n" when the first line of the text ends so, else "\n".
  std::string_view line_ending() const;

  Kind kind(const Path& path) const;
  // The value at `path` when it is a string.
  std::optional<std::string> string_at(const Path& path) const;
  // The keys directly inside the table or inline table at `path`, in the order of the text;
  // empty for anything else.
  std::vector<std::string> keys(const Path& path) const;
  // No key and no table at all (comments and blank lines only).
  bool empty() const;

  // Sets a key to a string. An existing key keeps its place, its spacing and its comment; only the
  // value's bytes change. A new top-level key goes after the last top-level key line, before the
  // first header; a new key in a table with a header goes after that table's last line; a new key
  // in an inline table is appended inside it. Fails for a path that names a table, and for a new
  // key under a parent that is none of these.
  common::Status set_string(const Path& path, std::string_view value);

  // Puts a table of `entries` under `parent` as `key`. An existing entry of that key is replaced
  // whole (its sub-tables go too): in its place when it is a header table or a key's value.
  // Otherwise: a missing parent is left implicit (only the "[parent.key]" header is written, at
  // the end); a parent with a header or sub-tables gets the "[parent.key]" section after its last
  // sub-table; an inline parent gets an inline entry. Fails when the parent holds something else.
  common::Status insert_table(const Path& parent, std::string_view key, const Entries& entries);

  // Deletes a key line, or a table with its sub-tables and every dotted key inside it, together
  // with the comments and blank lines they own. A member of an inline table leaves with its comma.
  // A missing path changes nothing.
  common::Status remove(const Path& path);

  struct Layout;  // where the statements sit; private to the implementation

 private:
  std::string text_;
  std::shared_ptr<const Layout> layout_;
};

// A TOML basic string, quotes included, with '"', '\\' and every control character escaped.
std::string quote(std::string_view value);

}  // namespace tomledit
