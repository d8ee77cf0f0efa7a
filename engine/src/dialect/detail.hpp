#pragma once

// Small helpers shared by the dialect readers and writers.

#include "ir/ir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dialect::detail {

// The string under `key` of an object, or the empty text.
inline std::string str_or_empty(const boost::json::value& v, std::string_view key) {
  return std::string(ir::str_of(v, key).value_or(std::string_view{}));
}

// Addition that stops at the largest count instead of wrapping.
inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

inline std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

// An object holding only its "type".
inline boost::json::object type_only(std::string_view type, boost::json::storage_ptr sp = {}) {
  boost::json::object o(std::move(sp));
  o.emplace("type", type);
  return o;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each count becomes the larger of the two: upstreams report running totals, sometimes a
// partial report after a fuller one.
inline void keep_max(ir::Usage& into, const ir::Usage& seen) {
  into.input = std::max(into.input, seen.input);
  into.output = std::max(into.output, seen.output);
  into.cached = std::max(into.cached, seen.cached);
  into.reasoning = std::max(into.reasoning, seen.reasoning);
  into.cache_write = std::max(into.cache_write, seen.cache_write);
}

}  // namespace dialect::detail
