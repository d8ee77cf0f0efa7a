#pragma once

// Route health: per API key, how the recent attempts went and how long the key cools down after a
// failure; round-robin cursors; each provider's average time to the first byte. Lives for the
// process, never persisted.
//
// Thread safety: every operation may be called from any thread. The three maps have a mutex each,
// held for the operation's own map work only and never two at once.

#include "gateway/route/clock.hpp"
#include "model/config.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway::chat {

// How route health treats a failed attempt.
enum class FailureClass : std::uint8_t {
  Transient = 0,    // back off 5 s, doubling, at most 300 s
  RateLimited = 1,  // the upstream's wait (at most 600 s), else 30 s doubling, at most 600 s
  Rejected = 2,     // one hour
  Other = 3,        // nothing recorded
};

}  // namespace gateway::chat

namespace gateway::route {

struct KeyState {
  std::uint32_t failures = 0;  // consecutive, saturating
  std::optional<std::chrono::steady_clock::time_point> until;
  std::uint64_t until_ms = 0;  // the same end in Unix milliseconds; 0 when none
  std::string message;         // the last failure's, at most 160 characters plus "…"
};

// One row of the snapshot for the pages.
struct KeyHealth {
  std::string provider_id;
  std::size_t key_index = 0;
  std::string message;
  std::uint32_t failures = 0;
  std::uint64_t until_ms = 0;  // 0 unless cooling down when the snapshot was taken
};

class Health {
 public:
  explicit Health(std::shared_ptr<const Clock> clock = system_clock());

  void failure(std::string_view provider_id, std::size_t key_index, chat::FailureClass cls,
               std::optional<std::chrono::milliseconds> retry_after, std::string_view message);
  void success(std::string_view provider_id, std::size_t key_index, std::uint64_t ttfb_ms);

  // Time left in the key's cool-down; none when it is not cooling down.
  std::optional<std::chrono::steady_clock::duration> cooldown_left(std::string_view provider_id,
                                                                   std::size_t key_index) const;
  // The cursor's value modulo n, then the cursor moves on; 0 (and no move) when n is 0.
  std::uint64_t next(std::string_view name, std::uint64_t n);
  // Average time to the first byte in milliseconds; none when never measured.
  std::optional<double> ttfb(std::string_view provider_id) const;

  // Drops the states of providers and key indices that are no longer configured.
  void retain(const std::vector<model::Provider>& providers);

  std::vector<KeyHealth> snapshot() const;
  std::optional<KeyState> state(std::string_view provider_id, std::size_t key_index) const;

 private:
  using Key = std::pair<std::string, std::size_t>;

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex keys_mu_;
  std::map<Key, KeyState> keys_;
  // Whether keys_ holds any state (written under keys_mu_). Until a key first fails there is none,
  // and every request's look-ups leave without the lock the gateway's threads would take in turn.
  std::atomic<bool> any_key_state_{false};
  // A cursor and an average are counted and updated through atomics of their own, which the
  // maps below own and hand out: a thread keeps the last few it used (see health.cpp) and changes
  // them without the maps' locks, which every request of every I/O thread took in turn.
  struct Cursor {
    std::atomic<std::uint64_t> taken{0};
  };
  struct Average {
    explicit Average(double first) : ms(first) {}
    std::atomic<double> ms;
  };
  // Tells a thread's kept handles of this instance from those of one gone before at its address.
  const std::uint64_t instance_;
  std::mutex cursors_mu_;
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors_;
  mutable std::mutex ttfb_mu_;
  std::unordered_map<std::string, std::shared_ptr<Average>> ttfb_;
  // Changes whenever retain drops an average: a thread's kept ones are found again after.
  std::atomic<std::uint64_t> ttfb_generation_{0};
};

}  // namespace gateway::route
