#include "util/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace {

bool all_in_alphabet(std::string_view s) {
  return s.find_first_not_of(util::random_alphabet) == std::string_view::npos;
}

TEST(Random, IdsAndKeysHaveTheirShape) {
  for (int i = 0; i < 200; ++i) {
    const auto id = util::new_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_TRUE(all_in_alphabet(id)) << id;
    const auto key = util::new_local_key();
    ASSERT_EQ(key.size(), 43u);
    EXPECT_EQ(key.substr(0, 3), "qv-");
    EXPECT_TRUE(all_in_alphabet(key.substr(3))) << key;
  }
  EXPECT_EQ(util::random_alnum(0), "");
  std::string s = "tmp.";
  util::random_alnum_fill(s, 6);
  EXPECT_EQ(s.size(), 10u);
  EXPECT_TRUE(all_in_alphabet(s.substr(4)));
}

TEST(Random, DrawsRepeatRarelyAcrossThreads) {
  std::set<std::string> seen;
  std::vector<std::string> other(100);
  std::thread t([&] {
    for (auto& k : other) k = util::new_local_key();
  });
  t.join();
  for (auto& k : other) seen.insert(k);
  for (int i = 0; i < 100; ++i) seen.insert(util::new_local_key());
  EXPECT_EQ(seen.size(), 200u);  // two threads never share a generator state
}

TEST(Random, RejectsBytesFrom252Up) {
  // Low 8 bits pick the character; 252..255 are discarded, higher bits ignored.
  const std::vector<std::uint32_t> draws = {252,   253,  254, 255, 0, 35, 36, 251, 0x1234'5600u + 1,
                                            0xFFu, 0x1FC};
  std::size_t i = 0;
  std::string out;
  util::detail::alnum_from(out, 5, [&] { return draws.at(i++); });
  EXPECT_EQ(out, "0z0z1");
  EXPECT_EQ(i, 9u);
}

TEST(Random, EveryCharacterEquallyLikely) {
  // Chi-square over 36 cells. Without the rejection step the first four characters come up 8/7
  // as often, which lands far above the bound; a fair generator exceeds it with p < 1e-6.
  constexpr int draws = 72'000;
  std::array<int, 36> counts{};
  std::string text;
  for (int i = 0; i < draws / 12; ++i) text += util::new_id();
  for (char c : text) ++counts[util::random_alphabet.find(c)];
  const double expected = draws / 36.0;
  double chi2 = 0;
  for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 90.0);
}

}  // namespace
