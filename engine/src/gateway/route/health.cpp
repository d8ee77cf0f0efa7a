/*
 * Holds the routing state shared by all request threads: failures and cool-downs per provider key,
 * a running ttfb average per provider, and named rotation cursors. failure starts a cool-down,
 * cooldown_left reports it and success ends it, while retain discards state for providers and keys
 * that are gone. Each of the three maps has its own mutex. The frequent paths avoid those locks
 * through any_key_state_ and through handles that each thread keeps.
 */
#include "gateway/route/health.hpp"

#include "gateway/route/keys.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace gateway::route {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;

// Adds without running past the clock's range (a cool-down of years still ends "never" rather
// than in the past).
std::chrono::steady_clock::time_point add_saturating(std::chrono::steady_clock::time_point t,
                                                     Duration d) {
  const auto max = std::chrono::steady_clock::time_point::max();
  if (d > max - t) return max;
  return t + d;
}

// Numbers start at 1, so the 0 in a fresh Kept matches no Health. Using a number instead of the
// object's address keeps a thread's old handles from being taken for those of a later Health at
// the same address.
std::atomic<std::uint64_t> instances{0};

// The handles a thread used last, newest first, with the instance (and for averages the
// generation) they belong to. A request takes two cursors (its route's and its provider's keys)
// and one average, so a few of each serve a thread's requests without any lock.
template <class Handle>
struct Kept {
  static constexpr std::size_t kSize = 4;
  std::uint64_t instance = 0;
  std::uint64_t generation = 0;
  std::array<std::pair<std::string, std::shared_ptr<Handle>>, kSize> entries;

  Handle* find(std::uint64_t inst, std::uint64_t gen, std::string_view name) {
    // A different instance or generation discards all entries at once. The pointer returned for a
    // hit lasts while its entry stays in the array or the map still holds the handle.
    if (instance != inst || generation != gen) {
      entries = {};
      instance = inst;
      generation = gen;
      return nullptr;
    }
    for (auto& [n, h] : entries)
      if (h && n == name) return h.get();
    return nullptr;
  }
  void keep(std::string_view name, std::shared_ptr<Handle> handle) {
    // Shifts the entries back by one and drops the last. A hit in find does not move its entry, so
    // the order is that of keeping, not of use.
    std::move_backward(entries.begin(), entries.end() - 1, entries.end());
    entries.front() = {std::string(name), std::move(handle)};
  }
};

}  // namespace

Health::Health(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), instance_(instances.fetch_add(1) + 1) {}

