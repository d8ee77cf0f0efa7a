// Replays every committed fuzzing input (seeds and the inputs of fixed findings) through its entry
// point, so a regression shows up in the ordinary test run without a fuzzer.
#include "targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {
// Test listings show the target's name rather than the bytes of the entry.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = ZZ_FUZZ_CORPUS_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(Replay, EveryCorpusFileRunsClean) {
  const auto& t = GetParam();
  const fs::path dir = kCorpus / std::string(t.name);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  EXPECT_FALSE(files.empty()) << "no seeds for " << t.name;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const std::string bytes = read_file(f);
    EXPECT_EQ(t.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  // The empty input is one every entry point must take.
  EXPECT_EQ(t.entry(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay,
                         ::testing::ValuesIn(fuzz::targets().begin(), fuzz::targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every corpus folder belongs to an entry point, so a renamed target cannot leave seeds unreplayed.
TEST(Corpus, FoldersMatchTargets) {
  std::set<std::string> names;
  for (const auto& t : fuzz::targets()) names.insert(std::string(t.name));
  for (const auto& e : fs::directory_iterator(kCorpus))
    if (e.is_directory()) {
      EXPECT_TRUE(names.count(e.path().filename().string())) << e.path();
    }
}

// One list, targets.def: the code's table comes from it through the preprocessor, and the fuzz
// build (fuzz/CMakeLists.txt) reads it as text to make one libFuzzer executable of each name. A
// line the build reads otherwise, or misses, would leave a target that is replayed but never
// fuzzed.
TEST(Targets, TheFuzzBuildMakesAnExecutableOfEveryTarget) {
  std::vector<std::string> built;
  const std::string_view list = ZZ_FUZZ_BUILT;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    built.emplace_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<std::string> code;
  for (const auto& t : fuzz::targets()) code.emplace_back(t.name);
  EXPECT_EQ(built, code);
}

}  // namespace
