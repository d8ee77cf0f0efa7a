#pragma once

// A per-thread block pool: a free list per thread and size class, in front of the C allocator.
// Asio's coroutine frames come from here, and so (through common/pool_allocator.hpp) does what a
// request makes and lets go as often as its frames: the shared state of an exchange, the header
// list's block, the JSON arena's first block. A request passes through a dozen coroutines, most of
// their frames larger than a kilobyte, and each was a malloc and a free; here a freed block waits
// on its thread's list for the next one of its size class.
//
// Asio's own knobs do not serve. Its frames and handlers are recycled through a few slots per
// thread and purpose (BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE, 2 by default; its public
// recycling_allocator uses the same slots), each holding one block of at most 1020 bytes: a larger
// cache is scanned slot by slot on every allocation and still sends every larger frame to the
// allocator. BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING (frames) and
// BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING (handlers) only turn that recycling off. Asio offers no
// hook for its frames' memory, so this takes the place of its frame allocator by specialising it.
//
// Every translation unit must see that specialisation before its first coroutine, and the build
// includes this header first in each (cmake/ZirozuruCommon.cmake; a test over the compile
// commands checks it), never by hand. A unit that does not see it uses Asio's frame allocator for
// the inline coroutines it compiles, and a frame may then be freed by the other one: Asio's blocks
// are sized to 4-byte steps with their size in a byte past the frame, so one of them freed here
// joins a list of larger blocks and the next frame of that class writes past its end; a pooled
// block freed by Asio is taken at the size that stray byte says and handed out for a frame that
// may not fit. Either corrupts the heap, far from the cause and silently.
//
// Thread safety: each thread has its own lists; a block freed on another thread than the one that
// allocated it joins the freeing thread's list.

// Whether blocks are pooled is the build's choice (ZZ_BLOCK_POOL, set in
// cmake/ZirozuruCommon.cmake): off in every sanitizer build, so that the sanitizer sees each block
// given back and reports its next use. A unit built without the switch, or with the pool on under
// a sanitizer this compiler reports, is refused rather than guessed at.
#if !defined(ZZ_BLOCK_POOL)
#error "ZZ_BLOCK_POOL is not defined: the build defines it (1 or 0) for every target"
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZZ_BLOCK_POOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZZ_BLOCK_POOL_SANITIZED 1
#endif
#endif
#if ZZ_BLOCK_POOL && defined(ZZ_BLOCK_POOL_SANITIZED)
#error "the block pool is on under a sanitizer, which would not see a pooled block reused"
#endif

#include <boost/asio/detail/thread_info_base.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace common::block_pool {

// Blocks are kept in classes 128 bytes apart up to 16 KiB; larger ones (rare, and costly anyway)
// go straight to the allocator.
inline constexpr std::size_t kStep = 128;
inline constexpr std::size_t kLargest = 16 * 1024;
inline constexpr std::size_t kClasses = kLargest / kStep;
// A thread keeps at most this many bytes of one class, and at least a few blocks of each.
inline constexpr std::size_t kKeptBytes = 128 * 1024;
inline constexpr std::size_t kKeptMin = 8;
// Blocks kept of each class, worked out once: a division on every free costs more than the rest
// of it.
inline constexpr auto kKept = [] {
  std::array<std::size_t, kClasses> kept{};
  for (std::size_t c = 0; c < kClasses; ++c)
    kept[c] = std::max(kKeptMin, kKeptBytes / ((c + 1) * kStep));
  return kept;
}();

// Set once the thread's lists are gone (at the thread's end, before the objects that outlive
// them): a block freed after that goes straight back to the allocator.
inline bool& lists_gone() {
  static thread_local bool gone = false;
  return gone;
}

struct Lists {
  struct Node {
    Node* next;
  };
  Node* head[kClasses] = {};
  unsigned short count[kClasses] = {};

  Lists() = default;
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;
  ~Lists() {
    lists_gone() = true;
    for (auto*& h : head) {
      while (h) {
        Node* n = h;
        h = h->next;
        std::free(n);
      }
    }
  }
};

// None once the thread's lists are gone.
inline Lists* lists() {
  if (lists_gone()) return nullptr;
  static thread_local Lists l;
  return &l;
}

// The class of a block of `size` bytes; kClasses for one that is not kept.
inline std::size_t class_of(std::size_t size) {
  return size == 0 || size > kLargest ? kClasses : (size - 1) / kStep;
}

inline void* allocate(std::size_t size) {
#if ZZ_BLOCK_POOL
  const std::size_t c = class_of(size);
  if (c < kClasses) {
    if (Lists* l = lists()) {
      if (Lists::Node* n = l->head[c]) {
        l->head[c] = n->next;
        --l->count[c];
        return n;
      }
    }
    size = (c + 1) * kStep;
  }
#endif
  // Off, exactly the size asked for, so that a sanitizer also sees a write past its end.
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void deallocate(void* p, std::size_t size) {
#if ZZ_BLOCK_POOL
  const std::size_t c = class_of(size);
  if (c < kClasses) {
    Lists* l = lists();
    if (l && l->count[c] < kKept[c]) {
      auto* n = static_cast<Lists::Node*>(p);
      n->next = l->head[c];
      l->head[c] = n;
      ++l->count[c];
      return;
    }
  }
#else
  (void)size;
#endif
  std::free(p);
}

}  // namespace common::block_pool

// Frames come from here with the pool on or off: with it off each is the allocator's own, where
// Asio's own recycling would still hand a freed frame out again unseen.
namespace boost::asio::detail {

// Frames are allocated with the default alignment (malloc's), which every block here has.
template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag, thread_info_base*,
                                        std::size_t size, std::size_t) {
  return common::block_pool::allocate(size);
}

template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag, thread_info_base*,
                                         void* pointer, std::size_t size) {
  common::block_pool::deallocate(pointer, size);
}

}  // namespace boost::asio::detail
