#pragma once

// JSON text out of Boost.JSON values, in the exact forms our records and the dialects need:
// Boost's own serializer writes doubles as "1E0" and has no pretty printer.

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::json {

// Compact text: no white space at all.
std::string write(const boost::json::value& v);
void write_to(std::string& out, const boost::json::value& v);

// Pretty text: two-space indentation, "key": value, "[]" and "{}" for empties, no final newline.
std::string write_pretty(const boost::json::value& v);
void write_pretty_to(std::string& out, const boost::json::value& v);

// A JSON string literal, quotes included. Escapes '"', '\\' and control characters (\b \f \n \r \t,
// otherwise \u00XX); "/" and everything from U+007F up are written raw.
void append_string(std::string& out, std::string_view s);
// The same literal written at `at`, which has room for 6 * s.size() + 2 bytes; returns where it
// ends.
char* put_string(char* at, std::string_view s);

// Shortest text that reads back as the same double: "2.0", "0.5", "100000.0", "1e16", "1e-7",
// "-0.0". Whole numbers keep ".0" so a float field stays a float. Non-finite values become "null".
void append_double(std::string& out, double d);
std::string double_text(double d);

void append_int(std::string& out, std::int64_t i);
void append_uint(std::string& out, std::uint64_t u);

// A shared arena for the values of one document and every copy made of them, going with the last
// value that uses it; its first block holds `first_block` bytes. A first block of up to
// kArenaInline bytes comes in the same allocation as the arena itself.
inline constexpr std::size_t kArenaInline = 4096;
boost::json::storage_ptr make_arena(std::size_t first_block);

}  // namespace common::json
