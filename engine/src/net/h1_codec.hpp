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

// The head is written through one pointer into room made for it at once: it is many short pieces,
// and an append per piece checks and grows the string each time. Each writer below puts its piece
// at `at` and returns where the piece ends.

// Room the status line and the framing fields (with the blank line that ends the head) take at
// most, and the room of one field.
inline constexpr std::size_t kStatusLineRoom = 64;
inline constexpr std::size_t kHeadEndRoom = 128;
inline std::size_t field_room(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

// Whether `text` holds a CR or LF, and with `or_nul` a NUL too: a field that, written out, could
// end the head early or smuggle in another field.
bool breaks_line(std::string_view text, bool or_nul = false);

// "HTTP/1.1 200 OK\r\n" for status 200 and version 11.
char* put_status_line(char* at, unsigned status, unsigned version);

// "name: value\r\n" with the value trimmed of blanks. A field whose name or value holds a line
// break is left out (nothing is written), since written out it would end the head.
char* put_field(char* at, std::string_view name, std::string_view value);

// The framing fields and the blank line that ends the head: "Connection" as keep-alive asks for the
// version, then "Content-Length" (with a length) or "Transfer-Encoding: chunked".
char* put_head_end(char* at, unsigned version, bool keep_alive, std::optional<std::size_t> length,
                   bool chunked);

// A whole head in place of what `out` held (its storage is kept: a connection writes every head
// into the same string); `fields` is a range of entries with `name` and `value`, written in order.
template <class Fields>
void write_answer_head(std::string& out, unsigned status, unsigned version, const Fields& fields,
                       bool keep_alive, std::optional<std::size_t> length, bool chunked) {
  std::size_t room = kStatusLineRoom + kHeadEndRoom;
  for (const auto& f : fields) room += field_room(f.name, f.value);
  out.clear();
  if (out.capacity() < 320) out.reserve(320);
  out.resize(room);
  char* const begin = out.data();
  char* at = put_status_line(begin, status, version);
  for (const auto& f : fields) at = put_field(at, f.name, f.value);
  at = put_head_end(at, version, keep_alive, length, chunked);
  out.resize(static_cast<std::size_t>(at - begin));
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
