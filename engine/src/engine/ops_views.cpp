// The facade's small reads for the pages: the catalog's state, and the plain functions over the
// records the pages hold.

#include "agents/snippets.hpp"
#include "catalog/catalog.hpp"
#include "catalog/overlay.hpp"
#include "engine/inner.hpp"
#include "gateway/route/keys.hpp"
#include "gateway/route/table.hpp"
#include "mask/mask.hpp"

namespace engine {

// Forced, so usage counts as due even below usage::kSaveAfterChanges pending changes. The write
// runs on the calling thread, which first waits for a save already under way.
void Engine::save_now() const { inner_->save(true); }

// The overlay is read once, so its count and its update time come from the same reading.
CatalogInfo Engine::catalog_info() const {
  const catalog::OverlayInfo overlay = catalog::overlay_info();
  return CatalogInfo{catalog::builtin_table().size(), overlay.count, overlay.updated_at};
}

std::vector<agents::Snippet> Engine::snippets(std::uint16_t port, std::string_view key,
                                              const std::vector<std::string>& models) {
  return agents::snippets(port, key, models);
}

// Builds a throwaway table the way push_config does, so a page can list the names for providers
// and routes that are not committed yet. The running gateway's table is untouched.
std::vector<std::string> Engine::route_model_names(const std::vector<model::Provider>& providers,
                                                   const std::vector<model::Route>& routes,
                                                   std::string_view fallback) {
  return gateway::route::RouteTable::build(providers, routes, fallback).model_names();
}

std::size_t Engine::usable_key_count(const model::Provider& provider) {
  return gateway::route::usable_keys(provider).size();
}

common::Status Engine::check_mask_pattern(std::string_view pattern) {
  return mask::validate_pattern(pattern);
}

}  // namespace engine
