#pragma once

// What the overview and the usage tab both show of the usage figures.
//
// Thread safety: any thread.

#include <cstdint>
#include <string>

namespace zirozuru::pages {

// A badge's text and tone (0 green, 1 amber, 2 red, 3 accent, 4 muted).
struct Badge {
  std::string text;
  std::uint8_t tone = 4;
  friend bool operator==(const Badge&, const Badge&) = default;
};

// "{n}%": the share of requests that did not fail, rounded half away from zero and capped at 100;
// 100 without requests, and "99%" while any request failed even when it rounds to 100.
std::string success_rate(std::uint64_t requests, std::uint64_t errors);

// The money text of an estimate, with "+" when some successful requests had no price.
std::string money_plus(std::uint64_t micro, std::uint64_t unpriced);

}  // namespace zirozuru::pages
