#include "net/h1_codec.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace net::h1 {

namespace http = boost::beast::http;

namespace {

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

// Eight bytes at a time (the last eight overlapping those before): every field of every message
// is looked through.
bool breaks_line(std::string_view t, bool or_nul) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Where NULs may stand, the zero-byte test is masked away.
  const std::uint64_t nul_mask = or_nul ? ~0ULL : 0ULL;
  const auto hit = [nul_mask](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t cr = w ^ (kOnes * '\r');
    const std::uint64_t lf = w ^ (kOnes * '\n');
    const std::uint64_t zero = ((w - kOnes) & ~w) & nul_mask;
    return ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf) | zero) & kHighs) != 0;
  };
  const std::size_t n = t.size();
  if (n < 8) {
    for (char c : t)
      if (c == '\r' || c == '\n' || (or_nul && c == '\0')) return true;
    return false;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8)
    if (hit(t.data() + i)) return true;
  return n % 8 != 0 && hit(t.data() + n - 8);
}

char* put_status_line(char* at, unsigned status, unsigned version) {
  // "HTTP/1.1 200 " with the version's and the status's digits put in.
  std::memcpy(at, "HTTP/1.1 200 ", 13);
  at[5] = static_cast<char>('0' + version / 10);
  at[7] = static_cast<char>('0' + version % 10);
  at[9] = static_cast<char>('0' + status / 100 % 10);
  at[10] = static_cast<char>('0' + status / 10 % 10);
  at[11] = static_cast<char>('0' + status % 10);
  at += 13;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  at = put(at, {reason.data(), reason.size()});
  return put(at, "\r\n");
}

char* put_field(char* at, std::string_view name, std::string_view value) {
  if (breaks_line(name) || breaks_line(value)) return at;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  at = put(at, name);
  at = put(at, ": ");
  at = put(at, value);
  return put(at, "\r\n");
}

char* put_head_end(char* at, unsigned version, bool keep_alive, std::optional<std::size_t> length,
                   bool chunked) {
  if (version >= 11 && !keep_alive) at = put(at, "Connection: close\r\n");
  if (version < 11 && keep_alive) at = put(at, "Connection: keep-alive\r\n");
  if (length) {
    at = put(at, "Content-Length: ");
    at = std::to_chars(at, at + 20, *length).ptr;
    at = put(at, "\r\n");
  }
  if (chunked) at = put(at, "Transfer-Encoding: chunked\r\n");
  return put(at, "\r\n");
}

ChunkSize::ChunkSize(std::size_t size) {
  char* end = line_.data() + line_.size();
  char* p = end - 2;
  p[0] = '\r';
  p[1] = '\n';
  do {
    *--p = "0123456789abcdef"[size & 0xf];
    size >>= 4;
  } while (size != 0);
  begin_ = static_cast<std::size_t>(p - line_.data());
}

}  // namespace net::h1
