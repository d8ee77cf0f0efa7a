#pragma once

// What the update check makes of the release feed: the newer release, if there is one, with its
// notes cut for display and a download address that can only point at the product's own folder on
// the download server (anything else falls back to the product site's download page).
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update {

// The version this build is, for comparison with the feed's.
inline constexpr std::string_view kCurrentVersion = "0.1.0";

struct Release {
  std::string version;  // the feed's, trimmed
  std::string notes;    // at most 600 characters and "…"
  std::string url;      // a package on the download server, or the site's download page

  friend bool operator==(const Release&, const Release&) = default;
};

// Where releases come from: the product site (feed and download page) and the download server.
struct Sites {
  std::string site_base;
  std::string download_base;
};

// The release the feed text announces when it is newer than `current`; none when it is not, or
// when the text is not a feed.
std::optional<Release> parse(std::string_view text, std::string_view current, const Sites& sites);

enum class Order : std::uint8_t { less, equal, greater, none };

// Dotted numbers after an optional "v": a part that starts with other characters ends the list,
// trailing characters after a part's digits end it after that part, missing parts count as 0. A
// number beyond 64 bits makes the text unreadable, and two texts one of which is unreadable have
// no order.
Order compare(std::string_view a, std::string_view b);

}  // namespace update
