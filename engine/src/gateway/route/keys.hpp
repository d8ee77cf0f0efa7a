#pragma once

#include "model/config.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::route {

// A provider's API keys as the routing tables number them: each trimmed of white space, empty
// ones dropped, in configured order. A key's position here is its key index.
std::vector<std::string> usable_keys(const model::Provider& provider);

// How many keys usable_keys gives, and the one at `index` among them (empty past the last),
// without copying them.
std::size_t usable_key_count(const model::Provider& provider);
std::string_view usable_key(const model::Provider& provider, std::size_t index);

}  // namespace gateway::route
