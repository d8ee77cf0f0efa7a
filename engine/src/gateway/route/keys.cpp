#include "gateway/route/keys.hpp"

#include "util/text.hpp"

namespace gateway::route {

std::vector<std::string> usable_keys(const model::Provider& provider) {
  std::vector<std::string> out;
  for (const auto& key : provider.api_keys) {
    auto trimmed = util::trim(key);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace gateway::route
