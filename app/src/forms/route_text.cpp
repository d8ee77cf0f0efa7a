/*
 * Turns the route form's field texts into a route record. read() runs its checks from the name
 * down to the targets and returns at the first failure, using the two small readers for the
 * strategy and the numbers.
 */
#include "forms/route_text.hpp"

#include "labels/labels.hpp"

#include <fmt/format.h>

#include <limits>

namespace zirozuru::forms::route {

model::Strategy read_strategy(const std::optional<std::string>& value) {
  const auto i = labels::read_index(value, 4);
  return i ? static_cast<model::Strategy>(*i) : model::Strategy::priority;
}

std::optional<std::uint32_t> read_count(std::string_view text) {
  const auto n = labels::read_index(std::string(text), std::numeric_limits<std::uint32_t>::max());
  // The limit passed here is the largest 32-bit value, so the cast below can't cut a number short.
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

common::Result<model::Route> read(const Input& input, model::Route base) {
  model::Route route;
  route.id = std::move(base.id);
  route.name = input.name;
  if (route.name.empty()) return common::err("写上请求里的模型名,如 gpt-4o 或 claude-*");
  route.enabled = input.enabled;
  route.strategy = read_strategy(input.strategy);

  // Under priority the sticky text is not even parsed, so a bad entry in the hidden field can't
  // block saving.
  if (route.strategy != model::Strategy::priority && !input.sticky.empty()) {
    const auto minutes = read_count(input.sticky);
    if (!minutes) return common::err("会话保持写不对:写一个整数的分钟数,如 30");
    route.sticky_minutes = *minutes;
  }

  const bool weighted = route.strategy == model::Strategy::weighted;
  for (std::size_t i = 0; i < input.rows.size(); ++i) {
    const RowInput& row = input.rows[i];
    if (!row.provider_id) return common::err(fmt::format("第 {} 个目标还没选服务商", i + 1));
    auto weight = read_count(row.weight);
    // A weight of "0" or "abc" fails only for the weighted strategy; otherwise the field is hidden
    // and the target gets 1.
    if (!weight || *weight == 0) {
      if (weighted) return common::err(fmt::format("第 {} 个目标的权重要填 1 以上的整数", i + 1));
      weight = 1;
    }
    route.targets.push_back(model::RouteTarget{*row.provider_id, row.model, *weight});
  }
  if (route.targets.empty()) return common::err("至少要有一个目标");
  return route;
}

}  // namespace zirozuru::forms::route
