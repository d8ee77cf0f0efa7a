// Frames handed back are handed out again only for their own size class, and whole.
#include "common/block_pool.hpp"
#include "common/pool_allocator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace fp = common::block_pool;

TEST(BlockPool, AFreedFrameServesTheNextOfItsClassOnly) {
  // Sizes at and around the class edges, the largest kept one and one past it.
  const std::size_t sizes[] = {1,
                               127,
                               128,
                               129,
                               1000,
                               1024,
                               1025,
                               fp::kLargest - 1,
                               fp::kLargest,
                               fp::kLargest + 1,
                               3 * fp::kLargest};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* a = fp::allocate(size);
    std::memset(a, 0xab, size);
    fp::deallocate(a, size);
    // Every size of the same class may take the freed frame, and must be able to fill it.
    const std::size_t c = fp::class_of(size);
    const std::size_t top = c < fp::kClasses ? (c + 1) * fp::kStep : size;
    void* b = fp::allocate(top);
    std::memset(b, 0xcd, top);
    if (ZZ_BLOCK_POOL && c < fp::kClasses) {
      EXPECT_EQ(b, a);
    }
    fp::deallocate(b, top);
    // The next class up never gets it. (Without the pool the allocator may hand out the same
    // address for any size.)
    void* d = fp::allocate(top + 1);
    if (ZZ_BLOCK_POOL && c < fp::kClasses) {
      EXPECT_NE(d, a);
    }
    std::memset(d, 0xef, top + 1);
    fp::deallocate(d, top + 1);
  }
}

TEST(BlockPool, AThreadKeepsABoundedNumberAndFramesMayEndOnAnotherThread) {
  if (!ZZ_BLOCK_POOL) GTEST_SKIP() << "the pool is off in this build";
  const std::size_t size = 4096;
  const std::size_t c = fp::class_of(size);
  const std::size_t bound = std::max(fp::kKeptMin, fp::kKeptBytes / ((c + 1) * fp::kStep));
  std::vector<void*> frames;
  for (std::size_t i = 0; i < bound * 3; ++i) frames.push_back(fp::allocate(size));
  // Freed on another thread: they join that thread's lists, up to the bound (the rest go back to
  // the allocator), and that thread's end gives the kept ones back.
  std::thread([&] {
    for (void* f : frames) fp::deallocate(f, size);
    ASSERT_NE(fp::lists(), nullptr);
    EXPECT_EQ(fp::lists()->count[c], bound);
    void* f = fp::allocate(size);
    EXPECT_EQ(fp::lists()->count[c], bound - 1);
    fp::deallocate(f, size);
  }).join();
}

// The pool is on in every build but the sanitizers', which must see each block as its own.
TEST(BlockPool, IsOnExactlyWhenNoSanitizerWatches) {
#if defined(ZZ_BLOCK_POOL_SANITIZED)
  EXPECT_EQ(ZZ_BLOCK_POOL, 0);
#else
  EXPECT_EQ(ZZ_BLOCK_POOL, 1);
#endif
}

#if defined(__SANITIZE_ADDRESS__)
#define ZZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZZ_TEST_ASAN 1
#endif
#endif

#if defined(ZZ_TEST_ASAN)
struct PooledPayload {
  char bytes[100];
};

// What the pool would hide: a block read after it was given back (its next user would have it),
// and a write past the size asked for (inside the size class, so inside the pooled block).
TEST(BlockPoolDeathTest, AddressSanitizerSeesEveryBlock) {
  using Alloc = common::block_pool::Allocator<PooledPayload>;
  EXPECT_DEATH(
      {
        PooledPayload* p = Alloc().allocate(1);
        p->bytes[0] = 1;
        Alloc().deallocate(p, 1);
        volatile char read = p->bytes[0];
        (void)read;
      },
      "heap-use-after-free");
  EXPECT_DEATH(
      {
        PooledPayload* p = Alloc().allocate(1);
        volatile char* past = reinterpret_cast<volatile char*>(p) + sizeof(PooledPayload);
        *past = 1;
        Alloc().deallocate(p, 1);
      },
      "heap-buffer-overflow");
}
#endif

}  // namespace
