/*
 * Remembers for each session which provider and key served it, and until when. An entry past its
 * expiry is ignored by get but stays in the map, and in size, until a new session meets a full
 * map. The clock is read before the mutex is taken.
 */
#include "gateway/route/sticky.hpp"

namespace gateway::route {

Sticky::Sticky(std::shared_ptr<const Clock> clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity) {}

std::optional<std::pair<std::string, std::size_t>> Sticky::get(std::string_view session) const {
  const auto now = clock_->steady_now();
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(session));
  if (it == map_.end() || !(now < it->second.expiry)) return std::nullopt;
  return std::pair{it->second.provider_id, it->second.key_index};
}

void Sticky::set(std::string_view session, std::string_view provider_id, std::size_t key_index,
                 std::uint32_t minutes) {
  const auto now = clock_->steady_now();
  // Saturates: the largest minute count must not wrap the expiry into the past.
  const auto max = std::chrono::steady_clock::time_point::max();
  const std::chrono::minutes span(minutes);
  // The room left is rounded down to whole minutes, so now + span is computed only where it fits.
  // 0 minutes stores an entry that has already expired.
  const auto expiry =
      span >= std::chrono::duration_cast<std::chrono::minutes>(max - now) ? max : now + span;

  std::string key(session);
  std::lock_guard lock(mu_);
  // Renewing a known session evicts nothing. A new one first clears the expired entries, then, if
  // the map is still full, the entry nearest its expiry.
  if (map_.size() >= capacity_ && !map_.contains(key)) {
    std::erase_if(map_, [&](const auto& e) { return !(now < e.second.expiry); });
    if (map_.size() >= capacity_) {
      auto earliest = map_.begin();
      for (auto it = map_.begin(); it != map_.end(); ++it)
        if (it->second.expiry < earliest->second.expiry) earliest = it;
      if (earliest != map_.end()) map_.erase(earliest);
    }
  }
  map_[std::move(key)] = Entry{std::string(provider_id), key_index, expiry};
}

std::size_t Sticky::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace gateway::route
