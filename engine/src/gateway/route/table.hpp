#pragma once

// The route table: which upstream targets may serve a model name. Built from the configuration
// whenever it changes and immutable afterwards, so any task reads it without a lock; the gateway
// swaps in a new table as a whole.

#include "model/config.hpp"
#include "model/enums.hpp"
#include "usage/pricing.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gateway::route {

// A provider as it was when the table was built; every target of one provider shares it.
using ProviderRef = std::shared_ptr<const model::Provider>;

struct Target {
  std::string model;  // trimmed; empty: the requested model name goes upstream
  ProviderRef provider;
  std::uint32_t weight = 1;  // at least 1
};

// One usable configured route.
struct Explicit {
  std::string name;             // trimmed, as configured
  std::vector<Target> targets;  // never empty
  std::uint32_t sticky_minutes = 0;
  bool glob = false;  // the name holds "*"
  model::Strategy strategy = model::Strategy::priority;
};

struct Resolved {
  std::string name;  // of the matched route or model entry
  std::vector<Target> targets;
  std::uint32_t sticky_minutes = 0;
  model::Strategy strategy = model::Strategy::priority;
};

class RouteTable {
 public:
  // The empty table: resolves nothing.
  RouteTable() = default;

  static RouteTable build(const std::vector<model::Provider>& providers,
                          const std::vector<model::Route>& routes, std::string_view fallback);

  // Exact route, then the most specific wildcard route, then the providers' model lists; when
  // nothing serves the name, the fallback model once. The name is taken as sent (not trimmed).
  std::optional<Resolved> resolve(std::string_view model) const;

  // The smallest known context and output limits over the targets that serve the model; 0 where
  // no target knows one.
  model::Limits limits(std::string_view model) const;

  // Served names (routes without "*" and provider models), one per lower-cased name, sorted by it.
  std::vector<std::string> model_names() const;

  // model_names() followed by the wildcard routes' names in configured order.
  std::vector<std::string> describe() const;

  const std::vector<Explicit>& routes() const { return routes_; }
  const std::string& fallback() const { return fallback_; }

 private:
  struct Entry {
    std::string display;
    std::vector<Target> targets;
  };

  std::optional<Resolved> lookup(std::string_view name) const;

  std::vector<Explicit> routes_;
  std::vector<std::string> route_keys_;         // lower-cased names, parallel to routes_
  std::vector<std::size_t> route_specificity_;  // characters other than "*", parallel to routes_
  std::string fallback_;
  std::unordered_map<std::string, Entry> models_;  // by lower-cased model name
};

// Full Unicode lower-casing, as route and model names are compared.
std::string lower_name(std::string_view s);

}  // namespace gateway::route
