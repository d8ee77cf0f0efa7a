/*
 * Checks how a model's price and limits are resolved: the provider's own entry comes first, then
 * the shared catalog, and the provider's ratio scales catalog prices but not own ones. The first
 * tests call the model functions directly, one of them carrying the result on into a ledger's cost
 * sum; the later ones go through the Pricing snapshot, which holds the providers and remembers its
 * answers. Expected values lean on the catalog's gpt-4o price and on overlay entries. The overlay
 * is shared by the whole process, so a test that fills it has to empty it again.
 */
#include "usage/pricing.hpp"

#include "catalog/overlay.hpp"
#include "helpers.hpp"
#include "usage/ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using model::ModelCfg;
using model::Price;

// Puts models into the process-wide catalog overlay for one test.
class ScopedOverlay {
 public:
  explicit ScopedOverlay(catalog::Models models) {
    EXPECT_TRUE(catalog::save_overlay(dir_.path(), std::move(models), 1).ok());
  }
  // Saving an empty set keeps the entries from leaking into later tests. The destructor body runs
  // before dir_ is destroyed, so the folder is still there for this save.
  ~ScopedOverlay() { (void)catalog::save_overlay(dir_.path(), {}, 0); }

 private:
  usage_test::TempDir dir_;
};

// The defaults stand for "not set": no price, and 0 for a limit, both of which send the lookup on
// to the catalog.
ModelCfg entry(std::string id, std::optional<Price> price = std::nullopt, std::uint32_t context = 0,
               std::uint32_t max_output = 0) {
  ModelCfg m;
  m.id = std::move(id);
  m.price = price;
  m.context = context;
  m.max_output = max_output;
  return m;
}

model::Provider provider(std::string id, std::vector<ModelCfg> models, double ratio) {
  model::Provider p;
  p.id = std::move(id);
  p.models = std::move(models);
  p.price_ratio = ratio;
  return p;
}

// Doubled, this would be {2, 4, 1, 6}, so a result equal to it under a ratio of 2 shows that the
// own price was not scaled.
const Price kOwn{1, 2, 0.5, 3};
// The built-in gpt-4o: 2.5, 10, cache read 1.25, no cache write price.
const Price kGpt4oTimes2{5, 20, 2.5, 5};

TEST(EffectivePrice, OwnPriceWinsUnscaledAndMatchesAsciiCaseInsensitively) {
  EXPECT_EQ(model::effective_price({entry("GPT-4o", kOwn)}, "gpt-4o", 2.0), kOwn);
  EXPECT_EQ(model::effective_price({entry("gpt-4o", kOwn)}, "GPT-4O", 2.0), kOwn);
}

TEST(EffectivePrice, CatalogPriceScaledWithCacheFallbacks) {
  // With ratio 2 the input 2.5 becomes 5, the output 10 becomes 20 and the cache read 1.25 becomes
  // 2.5. The missing cache write price takes the input price, hence 5 again.
  EXPECT_EQ(model::effective_price({entry("gpt-4o")}, "gpt-4o", 2.0), kGpt4oTimes2);
  EXPECT_EQ(model::effective_price({}, "gpt-4o", 2.0), kGpt4oTimes2);
  // No normalisation in matching: the dated name misses the entry but finds the catalog.
  EXPECT_EQ(model::effective_price({entry("gpt-4o", kOwn)}, "gpt-4o-2024-08-06", 2.0),
            kGpt4oTimes2);
  // Only the first matching entry counts.
  EXPECT_EQ(model::effective_price({entry("gpt-4o"), entry("gpt-4o", kOwn)}, "gpt-4o", 2.0),
            kGpt4oTimes2);
}

TEST(EffectivePrice, UnusableOwnPriceFallsBackToCatalog) {
  const double inf = std::numeric_limits<double>::infinity();
  // One negative, NaN or infinite field is enough to discard the whole own price; the good fields
  // are not mixed with catalog ones.
  for (Price bad : {Price{1, 2, 0.5, -1}, Price{std::nan(""), 2, 0.5, 1}, Price{1, inf, 0.5, 1}}) {
    EXPECT_EQ(model::effective_price({entry("gpt-4o", bad)}, "gpt-4o", 2.0), kGpt4oTimes2);
    EXPECT_EQ(model::effective_price({entry("no-such-model", bad)}, "no-such-model", 2.0),
              std::nullopt);
  }
  EXPECT_EQ(model::effective_price({}, "no-such-model", 1.0), std::nullopt);
}

// A model whose price the catalog does not know is unpriced, never free: its requests count as
// unpriced and add nothing to a cost. A price of 0 is a price.
TEST(EffectivePrice, UnknownCatalogPriceIsNoPriceAndZeroIsFree) {
  EXPECT_FALSE(model::effective_price({}, "aion-3-0", 1.0).has_value());
  const Price own{1, 2, 0.5, 1};
  EXPECT_EQ(model::effective_price({entry("aion-3-0", own)}, "aion-3-0", 1.0), own);
  auto free = model::effective_price({}, "active-speaker-detection", 1.0);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(*free, (Price{0, 0, 0, 0}));

  usage::Ledger ledger;
  auto r = usage_test::rec(usage_test::ms_at(2025, 3, 15), "p", "aion-3-0");
  r.input = 1000;
  r.output = 1000;
  ledger.add(r);
  r.upstream_model = "active-speaker-detection";
  ledger.add(r);
  const auto pricing = usage::Pricing::of({});
  // Both requests are counted, but only the first is unpriced. The second has a price of 0, so it
  // adds nothing to the cost and is not reported as missing a price.
  const auto t =
      ledger.spent(model::Period::day, std::nullopt, pricing, usage_test::ms_at(2025, 3, 15));
  EXPECT_EQ(t.cost, 0u);
  EXPECT_EQ(t.unpriced, 1u);
  EXPECT_EQ(t.cell.requests, 2u);
}

