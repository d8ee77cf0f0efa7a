#pragma once

// JSON text out of Boost.JSON values, in the exact forms our records and the dialects need:
// Boost's own serializer writes doubles as "1E0" and has no pretty printer.

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common::json {

// Text appended to a string through one pointer, into room the string makes in steps: for text of
// many short pieces, where an append per piece would check and grow the string each time. The
// string is longer than the text while it is written (the room is zero-filled once) and holds
// exactly the text again once the writer goes.
class TextOut {
 public:
  explicit TextOut(std::string& out) : out_(out), len_(out.size()) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { out_.resize(len_); }

 protected:
  // Room for `n` more bytes after the text: at first what the string has reserved, then doubling.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void put_char(char c) {
    *room(1) = c;
    ++len_;
  }
  void put_text(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    len_ += text.size();
  }
  // For the rarer pieces whose writers append to a string themselves.
  template <class Append>
  void append(Append&& write) {
    out_.resize(len_);
    write(out_);
    len_ = out_.size();
  }

  std::string& out_;
  std::size_t len_;

 private:
  void grow(std::size_t n);
};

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
// kArenaInline bytes is recycled on the thread that lets it go.
inline constexpr std::size_t kArenaInline = 4096;
boost::json::storage_ptr make_arena(std::size_t first_block);

}  // namespace common::json
