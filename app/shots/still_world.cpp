// The scene processes' world held still: the wall clock stands at one instant and libsodium's
// random bytes follow one seed, so that an unchanged page draws the same picture on every run and
// every machine (the checked-in screenshots change only when a page does). Pages, the engine, Qt
// and the standard library all read the wall clock through the C library, so the tool's executable
// defines the C library's clock functions itself and answers them; the monotonic clocks that drive
// timers pass through untouched. Only this executable carries these definitions, never a library,
// and they hold the clock only after hold_world_still().

#include "app_scenes.hpp"

#include <dlfcn.h>
#include <sodium.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Wednesday 20 May 2026, 10:30 in Beijing (UTC+8): a working day in the middle of a month.
constexpr std::int64_t kStillSecs = 1'779'244'200;

std::atomic<bool> still{false};

using ClockGettime = int (*)(clockid_t, timespec*);

int system_clock_gettime(clockid_t clock, timespec* tp) {
  static const auto next = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return next(clock, tp);
}

bool held(clockid_t clock) {
  return still.load(std::memory_order_relaxed) &&
         (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE);
}

// One ChaCha20 stream under a fixed key, handed out in order. Threads that draw in a different
// order get different bytes, but the scenes draw their ids and keys on one thread.
class SeededBytes {
 public:
  static void buf(void* out, std::size_t size) {
    std::lock_guard lock(mu());
    static std::uint64_t block = 0;
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &block, sizeof block < nonce.size() ? sizeof block : nonce.size());
    ++block;
    static const std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key = [] {
      std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> k{};
      for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 3);
      return k;
    }();
    crypto_stream_chacha20(static_cast<unsigned char*>(out), size, nonce.data(), key.data());
  }
  static std::uint32_t random() {
    std::uint32_t v;
    buf(&v, sizeof v);
    return v;
  }
  // Temporary file names draw from here whenever a store is saved, at moments that vary from run
  // to run; they show nowhere, so they keep the system's randomness and leave the stream alone.
  static std::uint32_t uniform(std::uint32_t upper_bound) {
    static std::mt19937 rng{std::random_device{}()};
    static std::mutex m;
    std::lock_guard lock(m);
    return upper_bound < 2 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, upper_bound - 1)(rng);
  }
  static const char* name() { return "zirozuru-shots-seeded"; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
};

randombytes_implementation seeded_bytes = {
    SeededBytes::name, SeededBytes::random, nullptr, SeededBytes::uniform, SeededBytes::buf, nullptr,
};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* tp) noexcept {
  if (!held(clock)) return system_clock_gettime(clock, tp);
  tp->tv_sec = kStillSecs;
  tp->tv_nsec = 0;
  return 0;
}

extern "C" int gettimeofday(timeval* tv, void* tz) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  if (tz != nullptr) std::memset(tz, 0, sizeof(struct timezone));
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

namespace zirozuru::shots {

void hold_world_still() {
  // Days and hours are drawn in one zone whatever the machine's.
  ::setenv("TZ", "CST-8", 1);  // a POSIX zone: no time-zone database needed
  ::tzset();
  // Before anything draws a random byte: libsodium takes its source once, at initialisation.
  randombytes_set_implementation(&seeded_bytes);
  still.store(true);
}

}  // namespace zirozuru::shots
