#pragma once

// One spare byte buffer per thread, passed from the answer a connection has just written to the
// next upstream reply read on the same thread. A usual reply body is a kilobyte or two, past the
// C allocator's per-thread caches: each one fresh was its slow path twice per request.
//
// Thread safety: each thread has its own spare; a buffer given on another thread than the one it
// was taken on becomes that thread's spare.

#include <cstddef>
#include <string>

namespace common::spare_buffer {

// Larger buffers go back to the allocator: a rare large body would otherwise stay with the thread.
inline constexpr std::size_t kKeptMax = 64 * 1024;

namespace detail {

// Set once the thread's spare is gone (at the thread's end, before objects that outlive it): a
// buffer given after that is simply freed.
inline bool& gone() {
  static thread_local bool g = false;
  return g;
}

struct Slot {
  std::string bytes;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { gone() = true; }
};

inline Slot* slot() {
  if (gone()) return nullptr;
  static thread_local Slot s;
  return &s;
}

}  // namespace detail

// The thread's spare (empty, with whatever capacity it has), or an empty string.
inline std::string take() {
  std::string out;
  if (auto* s = detail::slot()) out.swap(s->bytes);
  return out;
}

// Keeps `bytes`' memory for the next take on this thread, when it is worth more than the spare
// already kept.
inline void give(std::string&& bytes) {
  if (bytes.capacity() > kKeptMax) return;
  auto* s = detail::slot();
  if (!s || bytes.capacity() <= s->bytes.capacity()) return;
  bytes.clear();
  s->bytes.swap(bytes);
}

}  // namespace common::spare_buffer
