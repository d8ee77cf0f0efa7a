/*
 * Decides whether a feed announces something newer and which address to offer for it. parse reads
 * the feed, compares versions as lists of numbers, then lets the first "dmg" package replace the
 * default download page if its address passes the folder check. Nothing is kept between calls.
 */
#include "update/release.hpp"

#include "common/utf8.hpp"
#include "update/feed.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace update {

namespace {

// "v1.2-rc.3" gives {1, 2}: the part "2-rc" has characters after its digits, so the list ends
// there. Text without leading digits gives an empty list, not nullopt.
std::optional<std::vector<std::uint64_t>> numbers_of(std::string_view text) {
  std::string_view s = common::utf8::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    if (digits == 0) break;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + digits, n);
    (void)end;
    // At least one digit was found, so the only possible failure is a number too large for 64
    // bits.
    if (ec != std::errc()) return std::nullopt;
    out.push_back(n);
    if (digits < part.size() || dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool segment_ok(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  return std::all_of(seg.begin(), seg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Only a package inside the product's folder of the download server is offered directly: the feed
// is fetched without signature, so its addresses must not lead anywhere else.
bool package_url_ok(std::string_view url, std::string_view download_base) {
  // The slash after download_base keeps a longer host name that merely begins with it from
  // matching.
  const std::string prefix = std::string(download_base) + "/zirozuru/";
  if (!url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    // An empty segment is refused, so a doubled or trailing slash fails, as do "%", "?" and "#".
    if (!segment_ok(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

Order compare(std::string_view a, std::string_view b) {
  auto x = numbers_of(a);
  auto y = numbers_of(b);
  if (!x || !y) return Order::none;
  const std::size_t n = std::max(x->size(), y->size());
  // Padding makes "1.2" equal to "1.2.0"; unpadded, the shorter list would sort first. Comparison
  // is by number, so 0.10.0 is above 0.9.5.
  x->resize(n, 0);
  y->resize(n, 0);
  if (*x < *y) return Order::less;
  if (*x > *y) return Order::greater;
  return Order::equal;
}

std::optional<Release> parse(std::string_view text, std::string_view current, const Sites& sites) {
  auto feed = Feed::from_json(text);
  if (!feed) return std::nullopt;
  const std::string version(common::utf8::trim(feed->version));
  if (compare(version, current) != Order::greater) return std::nullopt;

  std::string url = sites.site_base + "/download";
  for (const auto& p : feed->packages) {
    if (common::utf8::trim(p.format) != "dmg") continue;
    const std::string_view candidate = common::utf8::trim(p.url);
    if (package_url_ok(candidate, sites.download_base)) url = std::string(candidate);
    // The first "dmg" package settles it: if its address is refused, later ones are not tried.
    break;
  }
  return Release{version, common::utf8::truncate_chars(feed->notes, 600), std::move(url)};
}

}  // namespace update
