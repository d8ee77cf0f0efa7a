#pragma once

// Effective prices and token limits of a provider's models. The user's own price on a model entry
// wins; otherwise the catalog's list price is scaled by the provider's price multiplier.

#include "model/config.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace model {

// The effective price of a model for a provider with these model entries and multiplier. Pure
// function of its arguments and the catalog.
std::optional<Price> effective_price(const std::vector<ModelCfg>& models, std::string_view model,
                                     double ratio);

struct Limits {
  std::uint32_t context = 0;     // 0: none known
  std::uint32_t max_output = 0;  // 0: none known
  friend bool operator==(const Limits&, const Limits&) = default;
};

// The effective token limits: the entry's own where non-zero, else the catalog's.
Limits effective_limits(const std::vector<ModelCfg>& models, std::string_view model);

}  // namespace model

namespace usage {

// One provider as the pricing sees it.
struct Priced {
  std::vector<model::ModelCfg> models;
  double ratio = 1.0;  // the provider's multiplier when finite and not negative, else 1.0
};

// A snapshot of every provider's model entries and multiplier, with a cache of resolved prices
// (absences cached too). The providers never change; prices change only through a new snapshot.
//
// Thread safety: `price` may be called from any thread at once. The cache's mutex is held only to
// probe and to insert, never during the catalog lookup.
class Pricing {
 public:
  Pricing();
  Pricing(Pricing&&) noexcept;
  Pricing& operator=(Pricing&&) noexcept;
  ~Pricing();

  static Pricing of(const std::vector<model::Provider>& providers);

  std::optional<model::Price> price(std::string_view provider_id, std::string_view model) const;

  const std::unordered_map<std::string, Priced>& providers() const { return providers_; }

 private:
  struct Cache;
  std::unordered_map<std::string, Priced> providers_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace usage
