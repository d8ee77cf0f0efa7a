#pragma once

// Merging an export document into a configuration: the whole import as one pure step, so the
// engine can run it on a working copy and keep everything or nothing.

#include "common/result.hpp"
#include "engine/config/export.hpp"
#include "model/config.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace engine::config {

struct ImportSummary {
  std::uint32_t providers_added = 0;
  std::uint32_t providers_updated = 0;  // stored providers replaced (same id)
  std::uint32_t routes_added = 0;
  std::uint32_t routes_updated = 0;  // stored routes replaced (same id, or same name)
  std::uint32_t routes_skipped = 0;  // no target named a provider of the merged configuration
  bool policies_replaced = false;
  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

// Where a saved record went.
struct Placed {
  std::string id;
  bool replaced = false;  // a stored record with the same id was replaced in place
};

// Replaces the record whose id equals the given non-empty id, in place; otherwise appends it, under
// its own id when it has one, else a new one, unless the list is full ("服务商最多 100 个",
// "路由最多 150 条"). The record is taken as it is: clean it first.
common::Result<Placed> place_provider(std::vector<model::Provider>& list, model::Provider provider);
common::Result<Placed> place_route(std::vector<model::Route>& list, model::Route route);

// Merges providers, routes and policies of `doc` into `config`, each record cleaned on the way.
// Settings and access keys are never touched. On a refusal `config` is left half-merged: callers
// merge into a copy and keep it only on success.
common::Result<ImportSummary> merge_import(model::Config& config, Export doc);

}  // namespace engine::config
