#pragma once

// One header field as views of text kept elsewhere: the entries of the gateway's header lists,
// and the fields a caller lends an upstream request instead of copying them.

#include <string_view>

namespace common {

struct Field {
  std::string_view name;
  std::string_view value;
};

}  // namespace common
