/*
 * Builds the usage report in one pass over the stored days. Each cell is priced once and its
 * totals are added to four sums: its day, its provider, its model and the grand total. The day
 * sums then become the series, and the other two become sorted group lists.
 */
#include "usage/ledger.hpp"

#include "util/clock.hpp"

#include <algorithm>

namespace usage {

namespace {

// Most charged first, then most requests. The map supplies names in ascending order, which the
// stable sort preserves for ties.
std::vector<Group> sorted_groups(std::map<std::string, Totals>&& by_name) {
  std::vector<Group> groups;
  groups.reserve(by_name.size());
  for (auto& [name, t] : by_name) groups.push_back(Group{name, t});
  // Stable: equal charged and requests keep ascending name order.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.totals.cell.charged != b.totals.cell.charged)
      return a.totals.cell.charged > b.totals.cell.charged;
    return a.totals.cell.requests > b.totals.cell.requests;
  });
  return groups;
}

}  // namespace

Report Ledger::report(Range range, const Pricing& pricing, std::int64_t now_ms) const {
  const std::string today = util::local_day(now_ms);
  int window = 0;  // days in the series; 0: every stored day
  switch (range) {
    case Range::today:
      window = 1;
      break;
    case Range::week:
      window = 7;
      break;
    case Range::month:
      window = 30;
      break;
    case Range::all:
      break;
  }
  // Today is part of the window, so a week starts 6 days back, not 7.
  const std::string start = window ? util::shift_day(today, -(window - 1)) : std::string();

  std::map<std::string, Totals> per_day;
  std::map<std::string, Totals> per_provider;
  std::map<std::string, Totals> per_model;
  Report r;
  for (auto it = days.lower_bound(start); it != days.end(); ++it) {
    for (const auto& [key, c] : it->second) {
      auto [provider, model] = split_cell_key(key);
      Totals t{c, 0, 0};
      if (auto price = pricing.price(provider, model)) {
        t.cost = cell_cost(c, *price);
      } else {
        // A cell contributes either a cost or an unpriced count, never both.
        t.unpriced = successes(c);
      }
      per_day[it->first].add(t);
      per_provider[std::string(provider)].add(t);
      per_model[std::string(model)].add(t);
      r.total.add(t);
    }
  }

  // Both vectors grow together, so an index names the same day in each.
  auto push_day = [&r](const std::string& day, const Totals& t) {
    r.days.emplace_back(day, t.cell);
    r.day_costs.emplace_back(t.cost, t.unpriced);
  };
  if (window) {
    // Counts down to 0 to put the oldest day first: a week runs from 6 days ago to today. Days
    // without requests get zero totals, which keeps the series at exactly window entries.
    for (int i = window - 1; i >= 0; --i) {
      std::string day = util::shift_day(today, -i);
      auto it = per_day.find(day);
      push_day(day, it == per_day.end() ? Totals{} : it->second);
    }
  } else {
    for (const auto& [day, t] : per_day) push_day(day, t);
  }
  r.providers = sorted_groups(std::move(per_provider));
  r.models = sorted_groups(std::move(per_model));
  return r;
}

}  // namespace usage
