#pragma once

// Parsing of absolute addresses the way browsers do (the WHATWG URL rules), for the checks of
// provider addresses and proxies. Boost.URL alone follows RFC 3986, which is both stricter (no
// blanks or non-ASCII text, no "\" for "/") and more lenient ("http://" with no host, any port
// number); this wrapper gives the browser answers where they differ.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct WebUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // as written (percent-encoded), without the "@"
  bool has_host = false;
  // For http, https, ws, wss and ftp: lower case, international names in their ASCII form,
  // IPv4 in dotted decimal; IPv6 in brackets. For other schemes the host as written.
  std::string host;
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was written
  std::optional<std::string> fragment;  // without "#"; present (maybe empty) when "#" was written

  bool special() const;
  // The serialised address.
  std::string href() const;
};

// Nothing when the text is not an absolute address (a relative reference, a special scheme
// without host, a port above 65535, a bad host).
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace util
