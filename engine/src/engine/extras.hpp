#pragma once

// Figures the engine hands to the pages beside the configuration itself: the rows of the price
// table, the last balance result per provider, and each access key with its spending. Plain values.

#include "model/config.hpp"
#include "usage/key_view.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace engine::extras {

using engine::KeyView;

// How a price row got its price.
enum class PriceState : std::uint8_t {
  own = 0,      // the model entry's own usable price
  catalog = 1,  // the catalog's, scaled by the provider's ratio
  none = 2,
};

// One model of one provider, providers in configuration order, models in the provider's order.
struct PriceRow {
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::optional<model::Price> price;  // the effective price; absent when none is known
  std::uint32_t context = 0;          // effective limits; 0 when none is known
  std::uint32_t max_output = 0;
  PriceState price_state = PriceState::none;
  friend bool operator==(const PriceRow&, const PriceRow&) = default;
};

// The last balance query of one provider. Text and error may both be set: some keys answered,
// another failed.
struct BalanceEntry {
  std::string text;   // the amounts found, several units joined with " + "; empty when none
  std::string error;  // the first failure; empty when every key answered
  std::int64_t queried_at = 0;  // Unix seconds when the query started
  friend bool operator==(const BalanceEntry&, const BalanceEntry&) = default;
};

}  // namespace engine::extras
