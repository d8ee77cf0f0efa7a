/*
 * Merges a parsed export into a configuration in a fixed order: providers, then routes, then
 * policies, because a route keeps only the targets whose provider is already in the merged list.
 * Every record goes through its cleaner and then, for providers and routes, through one shared
 * placing step that overwrites the record with the same id or appends. The first refusal returns
 * at once, and whatever was merged before it stays in the caller's config.
 */
#include "engine/config/import.hpp"

#include "engine/config/validate.hpp"
#include "gateway/route/table.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace engine::config {

namespace {

template <class Record>
common::Result<Placed> place(std::vector<Record>& list, Record record, std::size_t max,
                             std::string_view full) {
  // A record without an id skips the search and can only be appended.
  if (!record.id.empty()) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; });
    if (it != list.end()) {
      // The id is copied out first, because the next line moves the record away.
      Placed placed{record.id, true};
      *it = std::move(record);
      return placed;
    }
  }
  // The limit holds for appends only: with the list at max, a record that replaces another still
  // goes in.
  if (list.size() >= max) return common::err(fmt::format(fmt::runtime(full), max));
  if (record.id.empty()) record.id = util::new_id();
  Placed placed{record.id, false};
  list.push_back(std::move(record));
  return placed;
}

bool has_provider(const model::Config& c, std::string_view id) {
  return std::any_of(c.providers.begin(), c.providers.end(),
                     [&](const model::Provider& p) { return p.id == id; });
}

}  // namespace

common::Result<Placed> place_provider(std::vector<model::Provider>& list,
                                      model::Provider provider) {
  return place(list, std::move(provider), model::kMaxProviders, "服务商最多 {} 个");
}

common::Result<Placed> place_route(std::vector<model::Route>& list, model::Route route) {
  return place(list, std::move(route), model::kMaxRoutes, "路由最多 {} 条");
}

common::Result<ImportSummary> merge_import(model::Config& config, Export doc) {
  ImportSummary sum;
  for (auto& provider : doc.providers) {
    auto cleaned = clean_provider(std::move(provider));
    if (!cleaned) return cleaned.error();
    auto placed = place_provider(config.providers, std::move(cleaned).value());
    if (!placed) return placed.error();
    // A document that repeats an id counts both ways: the first copy may be added, the second then
    // replaces it and counts as updated.
    ++(placed->replaced ? sum.providers_updated : sum.providers_added);
  }

  for (auto& route : doc.routes) {
    // Targets are matched against the merged providers, so a document's own providers count.
    std::erase_if(route.targets, [&](const model::RouteTarget& t) {
      return !has_provider(config, t.provider_id);
    });
    // clean_route refuses a route without targets, which would end the whole import, so such a
    // route is skipped before it gets there.
    if (route.targets.empty()) {
      ++sum.routes_skipped;
      continue;
    }
    // The same name means the same route on both installations, whatever id each gave it.
    // Compared as the gateway and the route cleaner compare names, so that a name the cleaner
    // would refuse as taken finds the route that took it.
    const std::string name = gateway::route::lower_name(util::trim(route.name));
    for (const auto& stored : config.routes) {
      if (gateway::route::lower_name(util::trim(stored.name)) == name) {
        // clean_route exempts the stored route with the same id from its name check, so taking
        // over the id turns a clash into a replacement.
        route.id = stored.id;
        break;
      }
    }
    auto cleaned = clean_route(std::move(route), config.routes);
    if (!cleaned) return cleaned.error();
    auto placed = place_route(config.routes, std::move(cleaned).value());
    if (!placed) return placed.error();
    ++(placed->replaced ? sum.routes_updated : sum.routes_added);
  }

  if (doc.policies) {
    // Policies are replaced as a whole, not combined field by field.
    auto cleaned = clean_policies(std::move(*doc.policies));
    if (!cleaned) return cleaned.error();
    config.policies = std::move(cleaned).value();
    sum.policies_replaced = true;
  }
  return sum;
}

}  // namespace engine::config
