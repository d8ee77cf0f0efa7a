/*
 * Finds the price and limits of a model from whatever spelling of its name a caller has. The name
 * is first reduced to a key, which is looked up in the overlay and then in a table parsed from
 * text embedded in the program. The table's keys and index are views into that static text, so
 * they stay valid for the whole run. Table keys are stored as written, so a row can be found
 * through lookup only if its key is already in normalised form.
 */
#include "catalog/catalog.hpp"

#include "catalog/overlay.hpp"
#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>

namespace catalog {

namespace {

constexpr std::string_view kTableText =
#include "builtin_prices.inc"
    ;

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Plain ASCII names skip the conversion to UTF-16 and back that ICU needs.
  if (is_ascii(s)) {
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Full Unicode lower-casing (not per-character), locale-independent.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  // toUTF8String appends, so the original text has to go first.
  out.clear();
  u.toUTF8String(out);
  return out;
}

// The caller must make sure that from + n does not pass the end of s.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Length of the date suffix at the very end of s: "-20dddddd", "-20dd-dd-dd" or "@20dddddd"; 0 when
// none. The three forms cannot end the same text at once, so the order of the checks is free.
// Hand-written instead of a regular expression because every lookup runs it.
std::size_t date_suffix(std::string_view s) {
  // Only the shape is checked, not the calendar: "m-2024-08-06" gives 11, "m@20240806" gives 9,
  // and "m-20999999" gives 9 as well.
  const std::size_t n = s.size();
  if (n >= 11) {
    const std::size_t b = n - 11;
    if (s[b] == '-' && s[b + 1] == '2' && s[b + 2] == '0' && digits(s, b + 3, 2) &&
        s[b + 5] == '-' && digits(s, b + 6, 2) && s[b + 8] == '-' && digits(s, b + 9, 2))
      return 11;
  }
  if (n >= 9) {
    const std::size_t b = n - 9;
    if ((s[b] == '-' || s[b] == '@') && s[b + 1] == '2' && s[b + 2] == '0' && digits(s, b + 3, 6))
      return 9;
  }
  return 0;
}

std::optional<double> price_field(std::string_view s) {
  double v = 0.0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v;
}

// Text that is not a whole number, or is too large for 32 bits, gives 0, the same as no limit
// given.
std::uint32_t count_field(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

// For example, "Acme/Foo_1.5:free" becomes "foo-1-5".
std::string normalize(std::string_view name) {
  const std::string low = lower(util::trim(name));
  std::string_view v = low;
  if (auto slash = v.rfind('/'); slash != std::string_view::npos) v.remove_prefix(slash + 1);
  if (auto colon = v.find(':'); colon != std::string_view::npos) v = v.substr(0, colon);
  std::string s(v);
  // This must come before the date check, which knows only "-" inside a date: "m-2024.08.06" has
  // to become "m-2024-08-06" to be cut to "m".
  for (char& c : s)
    if (c == '.' || c == '_') c = '-';
  std::string_view kept = s;
  while (auto cut = date_suffix(kept)) kept.remove_suffix(cut);
  return kept.size() == s.size() ? s : std::string(kept);
}

std::optional<Entry> lookup(std::string_view name) {
  const std::string key = normalize(name);
  if (key.empty()) return std::nullopt;
  // An overlay entry is taken whole, without filling its gaps from the built-in table, so an
  // unpriced one hides a built-in price.
  if (auto e = overlay_find(key)) return e;
  if (const Entry* e = builtin_table().find(key)) return *e;
  return std::nullopt;
}

const Entry* Builtin::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &rows_[it->second].second;
}

Builtin Builtin::parse(std::string_view text) {
  Builtin b;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view f[7];
    std::size_t n = 0;
    std::size_t start = 0;
    // Stops after seven fields, so anything behind a further tab is ignored; a line with fewer,
    // such as a blank one, is dropped below.
    while (n < 7) {
      std::size_t tab = line.find('\t', start);
      f[n++] =
          line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (n < 7) continue;

    Entry e;
    if (f[1] == "-" && f[2] == "-") {
      e.priced = false;
    } else {
      auto input = price_field(f[1]);
      auto output = price_field(f[2]);
      if (!input || !output) continue;
      e.input = *input;
      e.output = *output;
      // A "-" or otherwise unreadable cache price becomes absent and the row stays, whereas a bad
      // input or output price drops the row.
      e.cache_read = price_field(f[3]);
      e.cache_write = price_field(f[4]);
    }
    e.context = count_field(f[5]);
    e.max_output = count_field(f[6]);
    // A repeated key overwrites the earlier entry in place, so the last line wins but keeps the
    // first one's position. The index holds positions because rows_ may move its elements as it
    // grows.
    if (auto it = b.index_.find(f[0]); it != b.index_.end()) {
      b.rows_[it->second].second = e;
    } else {
      b.index_.emplace(f[0], b.rows_.size());
      b.rows_.emplace_back(f[0], e);
    }
  }
  return b;
}

const Builtin& builtin_table() {
  static const Builtin table = Builtin::parse(kTableText);
  return table;
}

std::string_view builtin_text() { return kTableText; }

}  // namespace catalog
