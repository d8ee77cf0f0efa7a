#include "util/random.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace util {

namespace {

// The character a random byte stands for, or 0 for one from 252 up: those are drawn again, so that
// each character is equally likely (252 = 7 x 36).
char alnum_of(unsigned byte) { return byte < 252 ? random_alphabet[byte % 36] : '\0'; }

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

  // Writes n characters of the alphabet to `to`, each from one byte of the block (bytes that stand
  // for none are passed over); every byte looked at is erased, once per stretch.
  void fill_alnum(char* to, std::size_t n) {
    std::size_t made = 0;
    while (made < n) {
      if (pos_ == block_.size()) refill();
      const std::size_t from = pos_;
      while (made < n && pos_ < block_.size()) {
        if (const char c = alnum_of(block_[pos_++])) to[made++] = c;
      }
      sodium_memzero(block_.data() + from, pos_ - from);
    }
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

}  // namespace

namespace detail {

void alnum_from(std::string& out, std::size_t n, const std::function<std::uint32_t()>& draw) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    char c;
    do c = alnum_of(draw() & 0xFF);
    while (c == '\0');
    out += c;
  }
}

}  // namespace detail

void random_alnum_fill(std::string& out, std::size_t n) {
  // Every request names its record with these: the characters are made straight from the
  // generator's block, rather than from a copy of its bytes that must be erased too.
  thread_local ThreadRng rng;
  const std::size_t at = out.size();
  out.resize(at + n);
  rng.fill_alnum(out.data() + at, n);
}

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
