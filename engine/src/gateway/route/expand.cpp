/*
 * Turns a resolved route into the ordered attempts of one request. target_order settles the order
 * of the targets; expand then lists each target's keys from a rotating start, sets those in
 * cool-down aside, and adds them at the end. Cursors, cool-downs and averages live in Health, and
 * each expansion advances cursors there, so two equal calls can give different orders.
 */
#include "gateway/route/expand.hpp"

#include "gateway/route/keys.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <random>

namespace gateway::route {

// Each thread seeds its own generator once, so draws need no lock.
std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

namespace {

// Stable sort of positions by a floating key in IEEE total order.
template <class KeyOf>
std::vector<std::size_t> sorted_by(std::size_t n, KeyOf key_of) {
  std::vector<double> keys(n);
  // Keys are read once, before sorting, because a value that another thread changed between
  // comparisons would break the sort's ordering rule. strong_order keeps that rule even for NaN.
  for (std::size_t i = 0; i < n; ++i) keys[i] = key_of(i);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (n >= 2)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::strong_order(keys[a], keys[b]) < 0;
    });
  return order;
}

// The order to try the route's targets in: the route's own rotated to start at the position
// returned, or, for the strategies that sort, the positions left in `sorted`. Most routes rotate,
// and a list of their positions would cost every request an allocation.
std::size_t target_order(const Resolved& route, Health& health, const chat::Hints& hints,
                         const Random& random, std::vector<std::size_t>& sorted) {
  const std::size_t n = route.targets.size();
  switch (route.strategy) {
    case model::Strategy::priority:
      return 0;
    case model::Strategy::round_robin:
      // The "route:" prefix keeps this cursor apart from the "keys:" cursors in the same Health.
      return n == 0 ? 0 : static_cast<std::size_t>(health.next("route:" + route.name, n));
    case model::Strategy::weighted: {
      // A weight of 0 counts as 1, so each target can be drawn. With weights 1 and 3 the total is
      // 4: r = 0 picks the first target, and 1 to 3 pick the second. The remaining targets follow
      // in route order, not by another draw.
      std::uint64_t total = 0;
      for (const auto& t : route.targets) total += std::max<std::uint64_t>(t.weight, 1);
      total = std::max<std::uint64_t>(total, 1);
      std::uint64_t r = random() % total;
      std::size_t first = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t w = std::max<std::uint64_t>(route.targets[i].weight, 1);
        if (w > r) {
          first = i;
          break;
        }
        r -= w;
      }
      return first;
    }
    case model::Strategy::fastest:
      sorted = sorted_by(n, [&](std::size_t i) {
        // Averages are not negative, so -1.0 puts a provider without one ahead of the measured
        // ones, and it gets tried and measured.
        return health.ttfb(route.targets[i].provider->id).value_or(-1.0);
      });
      return 0;
    case model::Strategy::least_used:
      sorted = sorted_by(n, [&](std::size_t i) {
        auto it = hints.used.find(route.targets[i].provider->id);
        return it == hints.used.end() ? 0.0 : static_cast<double>(it->second);
      });
      return 0;
  }
  return 0;
}

// The first entry whose name matches, ignoring ASCII case, decides. A negative or non-finite rate
// counts as 1.0, as does a missing entry.
double rate_of(const model::Provider& provider, std::string_view model) {
  for (const auto& m : provider.models) {
    if (!util::ascii_iequals(m.id, model)) continue;
    return (std::isfinite(m.rate) && m.rate >= 0.0) ? m.rate : 1.0;
  }
  return 1.0;
}

}  // namespace

std::vector<Attempt> expand(const Resolved& route, std::string_view requested, Health& health,
                            const chat::Hints& hints, const Random& random) {
  std::vector<Attempt> ready;
  std::vector<std::pair<Attempt, std::chrono::steady_clock::duration>> cooling;

  std::vector<std::size_t> sorted;
  const std::size_t n = route.targets.size();
  const std::size_t first = target_order(route, health, hints, random, sorted);
  for (std::size_t t = 0; t < n; ++t) {
    // With three targets and first = 2, the order is 2, 0, 1.
    const Target& target = route.targets[sorted.empty() ? (first + t) % n : sorted[t]];
    const model::Provider& provider = *target.provider;
    std::string model = target.model.empty() ? std::string(requested) : target.model;
    // The keys are counted and each attempt's found in place: a list of copies would cost every
    // request an allocation and one more per key.
    const std::size_t usable = usable_key_count(provider);
    // A provider without usable keys still gets one attempt, and the modulo below never divides by
    // zero.
    const std::size_t k = std::max<std::size_t>(usable, 1);
    thread_local std::string cursor;
    cursor.assign("keys:").append(provider.id);
    const auto start = static_cast<std::size_t>(health.next(cursor, k));
    const double rate = rate_of(provider, model);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t index = (start + i) % k;
      Attempt a{target.provider, index, std::string(usable_key(provider, index)), model, rate};
      // Cooling keys are postponed, not dropped, so a request still has attempts when every key is
      // cooling.
      if (auto left = health.cooldown_left(provider.id, index))
        cooling.emplace_back(std::move(a), *left);
      else
        ready.push_back(std::move(a));
    }
  }

  if (hints.sticky) {
    // Only `ready` is searched, so a sticky key in cool-down gains no priority. The rotation moves
    // one attempt and keeps the order of the others.
    auto it = std::find_if(ready.begin(), ready.end(), [&](const Attempt& a) {
      return a.provider->id == hints.sticky->first && a.key_index == hints.sticky->second;
    });
    if (it != ready.end()) std::rotate(ready.begin(), it, it + 1);
  }

  // A stable sort leaves attempts with equal waits in the strategy's order.
  if (cooling.size() >= 2)
    std::stable_sort(cooling.begin(), cooling.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
  for (auto& [a, left] : cooling) ready.push_back(std::move(a));
  return ready;
}

}  // namespace gateway::route
