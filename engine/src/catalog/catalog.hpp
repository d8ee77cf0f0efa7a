#pragma once

// The price catalog: list prices (US dollars per million tokens) and token limits of models, by
// model name. Two sources: the built-in table that ships with the program, and an overlay read from
// "catalog.json" (refreshed from the public model database). A lookup normalises the name, then
// asks the overlay, then the built-in table.
//
// Thread safety: every function may be called from any thread. The overlay sits behind one
// process-wide read-write lock held only for a probe and copy, or for a swap; the built-in table is
// built exactly once, on first use, and read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace catalog {

struct Entry {
  double input = 0.0;
  double output = 0.0;
  std::optional<double> cache_read;   // absent: no separate price
  std::optional<double> cache_write;  // absent: no separate price
  std::uint32_t context = 0;          // 0: none given
  std::uint32_t max_output = 0;       // 0: none given
  // False for a model whose price is not known: it gives only its limits, and its requests count
  // as unpriced, never as free (a price of 0 is a real price). The prices above are then 0.
  bool priced = true;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Hash that lets a map keyed by std::string be probed with a string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Model key to entry: the overlay's contents and the result of converting the model database.
using Models = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

// The catalog key of a model name: trimmed, lower-cased, the part after the last "/", cut at the
// first ":", "." and "_" turned into "-", trailing date suffixes removed. May be empty.
std::string normalize(std::string_view name);

// A copy of the entry for the normalised name, overlay first; none for an empty key or an unknown
// model.
std::optional<Entry> lookup(std::string_view name);

// The built-in table, parsed on first use. Keys refer into the embedded table text.
class Builtin {
 public:
  // Rows in table order (sorted by key, each key once).
  const std::vector<std::pair<std::string_view, Entry>>& rows() const { return rows_; }
  const Entry* find(std::string_view key) const;
  std::size_t size() const { return index_.size(); }

  // Parses a table text: seven tab-separated fields a line; "-" for both input and output marks a
  // model without a known price. Lines that break the rules are left out. The text must outlive
  // the result.
  static Builtin parse(std::string_view text);

 private:
  std::vector<std::pair<std::string_view, Entry>> rows_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

const Builtin& builtin_table();

// The embedded table text.
std::string_view builtin_text();

}  // namespace catalog
