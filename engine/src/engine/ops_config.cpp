// Route, provider and settings-side configuration edits, the export and the import.

#include "engine/config/import.hpp"
#include "engine/config/validate.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace engine {

namespace {

// The limit covers the whole name of a duplicated provider, suffix included, because the suffix is
// appended before the name is cleaned.
constexpr std::size_t kCopyNameChars = 40;

using Change = std::optional<std::string>;

// The pages move entries one place at a time; entries between the two never move.
template <class Record>
void swap_step(std::vector<Record>& list, std::string_view id, std::int32_t step) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == id; });
  if (it == list.end() || step == 0) return;
  // Signed 64-bit arithmetic lets a move above the top show as a negative index instead of
  // wrapping. In a list of 3, index 0 with step -1 gives -1 and index 2 with step 1 gives 3; both
  // leave the list untouched.
  const auto i = static_cast<std::int64_t>(it - list.begin());
  const std::int64_t j = i + step;
  if (j < 0 || j >= static_cast<std::int64_t>(list.size())) return;
  std::swap(list[static_cast<std::size_t>(i)], list[static_cast<std::size_t>(j)]);
}

// Walks the whole list without reporting a miss, so an unknown id changes nothing.
template <class Record>
void set_enabled(std::vector<Record>& list, std::string_view id, bool enabled) {
  for (auto& r : list)
    if (r.id == id) r.enabled = enabled;
}

}  // namespace

// A provider's own proxy wins unless it is blank after trimming, and then no lock is taken.
// Otherwise the shared setting is copied under state_mu, which this method locks itself.
std::string Inner::proxy_of(const model::Provider& provider) const {
  if (auto own = util::trim(provider.proxy); !own.empty()) return std::string(own);
  std::lock_guard lock(state_mu);
  return state.config.settings.upstream_proxy;
}

// Cleaning and placing both happen inside the commit, so they judge the route against the same
// list it goes into. The edit answers with a message to refuse or with none to accept, as every
// edit here does. It moves the route out, so it can run only once.
common::Result<std::string> Engine::save_route(model::Route route) const {
  std::string id;
  auto refused = inner_->commit([&](model::Config& c) -> Change {
    auto cleaned = config::clean_route(std::move(route), c.routes);
    if (!cleaned) return cleaned.message();
    auto placed = config::place_route(c.routes, std::move(cleaned).value());
    if (!placed) return placed.message();
    // The id comes from the placement's result, since the incoming route has already been moved
    // away.
    id = std::move(placed->id);
    return std::nullopt;
  });
  if (refused) return common::err(std::move(*refused));
  return id;
}

// An unknown id erases nothing but still counts as an accepted edit.
void Engine::delete_route(std::string_view id) const {
  inner_->commit([&](model::Config& c) -> Change {
    std::erase_if(c.routes, [&](const model::Route& r) { return r.id == id; });
    return std::nullopt;
  });
}

void Engine::move_route(std::string_view id, std::int32_t step) const {
  inner_->commit([&](model::Config& c) -> Change {
    swap_step(c.routes, id, step);
    return std::nullopt;
  });
}

void Engine::set_route_enabled(std::string_view id, bool enabled) const {
  inner_->commit([&](model::Config& c) -> Change {
    set_enabled(c.routes, id, enabled);
    return std::nullopt;
  });
}

common::Result<std::string> Engine::save_provider(model::Provider provider) const {
  // The cleaner checks addresses and patterns; that work stays outside the engine's lock.
  auto cleaned = config::clean_provider(std::move(provider));
  // A provider that fails cleaning is turned down before the commit starts. Placement has to wait
  // for the commit, because it works on the current list.
  if (!cleaned) return cleaned.error();
  std::string id;
  auto refused = inner_->commit([&](model::Config& c) -> Change {
    auto placed = config::place_provider(c.providers, std::move(cleaned).value());
    if (!placed) return placed.message();
    id = std::move(placed->id);
    return std::nullopt;
  });
  if (refused) return common::err(std::move(*refused));
  return id;
}

// The provider and the route targets naming it go in one commit, so no route keeps a target with
// the deleted id.
void Engine::delete_provider(std::string_view id) const {
  inner_->commit([&](model::Config& c) -> Change {
    std::erase_if(c.providers, [&](const model::Provider& p) { return p.id == id; });
    // A route left without targets stays: the user may point it elsewhere.
    for (auto& r : c.routes)
      std::erase_if(r.targets, [&](const model::RouteTarget& t) { return t.provider_id == id; });
    return std::nullopt;
  });
}

void Engine::move_provider(std::string_view id, std::int32_t step) const {
  inner_->commit([&](model::Config& c) -> Change {
    swap_step(c.providers, id, step);
    return std::nullopt;
  });
}

void Engine::set_provider_enabled(std::string_view id, bool enabled) const {
  inner_->commit([&](model::Config& c) -> Change {
    set_enabled(c.providers, id, enabled);
    return std::nullopt;
  });
}

common::Result<std::string> Engine::duplicate_provider(std::string_view id) const {
  std::string copy_id;
  auto refused = inner_->commit([&](model::Config& c) -> Change {
    // Tested before the lookup, so at the limit even an unknown id gets the limit message.
    if (c.providers.size() >= model::kMaxProviders)
      return fmt::format("服务商最多 {} 个", model::kMaxProviders);
    auto it = std::find_if(c.providers.begin(), c.providers.end(),
                           [&](const model::Provider& p) { return p.id == id; });
    if (it == c.providers.end()) return std::string("这个服务商已经不存在了");
    // Everything not overwritten below is carried over, including the API keys and the enabled
    // switch. Routes are not touched, so no target points at the copy yet.
    model::Provider copy = *it;
    copy.id = util::new_id();
    copy.name = util::clean_text(fmt::format("{} 副本", it->name), kCopyNameChars);
    copy_id = copy.id;
    // The copy lands right behind its original: duplicating A in A, B gives A, copy, B. The
    // insertion may invalidate the iterator, so its last use is here.
    c.providers.insert(it + 1, std::move(copy));
    return std::nullopt;
  });
  if (refused) return common::err(std::move(*refused));
  return copy_id;
}

// Works on a snapshot of the configuration. Only providers, routes and policies are handed to the
// document; access keys and settings are left out.
std::string Engine::export_config() const {
  const model::Config c = config();
  config::Export doc;
  doc.format = std::string(config::kExportFormat);
  doc.version = 1;
  // Milliseconds become whole seconds, so 1999 gives 1, and a clock before the epoch counts as 0.
  doc.exported_at = std::max<std::int64_t>(inner_->now_ms(), 0) / 1000;
  doc.providers = c.providers;
  doc.routes = c.routes;
  doc.policies = c.policies;
  return doc.serialize();
}

common::Result<config::ImportSummary> Engine::import_config(std::string_view text) const {
  auto doc = config::parse_import(text);
  if (!doc) return doc.error();
  config::ImportSummary summary;
  auto refused = inner_->commit([&](model::Config& c) -> Change {
    // Merged on a copy: a refusal halfway leaves the stored configuration as it was.
    model::Config working = c;
    auto merged = config::merge_import(working, std::move(doc).value());
    if (!merged) return merged.message();
    summary = *merged;
    // Reached only after the whole merge succeeded, so the summary and the new configuration
    // belong together.
    c = std::move(working);
    return std::nullopt;
  });
  if (refused) return common::err(std::move(*refused));
  return summary;
}

}  // namespace engine
