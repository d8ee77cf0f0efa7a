#pragma once

// Route expansion: the ordered upstream attempts of one request. The strategy orders the route's
// targets, each target gives one attempt per API key of its provider starting at a rotating key,
// keys in cool-down go last (soonest ready first), and a healthy sticky key goes first.

#include "gateway/route/health.hpp"
#include "gateway/route/table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway::chat {

// What the chat run knows about a request beyond its route.
struct Hints {
  // The session's provider id and key index, when the route keeps sticky sessions.
  std::optional<std::pair<std::string, std::size_t>> sticky;
  // Each provider's use today, for the "least_used" strategy.
  std::unordered_map<std::string, std::uint64_t> used;
};

}  // namespace gateway::chat

namespace gateway::route {

struct Attempt {
  ProviderRef provider;
  std::size_t key_index = 0;  // among the provider's usable keys
  std::string key;            // empty when the provider has no usable key
  std::string model;          // the upstream model name
  double rate = 1.0;          // price multiplier of the provider's model entry
};

// A source of uniformly distributed 64-bit numbers (for the weighted draw).
using Random = std::function<std::uint64_t()>;

// The calling thread's own generator.
std::uint64_t thread_random();

std::vector<Attempt> expand(const Resolved& route, std::string_view requested, Health& health,
                            const chat::Hints& hints, const Random& random = thread_random);

}  // namespace gateway::route
