/*
 * Yields a provider's trimmed, non-blank API keys as copies, as a count, or singly by index.
 */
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

std::size_t usable_key_count(const model::Provider& provider) {
  std::size_t n = 0;
  for (const auto& key : provider.api_keys)
    if (!util::trim(key).empty()) ++n;
  return n;
}

// The index counts non-blank keys only: of " ", "a", "b", index 1 gives "b". The view points into
// the provider, which must outlive it.
std::string_view usable_key(const model::Provider& provider, std::size_t index) {
  for (const auto& key : provider.api_keys) {
    const std::string_view trimmed = util::trim(key);
    if (trimmed.empty()) continue;
    if (index == 0) return trimmed;
    --index;
  }
  return {};
}

}  // namespace gateway::route
