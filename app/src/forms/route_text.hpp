#pragma once

// What the route form reads back from its fields: the strategy, the sticky minutes and weights,
// and the whole route with the form's own checks. Plain functions of the field texts (already
// trimmed), so they are tested without widgets; the engine applies its own checks on save.

#include "common/result.hpp"
#include "model/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::forms::route {

// The strategy select's value text: none, a text that is no index, or an index above 4 gives
// priority.
model::Strategy read_strategy(const std::optional<std::string>& value);

// A whole number of minutes or a weight: digits with one optional leading "+", at most
// 4294967295; none otherwise.
std::optional<std::uint32_t> read_count(std::string_view text);

// One target row as the form holds it.
struct RowInput {
  std::optional<std::string> provider_id;  // none: no provider chosen
  std::string model;
  std::string weight;
};

struct Input {
  std::string name;
  std::optional<std::string> strategy;
  bool enabled = true;
  std::string sticky;
  std::vector<RowInput> rows;
};

// The route to hand to the engine: `base` keeps only its id, every other field comes from
// `input`. The first failing check's message otherwise.
common::Result<model::Route> read(const Input& input, model::Route base);

}  // namespace zirozuru::forms::route
