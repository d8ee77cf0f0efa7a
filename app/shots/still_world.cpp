// The scene processes' world held still: the wall clock stands at one instant and libsodium's
// random bytes follow one seed, so that an unchanged page draws the same picture on every run and
// every machine (the checked-in screenshots change only when a page does). Pages, the engine, Qt
// and the standard library all read the wall clock through the C library, so the tool's executable
// defines the C library's clock functions itself and answers them; the monotonic clocks that drive
// timers pass through untouched. Only this executable carries these definitions, never a library,
// and they hold the clock only after hold_world_still(). The C library's bind is answered the same
// way: a scene that starts the gateway on its usual port gets a listener whether or not this
// machine has that port free, and its pages still read the usual port.

#include "app_scenes.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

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

// One ChaCha20 stream under a fixed key for each thread name, handed out in order. The window's
// thread and the engine's draw at the same time, in an order that changes from run to run; apart,
// each keeps its own order. The engine's workers share a name and so a stream: the scenes have
// them draw their ids, codes and keys one task at a time.
class SeededBytes {
 public:
  static void buf(void* out, std::size_t size) {
    char thread[16] = {};
    (void)pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::lock_guard lock(mu());
    static std::map<std::string, std::uint64_t> blocks;
    std::uint64_t& block = blocks[thread];
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &block, sizeof block < nonce.size() ? sizeof block : nonce.size());
    ++block;
    static const std::array<unsigned char, crypto_generichash_KEYBYTES> seed = [] {
      std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
      for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 3);
      return k;
    }();
    std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key{};
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(thread),
                       std::strlen(thread), seed.data(), seed.size());
    crypto_stream_chacha20(static_cast<unsigned char*>(out), size, nonce.data(), key.data());
  }
  static std::uint32_t random() {
    std::uint32_t v;
    buf(&v, sizeof v);
    return v;
  }
  // Nothing a page shows is drawn this way; whatever is keeps the system's randomness and leaves
  // the streams alone, so that a draw at a moment that varies from run to run shifts nothing.
  static std::uint32_t uniform(std::uint32_t upper_bound) {
    static std::mt19937 rng{std::random_device{}()};
    static std::mutex m;
    std::lock_guard lock(m);
    return upper_bound < 2 ? 0
                           : std::uniform_int_distribution<std::uint32_t>(0, upper_bound - 1)(rng);
  }
  static const char* name() { return "zirozuru-shots-seeded"; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
};

// The name of the scene's main thread, where the window and the engine's start draw their bytes.
constexpr const char* kWindowThread = "zirozuru-shots";

// The port every page shows for the gateway: the default one, which the settings keep.
constexpr std::uint16_t kStillPort = 18800;

using Bind = int (*)(int, const sockaddr*, socklen_t);

int system_bind(int fd, const sockaddr* addr, socklen_t len) {
  static const auto next = reinterpret_cast<Bind>(::dlsym(RTLD_NEXT, "bind"));
  return next(fd, addr, len);
}

randombytes_implementation seeded_bytes = {
    SeededBytes::name,    SeededBytes::random, nullptr,
    SeededBytes::uniform, SeededBytes::buf,    nullptr,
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

// The gateway's listener on the still port is bound to any free port of the same address instead:
// the settings, and so every page, still say 18800, and the gateway does serve, on a port that no
// other program on the machine can hold.
extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) noexcept {
  if (!still.load(std::memory_order_relaxed) || addr == nullptr) return system_bind(fd, addr, len);
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    if (ntohs(in.sin_port) == kStillPort) {
      in.sin_port = 0;
      return system_bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
  } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    if (ntohs(in6.sin6_port) == kStillPort) {
      in6.sin6_port = 0;
      return system_bind(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
  }
  return system_bind(fd, addr, len);
}

namespace zirozuru::shots {

void hold_world_still() {
  // Days and hours are drawn in one zone whatever the machine's.
  ::setenv("TZ", "CST-8", 1);  // a POSIX zone: no time-zone database needed
  ::tzset();
  // The window's thread draws from the stream of its name, which the system takes from the
  // executable's file: a copy of the tool under another name would show other keys and codes.
  (void)pthread_setname_np(pthread_self(), kWindowThread);
  // Before anything draws a random byte: libsodium takes its source once, at initialisation.
  randombytes_set_implementation(&seeded_bytes);
  still.store(true);
}

}  // namespace zirozuru::shots
