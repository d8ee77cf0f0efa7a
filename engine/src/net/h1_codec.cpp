#include "net/h1_codec.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>

namespace net::h1 {

namespace http = boost::beast::http;

void append_status_line(std::string& out, unsigned status, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

bool append_field(std::string& out, std::string_view name, std::string_view value) {
  // (Not find_first_of, which calls memchr once per character.)
  const auto breaks = [](std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n'; });
  };
  if (breaks(name) || breaks(value)) return false;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
  return true;
}

void append_head_end(std::string& out, unsigned version, bool keep_alive,
                     std::optional<std::size_t> length, bool chunked) {
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (length) {
    out += "Content-Length: ";
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, *length);
    out.append(digits, static_cast<std::size_t>(r.ptr - digits));
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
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
