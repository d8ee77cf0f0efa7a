#include "pages/figures_text.hpp"

#include "util/money.hpp"

#include <cmath>

namespace zirozuru::pages {

std::string success_rate(std::uint64_t requests, std::uint64_t errors) {
  if (requests == 0) return "100%";
  const std::uint64_t ok = errors >= requests ? 0 : requests - errors;
  auto rounded = static_cast<std::uint64_t>(
      std::round(static_cast<double>(ok) * 100.0 / static_cast<double>(requests)));
  // 99.95% is not all: a failure must not disappear in the rounding.
  if (rounded >= 100 && ok < requests) rounded = 99;
  return std::to_string(rounded) + "%";
}

std::string money_plus(std::uint64_t micro, std::uint64_t unpriced) {
  std::string out = util::money(micro);
  if (unpriced > 0) out += "+";
  return out;
}

}  // namespace zirozuru::pages