// Each limit is chosen separately, with 0 meaning unset. An entry of 0 and 4096 takes its context
// of 200000 from the catalog but keeps 4096, although the catalog has 100000 there. Where neither
// side knows a limit, it stays 0.
TEST(EffectiveLimits, EntryThenCatalogPerLimit) {
  ScopedOverlay overlay(
      {{"limits-model", catalog::Entry{1, 1, std::nullopt, std::nullopt, 200000, 100000}}});
  using L = model::Limits;
  EXPECT_EQ(model::effective_limits({entry("limits-model", {}, 0, 4096)}, "limits-model"),
            (L{200000, 4096}));
  EXPECT_EQ(model::effective_limits({entry("limits-model", {}, 5, 6)}, "limits-model"), (L{5, 6}));
  EXPECT_EQ(model::effective_limits({}, "limits-model"), (L{200000, 100000}));
  EXPECT_EQ(model::effective_limits({entry("unknown-x", {}, 0, 0)}, "unknown-x"), (L{0, 0}));
  EXPECT_EQ(model::effective_limits({entry("unknown-x", {}, 7, 0)}, "unknown-x"), (L{7, 0}));
  EXPECT_EQ(model::effective_limits({}, "gpt-4o"), (L{128000, 16384}));
}

// A NaN, infinite or negative ratio is replaced by 1, so catalog prices come out unscaled. Zero is
// a valid ratio: it makes catalog models free and leaves the own price as it is.
TEST(Pricing, RatioMustBeFiniteAndNotNegative) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -1.0}) {
    auto p = usage::Pricing::of({provider("p", {entry("mine", kOwn)}, bad)});
    EXPECT_EQ(p.providers().at("p").ratio, 1.0);
    EXPECT_EQ(p.price("p", "gpt-4o"), (Price{2.5, 10, 1.25, 2.5}));
  }
  auto zero = usage::Pricing::of({provider("p", {entry("mine", kOwn)}, 0.0)});
  EXPECT_EQ(zero.price("p", "gpt-4o"), (Price{0, 0, 0, 0}));
  EXPECT_EQ(zero.price("p", "mine"), kOwn);
}

TEST(Pricing, LaterProviderWithSameIdWinsAndUnknownProviderUsesCatalog) {
  auto p =
      usage::Pricing::of({provider("p", {entry("gpt-4o", kOwn)}, 1.0), provider("p", {}, 2.0)});
  EXPECT_EQ(p.providers().size(), 1u);
  // The later provider replaces the earlier one whole, without merging models: the own gpt-4o
  // price is gone and the catalog price is scaled by the new ratio of 2. A provider that is not in
  // the snapshot gets the plain catalog price.
  EXPECT_EQ(p.price("p", "gpt-4o"), kGpt4oTimes2);
  EXPECT_EQ(p.price("gone", "gpt-4o"), (Price{2.5, 10, 1.25, 2.5}));
}

TEST(Pricing, CachesFoundAndMissingPricesForTheSnapshot) {
  auto before = usage::Pricing::of({});
  // These two queries must come before the overlay changes, so that the snapshot has already
  // answered one miss and one hit when the catalog differs.
  EXPECT_EQ(before.price("p", "cached-later"), std::nullopt);
  EXPECT_EQ(before.price("p", "gpt-4o"), (Price{2.5, 10, 1.25, 2.5}));
  {
    ScopedOverlay overlay({{"cached-later", catalog::Entry{1, 1, std::nullopt, std::nullopt, 0, 0}},
                           {"gpt-4o", catalog::Entry{9, 9, std::nullopt, std::nullopt, 0, 0}}});
    // The old snapshot keeps its answers; a new one sees the catalog change.
    EXPECT_EQ(before.price("p", "cached-later"), std::nullopt);
    EXPECT_EQ(before.price("p", "gpt-4o"), (Price{2.5, 10, 1.25, 2.5}));
    auto after = usage::Pricing::of({});
    // The overlay entries carry no cache prices, so cache read and cache write both take the input
    // price.
    EXPECT_EQ(after.price("p", "cached-later"), (Price{1, 1, 1, 1}));
    EXPECT_EQ(after.price("p", "gpt-4o"), (Price{9, 9, 9, 9}));
  }
}

TEST(Pricing, ConcurrentQueriesAgree) {
  auto p = usage::Pricing::of({provider("p", {entry("mine", kOwn)}, 2.0)});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (p.price("p", "mine") != kOwn) ++wrong;
        if (p.price("p", "gpt-4o") != kGpt4oTimes2) ++wrong;
        // Seventeen names over 500 rounds mean that each missing model is asked for first as new
        // and then some 29 times again, while the other threads do the same on the shared
        // snapshot.
        if (p.price("p", "model-" + std::to_string(i % 17)) != std::nullopt) ++wrong;
      }
    });
  }
  // Joining first makes the count final before it is read, and keeps p alive for as long as the
  // threads use it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
