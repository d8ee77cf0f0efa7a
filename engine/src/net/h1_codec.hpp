#pragma once

// The bytes of an HTTP/1 answer as the local server writes them: the head (status line, fields,
// framing fields) and the chunked coding of a streamed body. Byte for byte what Beast's serializer
// writes for the same message, built directly: Beast's field list and serializer cost several
// allocations and a few thousand instructions per answer.
//
// Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace net::h1 {

// "HTTP/1.1 200 OK\r\n" for status 200 and version 11.
void append_status_line(std::string& out, unsigned status, unsigned version);

// "name: value\r\n" with the value trimmed of blanks. A field whose name or value holds a line
// break is left out (false), since written out it would end the head.
bool append_field(std::string& out, std::string_view name, std::string_view value);

// The framing fields and the blank line that ends the head: "Connection" as keep-alive asks for the
// version, then "Content-Length" (with a length) or "Transfer-Encoding: chunked".
void append_head_end(std::string& out, unsigned version, bool keep_alive,
                     std::optional<std::size_t> length, bool chunked);

// A whole head in place of what `out` held (its storage is kept: a connection writes every head
// into the same string); `fields` is a range of entries with `name` and `value`, written in order.
template <class Fields>
void write_answer_head(std::string& out, unsigned status, unsigned version, const Fields& fields,
                       bool keep_alive, std::optional<std::size_t> length, bool chunked) {
  out.clear();
  if (out.capacity() < 320) out.reserve(320);
  append_status_line(out, status, version);
  for (const auto& f : fields) append_field(out, f.name, f.value);
  append_head_end(out, version, keep_alive, length, chunked);
}

// The same as a new string.
template <class Fields>
std::string answer_head(unsigned status, unsigned version, const Fields& fields, bool keep_alive,
                        std::optional<std::size_t> length, bool chunked) {
  std::string out;
  write_answer_head(out, status, version, fields, keep_alive, length, chunked);
  return out;
}

// The line before a chunk's bytes: its size in hexadecimal and a line end. The chunk itself is the
// size line, the bytes (one or more pieces whose sizes add up to `size`) and kChunkEnd.
class ChunkSize {
 public:
  explicit ChunkSize(std::size_t size);
  std::string_view text() const { return {line_.data() + begin_, line_.size() - begin_}; }

 private:
  std::array<char, 20> line_;
  std::size_t begin_;
};

inline constexpr std::string_view kChunkEnd = "\r\n";
// The last chunk, with no trailer: the end of a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace net::h1
