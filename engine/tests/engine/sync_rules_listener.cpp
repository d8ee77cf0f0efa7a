// Every test of this program fails when an owner of the sync state broke one of its rules while it
// ran, whatever the test itself looked at: the owner only logs a broken rule and holds its write
// back, which a test that checks the outcome alone would not notice.

#include "engine/account/sync.hpp"

#include <gtest/gtest.h>

#include "sync_rules.hpp"

namespace {

std::uint64_t g_expected = 0;

class SyncRulesListener final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = engine::account::Sync::violations();
    g_expected = 0;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::uint64_t broken = engine::account::Sync::violations() - before_;
    EXPECT_EQ(broken, g_expected) << "the sync state broke its rules " << broken
                                  << " time(s); the log names the event and the rule";
  }

 private:
  std::uint64_t before_ = 0;
};

const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SyncRulesListener);
  return true;
}();

}  // namespace

void engine_test::expect_broken_rules(std::uint64_t n) { g_expected = n; }