void Health::failure(std::string_view provider_id, std::size_t key_index, chat::FailureClass cls,
                     std::optional<milliseconds> retry_after, std::string_view message) {
  // Returns before the map is touched, so this class neither counts as a failure nor creates an
  // entry.
  if (cls == chat::FailureClass::Other) return;
  const auto now = clock_->steady_now();
  const std::int64_t wall = std::max<std::int64_t>(clock_->wall_ms(), 0);
  std::string text = util::truncate_chars(message, 160);

  std::lock_guard lock(keys_mu_);
  KeyState& s = keys_[Key{std::string(provider_id), key_index}];
  // Set while the lock is held, and cleared only by retain once the map is empty, so a false value
  // lets readers skip the lock.
  any_key_state_.store(true, std::memory_order_release);
  if (s.failures < std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  const unsigned e = std::min<std::uint32_t>(s.failures - 1, 8);
  milliseconds d{0};
  switch (cls) {
    case chat::FailureClass::Transient:
      // Doubles with each failure in a row: 5, 10, 20, 40, 80 and 160 seconds, then 300, because
      // 320 exceeds the cap.
      d = std::min<milliseconds>(seconds(5) * (1 << e), seconds(300));
      break;
    case chat::FailureClass::RateLimited:
      // A wait named by the upstream replaces the doubling and is held between 0 and 600 seconds;
      // 0 leaves the key usable at once. Without one, the steps are 30, 60, 120, 240 and 480
      // seconds, then 600.
      d = retry_after
              ? std::min<milliseconds>(std::max(*retry_after, milliseconds(0)), seconds(600))
              : std::min<milliseconds>(seconds(30) * (1 << e), seconds(600));
      break;
    default:
      d = seconds(3600);
      break;
  }
  s.until = add_saturating(now, d);
  s.until_ms = static_cast<std::uint64_t>(d.count()) + static_cast<std::uint64_t>(wall);
  s.message = std::move(text);
}

void Health::success(std::string_view provider_id, std::size_t key_index, std::uint64_t ttfb_ms) {
  if (any_key_state_.load(std::memory_order_acquire)) {
    std::lock_guard lock(keys_mu_);
    auto it = keys_.find(Key{std::string(provider_id), key_index});
    if (it != keys_.end()) {
      // The entry and its message stay; only the count and the deadline are reset, so the next
      // failure starts again at the shortest wait.
      it->second.failures = 0;
      it->second.until.reset();
      it->second.until_ms = 0;
    }
  }
  const double sample = static_cast<double>(ttfb_ms);
  auto blend = [sample](Average& a) {
    double was = a.ms.load(std::memory_order_relaxed);
    // A failed exchange reloads `was`, so no thread's sample is lost. An average of 200 and a
    // sample of 100 give 170.
    while (!a.ms.compare_exchange_weak(was, 0.3 * sample + 0.7 * was, std::memory_order_relaxed)) {
    }
  };
  thread_local Kept<Average> kept;
  // Read before the map lookup: if retain raises the generation in between, the handle is kept
  // under the older number and the next call looks it up afresh.
  const std::uint64_t generation = ttfb_generation_.load(std::memory_order_acquire);
  if (Average* a = kept.find(instance_, generation, provider_id)) {
    blend(*a);
    return;
  }
  std::shared_ptr<Average> handle;
  {
    std::lock_guard lock(ttfb_mu_);
    auto it = ttfb_.find(std::string(provider_id));
    if (it == ttfb_.end()) {
      // The first sample becomes the average as it is, not blended with zero.
      handle = std::make_shared<Average>(sample);
      ttfb_.emplace(std::string(provider_id), handle);
    } else {
      handle = it->second;
      blend(*handle);
    }
  }
  kept.keep(provider_id, std::move(handle));
}

std::optional<Duration> Health::cooldown_left(std::string_view provider_id,
                                              std::size_t key_index) const {
  if (!any_key_state_.load(std::memory_order_acquire)) return std::nullopt;
  const auto now = clock_->steady_now();
  std::lock_guard lock(keys_mu_);
  auto it = keys_.find(Key{std::string(provider_id), key_index});
  // An expired cool-down keeps its failure count, so another failure before a success waits longer
  // still.
  if (it == keys_.end() || !it->second.until || *it->second.until <= now) return std::nullopt;
  return *it->second.until - now;
}

std::uint64_t Health::next(std::string_view name, std::uint64_t n) {
  if (n == 0) return 0;
  // Looked up through a string this thread keeps: a new key is copied only when it is stored.
  thread_local Kept<Cursor> kept;
  // The generation is fixed at 0 because retain leaves cursors alone.
  Cursor* cursor = kept.find(instance_, 0, name);
  if (!cursor) {
    std::shared_ptr<Cursor> handle;
    {
      std::lock_guard lock(cursors_mu_);
      auto& slot = cursors_[std::string(name)];
      if (!slot) slot = std::make_shared<Cursor>();
      handle = slot;
    }
    // The pointer is taken before the handle is moved away; the map's own reference keeps the
    // cursor alive.
    cursor = handle.get();
    kept.keep(name, std::move(handle));
  }
  // Each caller takes a distinct count, and the modulo comes afterwards, so one cursor can serve a
  // changing n.
  return cursor->taken.fetch_add(1, std::memory_order_relaxed) % n;
}

std::optional<double> Health::ttfb(std::string_view provider_id) const {
  std::lock_guard lock(ttfb_mu_);
  auto it = ttfb_.find(std::string(provider_id));
  if (it == ttfb_.end()) return std::nullopt;
  return it->second->ms.load(std::memory_order_relaxed);
}

void Health::retain(const std::vector<model::Provider>& providers) {
  std::unordered_map<std::string, std::size_t> counts;
  // The minimum of 1 matches expand, which uses index 0 for a provider without keys; its cool-down
  // therefore survives. State follows the key's position, not its text.
  for (const auto& p : providers) counts[p.id] = std::max<std::size_t>(usable_keys(p).size(), 1);
  {
    std::lock_guard lock(keys_mu_);
    std::erase_if(keys_, [&](const auto& entry) {
      auto it = counts.find(entry.first.first);
      return it == counts.end() || entry.first.second >= it->second;
    });
    any_key_state_.store(!keys_.empty(), std::memory_order_release);
  }
  std::lock_guard lock(ttfb_mu_);
  // An average a thread still holds goes on being updated after this, as if before; the thread
  // finds the map's again on its next request.
  if (std::erase_if(ttfb_, [&](const auto& entry) { return !counts.contains(entry.first); }) != 0)
    ttfb_generation_.fetch_add(1, std::memory_order_release);
}

std::vector<KeyHealth> Health::snapshot() const {
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->wall_ms(), 0));
  std::lock_guard lock(keys_mu_);
  std::vector<KeyHealth> out;
  out.reserve(keys_.size());
  // A deadline that has passed is reported as 0, while the message and failure count are still
  // shown.
  for (const auto& [key, s] : keys_)
    out.push_back(
        KeyHealth{key.first, key.second, s.message, s.failures, s.until_ms > now ? s.until_ms : 0});
  return out;
}

std::optional<KeyState> Health::state(std::string_view provider_id, std::size_t key_index) const {
  std::lock_guard lock(keys_mu_);
  auto it = keys_.find(Key{std::string(provider_id), key_index});
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace gateway::route
