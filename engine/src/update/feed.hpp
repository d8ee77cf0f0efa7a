#pragma once

// The update feed: the reply of the update check, naming the newest release and its packages. It
// is only read, never written.

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace update {

struct Package {
  std::string format;  // "dmg" is the one the update check takes
  std::string url;

  friend bool operator==(const Package&, const Package&) = default;
};

struct Feed {
  std::string version;
  std::string notes;
  std::vector<Package> packages;

  // The reply text; only white space may follow the feed.
  static common::Result<Feed> from_json(std::string_view text);

  friend bool operator==(const Feed&, const Feed&) = default;
};

}  // namespace update
