#pragma once

#include "model/config.hpp"

#include <string>
#include <vector>

namespace gateway::route {

// A provider's API keys as the routing tables number them: each trimmed of white space, empty
// ones dropped, in configured order. A key's position here is its key index.
std::vector<std::string> usable_keys(const model::Provider& provider);

}  // namespace gateway::route
