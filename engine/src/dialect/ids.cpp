/*
 * Draws each character from a per-thread Mersenne Twister, seeded once from random_device, so
 * concurrent callers share no engine state.
 */
#include "dialect/ids.hpp"

#include <random>

namespace dialect {

std::string random_alnum(std::size_t n) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string out(n, '0');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

}  // namespace dialect
