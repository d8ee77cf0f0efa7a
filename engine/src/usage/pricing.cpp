/*
 * Resolves what a model costs and how many tokens it may take, first from the user's model entries
 * and then from the catalog. The free functions in model do the resolving and keep no state.
 * Pricing::of copies the providers into a snapshot, and price looks there for the entries and
 * ratio to pass on, remembering each answer under its provider and model pair.
 */
#include "usage/pricing.hpp"

#include "catalog/catalog.hpp"
#include "util/text.hpp"

#include <cmath>
#include <mutex>

namespace model {

namespace {

// Only the first entry with a matching id counts, even when it turns out unusable.
const ModelCfg* match(const std::vector<ModelCfg>& models, std::string_view model) {
  for (const auto& m : models)
    if (util::ascii_iequals(m.id, model)) return &m;
  // Ids are compared without regard to ASCII case.
  return nullptr;
}

bool usable(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

// The user's own price is returned as it stands, without the ratio. One unusable component rejects
// all four, and the catalog price is used instead. With a list input price of 3.0 and a ratio of
// 0.5, the result is 1.5.
std::optional<Price> effective_price(const std::vector<ModelCfg>& models, std::string_view model,
                                     double ratio) {
  if (const ModelCfg* m = match(models, model); m && m->price) {
    const Price& p = *m->price;
    if (usable(p.input) && usable(p.output) && usable(p.cache_read) && usable(p.cache_write))
      return p;
  }
  auto e = catalog::lookup(model);
  if (!e || !e->priced) return std::nullopt;
  Price p;
  p.input = e->input * ratio;
  p.output = e->output * ratio;
  // A catalog entry without a cache price bills those tokens at the input price.
  p.cache_read = e->cache_read.value_or(e->input) * ratio;
  p.cache_write = e->cache_write.value_or(e->input) * ratio;
  return p;
}

Limits effective_limits(const std::vector<ModelCfg>& models, std::string_view model) {
  const ModelCfg* m = match(models, model);
  if (m && m->context != 0 && m->max_output != 0) return {m->context, m->max_output};
  // Each limit is filled separately: an entry with context 8000 and max_output 0 keeps its 8000
  // and takes only max_output from the catalog.
  Limits own = m ? Limits{m->context, m->max_output} : Limits{};
  auto e = catalog::lookup(model);
  if (!e) return own;
  if (own.context == 0) own.context = e->context;
  if (own.max_output == 0) own.max_output = e->max_output;
  return own;
}

}  // namespace model

namespace usage {

struct Pricing::Cache {
  // A member, not a file-local type: the cache has linkage, and a member of a file-local type
  // would tie it to this file.
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept {
      std::size_t h = std::hash<std::string>{}(k.first);
      // Mixing in shifted copies of the first hash makes the order of the pair matter; a plain XOR
      // would give (a, b) and (b, a) the same hash.
      return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  std::mutex mutex;
  std::unordered_map<std::pair<std::string, std::string>, std::optional<model::Price>, PairHash>
      prices;
};

Pricing::Pricing() : cache_(std::make_unique<Cache>()) {}
// Moving leaves the source with a null cache_, so price must not be called on it until it is
// assigned again.
Pricing::Pricing(Pricing&&) noexcept = default;
Pricing& Pricing::operator=(Pricing&&) noexcept = default;
// Defined here because destroying the unique_ptr needs the complete Cache type.
Pricing::~Pricing() = default;

Pricing Pricing::of(const std::vector<model::Provider>& providers) {
  Pricing p;
  p.providers_.reserve(providers.size());
  for (const auto& prov : providers) {
    const double r = prov.price_ratio;
    // A repeated provider id keeps the last entry. A ratio of 0 is accepted and makes catalog
    // prices zero, while NaN or a negative one becomes 1.0.
    p.providers_.insert_or_assign(prov.id,
                                  Priced{prov.models, std::isfinite(r) && r >= 0.0 ? r : 1.0});
  }
  return p;
}

std::optional<model::Price> Pricing::price(std::string_view provider_id,
                                           std::string_view model) const {
  std::pair<std::string, std::string> key{std::string(provider_id), std::string(model)};
  {
    std::lock_guard lock(cache_->mutex);
    // A hit may hold nullopt, which is a remembered "no price" and not a miss.
    if (auto it = cache_->prices.find(key); it != cache_->prices.end()) return it->second;
  }
  static const std::vector<model::ModelCfg> kNoModels;
  auto it = providers_.find(key.first);
  // A provider outside the snapshot, such as one whose usage outlived its configuration, gets the
  // unscaled catalog price.
  auto value = it == providers_.end()
                   ? model::effective_price(kNoModels, model, 1.0)
                   : model::effective_price(it->second.models, model, it->second.ratio);
  // Two threads that miss together both resolve the price, and the later insert replaces the
  // earlier one.
  std::lock_guard lock(cache_->mutex);
  cache_->prices.insert_or_assign(std::move(key), value);
  return value;
}

}  // namespace usage
