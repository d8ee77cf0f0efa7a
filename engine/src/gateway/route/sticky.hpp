#pragma once

// Sticky sessions: a conversation stays on the upstream key that last served it, for the route's
// minutes, so that the upstream's prompt caches stay warm. At most `capacity` sessions are kept.
//
// Thread safety: any thread; one mutex, held for the map work only.

#include "gateway/route/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace gateway::route {

class Sticky {
 public:
  static constexpr std::size_t kCapacity = 2000;

  explicit Sticky(std::shared_ptr<const Clock> clock = system_clock(),
                  std::size_t capacity = kCapacity);

  // The provider id and key index stored for the session while it has not expired.
  std::optional<std::pair<std::string, std::size_t>> get(std::string_view session) const;
  // Stores (or renews) the session for `minutes` from now.
  void set(std::string_view session, std::string_view provider_id, std::size_t key_index,
           std::uint32_t minutes);
  std::size_t size() const;

 private:
  struct Entry {
    std::string provider_id;
    std::size_t key_index = 0;
    std::chrono::steady_clock::time_point expiry;
  };

  std::shared_ptr<const Clock> clock_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace gateway::route
