/*
 * Turns an address as a user typed it into a WebUrl whose parts are already in the form a browser
 * would give them, and writes one back as text. parse_web_url cuts the input from left to right
 * into scheme, authority, path, query and fragment, and passes each piece to a helper that
 * normalises or refuses it. Whether the scheme is in kSpecial steers most choices: how slashes are
 * read, which host parser runs, which characters are escaped and whether dot segments are
 * resolved. A refusal anywhere gives nullopt for the whole address, never a partly filled result.
 */
#include "util/web_url.hpp"

#include "util/text.hpp"

#include <unicode/uidna.h>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace util {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct SchemeInfo {
  std::string_view name;
  std::uint16_t default_port;
};
// "file" is special to browsers too, but no caller takes file addresses; it is read like any
// other scheme here.
constexpr std::array<SchemeInfo, 5> kSpecial{{
    {"ftp", 21},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The match is exact, so the scheme must already be lower-cased. The pointer goes into the
// constant table and stays valid; null means an ordinary scheme, and callers use it as that flag.
const SchemeInfo* special_info(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return &s;
  return nullptr;
}

// Which ASCII characters a component writes as %XX, beyond the controls and non-ASCII bytes that
// every component encodes.
enum class Part { fragment, query, special_query, path, userinfo, opaque_host };

// "%" falls through to the default and is never encoded, so escapes already in the input survive
// and are not escaped twice. An opaque host gets only the common rule, since parse_opaque_host has
// already refused the delimiters.
bool must_encode(unsigned char c, Part part) {
  if (c < 0x20 || c > 0x7e) return true;
  if (part == Part::opaque_host) return false;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
      return part != Part::query && part != Part::special_query;
    case '#':
      return part != Part::fragment;
    case '\'':
      return part == Part::special_query;
    case '?':
    case '^':
    case '{':
    case '}':
      return part == Part::path || part == Part::userinfo;
    case '/':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '|':
      return part == Part::userinfo;
    default:
      return false;
  }
}

// Works byte by byte, so a character beyond ASCII becomes one escape per UTF-8 byte: "é" gives
// "%C3%A9".
std::string encode(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// One part of an IPv4 address as browsers read it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, which refuses hosts such as "1..2". A bare "0x" does pass: its
  // prefix is removed, the loop has nothing to read and the value is 0.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (is_digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Refuses digits outside the radix: "09" is octal by its leading zero, so 9 fails.
    if (d >= radix) return std::nullopt;
    // Anything beyond 2^32 fails below; stop growing so the count cannot wrap.
    if (v < (std::uint64_t{1} << 40)) v = v * radix + d;
  }
  return v;
}

