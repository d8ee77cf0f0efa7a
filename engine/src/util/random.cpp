#include "util/random.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace util {

namespace {

// A per-thread ChaCha20 generator with fast key erasure: each refill produces a fresh key for the
// next refill and a block of output, so earlier output cannot be recovered from a later state.
class ThreadRng {
 public:
  ThreadRng() {
    static const int ready = sodium_init();
    if (ready < 0) std::abort();  // no entropy source: nothing random can be made safely
    randombytes_buf(key_.data(), key_.size());
  }
  ~ThreadRng() {
    sodium_memzero(block_.data(), block_.size());
    sodium_memzero(key_.data(), key_.size());
  }
  ThreadRng(const ThreadRng&) = delete;
  ThreadRng& operator=(const ThreadRng&) = delete;

  std::uint32_t next_u32() {
    if (pos_ + 4 > block_.size()) refill();
    std::uint32_t v;
    std::memcpy(&v, block_.data() + pos_, 4);
    sodium_memzero(block_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }

 private:
  void refill() {
    std::array<unsigned char, 32 + 512> out{};
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    crypto_stream_chacha20(out.data(), out.size(), nonce.data(), key_.data());
    std::memcpy(key_.data(), out.data(), key_.size());
    std::memcpy(block_.data(), out.data() + key_.size(), block_.size());
    sodium_memzero(out.data(), out.size());
    pos_ = 0;
  }

  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<unsigned char, 512> block_{};
  std::size_t pos_ = 512;
};

std::uint32_t thread_draw() {
  thread_local ThreadRng rng;
  return rng.next_u32();
}

template <class Draw>
void fill_with(std::string& out, std::size_t n, Draw&& draw) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b;
    do b = draw() & 0xFF;
    while (b >= 252);
    out += random_alphabet[b % 36];
  }
}

}  // namespace

namespace detail {

void alnum_from(std::string& out, std::size_t n, const std::function<std::uint32_t()>& draw) {
  fill_with(out, n, draw);
}

}  // namespace detail

void random_alnum_fill(std::string& out, std::size_t n) { fill_with(out, n, thread_draw); }

std::string random_alnum(std::size_t n) {
  std::string out;
  random_alnum_fill(out, n);
  return out;
}

std::string new_id() { return random_alnum(12); }

std::string new_local_key() {
  std::string out = "qv-";
  random_alnum_fill(out, 40);
  return out;
}

}  // namespace util
