#pragma once

// The usage counters of an access code as the cloud service tallies them.

#include <cstdint>

namespace share::ledger {

struct Tally {
  std::uint64_t requests = 0;
  std::uint64_t input = 0;    // tokens
  std::uint64_t output = 0;   // tokens
  std::uint64_t charged = 0;  // tokens converted by the billing ratio: the unit of a quota

  friend bool operator==(const Tally&, const Tally&) = default;
};

}  // namespace share::ledger