// Gives at least one part, even for empty text, so callers may use back() without a check. The
// parts are views into the argument.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // This limit also keeps the shift counts below in range, as both are computed from the number of
  // parts.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier ones leave. For "127.1" there are two parts, so
  // the last must be below 2^24; the sum is 1 + (127 << 24), which prints as 127.0.0.1.
  if (nums.back() >= (std::uint64_t{1} << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return boost::urls::ipv4_address(static_cast<std::uint32_t>(v)).to_string();
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  auto r = boost::urls::parse_ipv6_address(inside);
  if (!r) return std::nullopt;
  return "[" + r->to_string() + "]";
}

const UIDNA* uts46() {
  // Opened once, on first use, and kept for the life of the process. A failed open is kept as null
  // too, and domain_to_ascii then refuses each name that needs it.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    auto* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                  UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                              &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

// Browsers do not enforce DNS lengths or the hyphen rules on names.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && lower_ascii(label.substr(0, 4)) == "xn--") punycode = true;
  // Plain ASCII names need no more than lower-casing. A name with an "xn--" label goes on to ICU
  // although it is ASCII, so that its encoded label is checked.
  if (ascii && !punycode) return lower_ascii(domain);

  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second round has room; the loop ends
      // there in any case.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a "%" still present here came from an escaped one, such as
// "%25".
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// The order matters. Escapes are decoded first, so that "%2F" is caught as a forbidden "/"
// afterwards; the IPv4 test comes after the IDNA mapping, so that digits which only become ASCII
// there are still read as an address.
std::optional<std::string> parse_special_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    // A lone "[" fails here as well, which keeps the size - 2 below from wrapping.
    if (raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return std::nullopt;
  std::string decoded = pct->decode();
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Unlike a special host, this one may be empty, keeps its case and is not percent-decoded.
std::optional<std::string> parse_opaque_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  for (char c : raw)
    if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
  return encode(raw, Part::opaque_host);
}

bool is_dot(std::string_view seg) { return seg == "." || lower_ascii(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  auto l = lower_ascii(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments of a path that starts with "/".
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Skips the leading "/", which the caller guarantees. "/a/b/../c" collects a and b, drops b,
  // adds c and gives "/a/c".
  std::size_t i = 1;
  for (;;) {
    auto slash = path.find('/', i);
    auto seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    bool last = slash == std::string_view::npos;
    if (is_dot_dot(seg)) {
      // A ".." at the root has nothing to drop and is ignored, so a path cannot climb above "/".
      if (!out.empty()) out.pop_back();
      // A final dot segment leaves an empty one behind, which keeps the closing slash: "/a/b/.."
      // becomes "/a/".
      if (last) out.emplace_back();
    } else if (is_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    i = slash + 1;
  }
  std::string s;
  for (auto seg : out) {
    s += '/';
    s += seg;
  }
  return s.empty() ? "/" : s;
}

}  // namespace

bool WebUrl::special() const { return special_info(scheme) != nullptr; }

std::string WebUrl::href() const {
  std::string s = scheme + ":";
  if (has_host) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host;
    if (port) s += ":" + std::to_string(*port);
  }
  s += path;
  // An empty but present query is still written, so "?" at the end survives; the same goes for the
  // fragment.
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  // Browsers drop leading and trailing controls and blanks, and every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') return std::nullopt;

  WebUrl url;
  url.scheme = lower_ascii(s.substr(0, colon));
  const SchemeInfo* info = special_info(url.scheme);
  std::string_view rest = s.substr(colon + 1);

  // Declared outside the branch because rest may view it until the end of the function.
  std::string rest_owned;
  if (info != nullptr) {
    // Special addresses treat "\" as "/" and take any run of slashes before the host.
    rest_owned.assign(rest);
    // Backslashes after the first "?" or "#" are data and stay as they are.
    auto path_end = std::min(rest_owned.find_first_of("?#"), rest_owned.size());
    for (std::size_t i = 0; i < path_end; ++i)
      if (rest_owned[i] == '\\') rest_owned[i] = '/';
    rest = rest_owned;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    url.has_host = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    url.has_host = true;
  }

  if (url.has_host) {
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    std::string_view hostport = authority;
    // The last "@" separates the host, so "a@b@c" has the userinfo "a%40b" and the host "c".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = encode(authority.substr(0, at), Part::userinfo);
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return std::nullopt;
    }
    std::string_view host = hostport;
    std::string_view port;
    std::size_t port_colon = std::string_view::npos;
    // The colons inside an IPv6 literal are not port separators, so the search starts after the
    // bracket.
    if (!hostport.empty() && hostport.front() == '[') {
      auto close = hostport.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < hostport.size()) {
        if (hostport[close + 1] != ':') return std::nullopt;
        port_colon = close + 1;
      }
    } else {
      port_colon = hostport.find(':');
    }
    if (port_colon != std::string_view::npos) {
      if (port_colon == 0) return std::nullopt;  // a port needs a host, whatever the scheme
      host = hostport.substr(0, port_colon);
      port = hostport.substr(port_colon + 1);
    }

    if (info != nullptr) {
      auto h = parse_special_host(host);
      if (!h) return std::nullopt;
      url.host = std::move(*h);
    } else {
      auto h = parse_opaque_host(host);
      if (!h) return std::nullopt;
      url.host = std::move(*h);
    }

    // A colon with nothing after it counts as no port.
    if (!port.empty()) {
      std::uint32_t n = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n cannot overflow however long the port is.
        if (n > 65535) return std::nullopt;
      }
      if (info == nullptr || n != info->default_port) url.port = static_cast<std::uint16_t>(n);
    }
  }

  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Part::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), info ? Part::special_query : Part::query);
    rest = rest.substr(0, q);
  }
  url.path = encode(rest, Part::path);
  // Only special addresses get a path of at least "/" and resolved dot segments. Encoding leaves
  // "%2e" alone, so the escaped dots are still recognised here.
  if (info != nullptr) url.path = normalize_path(url.path.empty() ? "/" : url.path);
  return url;
}

}  // namespace util
