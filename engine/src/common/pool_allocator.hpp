#pragma once

// An allocator over the thread's block pool.

#include "common/block_pool.hpp"

#include <cstddef>
#include <new>

namespace common::block_pool {

// An allocator over the same lists, for what a request makes and lets go as often as its frames
// (the shared state of an exchange, made with allocate_shared). With the pool off (every
// sanitizer build) it is the plain allocator, so that the sanitizer sees every block.
template <class T>
struct Allocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "blocks have the allocator's alignment");
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(block_pool::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { block_pool::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace common::block_pool
