#pragma once

// An allocator over the per-thread lists that coroutine frames come from (common/frame_pool.hpp,
// which the build includes into every translation unit ahead of this).

#include <cstddef>
#include <new>

namespace common::frame_pool {

// An allocator over the same lists, for what a request makes and lets go as often as its frames
// (the shared state of an exchange, made with allocate_shared). Under the sanitizers it is the
// plain allocator, so that they see every block.
template <class T>
struct Allocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "blocks have the allocator's alignment");
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<T*>(::operator new(n * sizeof(T)));
#else
    return static_cast<T*>(frame_pool::allocate(n * sizeof(T)));
#endif
  }
  void deallocate(T* p, std::size_t n) noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)n;
    ::operator delete(p);
#else
    frame_pool::deallocate(p, n * sizeof(T));
#endif
  }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace common::frame_pool
