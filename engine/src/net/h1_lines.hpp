#pragma once

// What an HTTP/1 reader holds of a line it has not seen the end of. A peer that never ends a line
// (a chunk size followed by endless extensions, a trailer field without end) would otherwise have
// the reader keep every byte of it; past these bounds the message is refused instead.
//
// Safe from any thread; a HeldLines belongs to one message being read.

#include <cstddef>
#include <string_view>

namespace net::h1 {

// The longest line a reader takes: a request or status line, a header or trailer field, a chunk
// size with its extensions (without the line end).
inline constexpr std::size_t kMaxLineBytes = 8 * 1024;

// All the fields of an answer's head and trailer together, counted as they come.
inline constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

// The longest trailer field an answer's reader takes (without the line end). The library that
// reads answers through a proxy or over TLS keeps a trailer line, with its line end and a NUL, in
// 4 KiB and fails a longer one; the direct path takes no more, so that an answer reads alike
// whichever path carries it.
inline constexpr std::size_t kMaxTrailerLineBytes = 4093;

// Whether every field of a trailer is within kMaxTrailerLineBytes. `trailer` starts at the
// trailer's first line and runs at least to the blank line that ends it (what follows is not
// looked at). A line ends at its CR or LF, as the library counts it.
bool trailer_fits(std::string_view trailer);

// Watches the bytes a parser leaves unconsumed once the head is read: the beginning of a chunk's
// size line, or of the trailer. The parser takes such a line only whole, so what it leaves grows
// until the line ends.
class HeldLines {
 public:
  // `total` bounds all the held bytes at once (a trailer is many lines, taken together).
  explicit HeldLines(std::size_t total) : total_(total) {}

  // After each turn of the parser: `held` is what it left unconsumed, `moved` whether it consumed
  // anything since the last call (what it holds then starts afresh). False when a line of it is
  // longer than kMaxLineBytes, or all of it longer than the total. Each byte is looked at once.
  bool fit(std::string_view held, bool moved);

 private:
  std::size_t total_;
  std::size_t seen_ = 0;  // of the held bytes, those already looked at
  std::size_t line_ = 0;  // bytes of the last line among them, not yet ended
};

}  // namespace net::h1
