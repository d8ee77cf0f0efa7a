/*
 * Checks that a privacy preview follows the mask settings passed with the call and leaves nothing
 * behind in the engine. The first test compares each preview with one from a masker built directly
 * from the same settings. The second stores different settings beforehand, then looks at the
 * gateway's masker, the request log and the stored policies afterwards. Both wait for the engine's
 * pending answer through one helper.
 */
#include "ops_support.hpp"

#include "gateway/shared.hpp"
#include "mask/mask.hpp"

#include <string>
#include <vector>

namespace engine_test {
namespace {

using model::MaskMode;
using PrivacyPreviewTest = OpsFixture;

constexpr const char* kEmail = "zhang.san@corp-mail.cn";

common::Result<mask::Preview> answer(engine::Pending<mask::Preview> p) {
  return engine::settle<mask::Preview>(p.wait());
}

// The other categories keep their defaults, which find nothing in the sample, as the "all off"
// case shows.
model::MaskCfg personal(MaskMode mode) {
  model::MaskCfg c;
  c.personal = mode;
  return c;
}

// Order and repeats are kept, so comparing the list also checks how many findings there were.
std::vector<std::string> kinds(const mask::Preview& p) {
  std::vector<std::string> out;
  for (const auto& n : p.notes) out.push_back(n.kind);
  return out;
}

TEST_F(PrivacyPreviewTest, MasksTheSampleUnderTheGivenSettings) {
  start_on(config_with(false));
  const std::string sample = std::string("请联系 ") + kEmail + " ,谢谢";
  model::MaskCfg rule;
  rule.custom = MaskMode::mask;
  // The rule's name comes back as the kind of its findings, which the last case expects.
  rule.rules = {model::MaskRule{"工号", "EMP-\\d{6}"}};

  // Only masking rewrites the text. Warning and blocking both leave it as written, and blocking
  // also fills the preview's blocked list.
  struct Case {
    std::string what;
    model::MaskCfg cfg;
    std::string sample;
    std::vector<std::string> kinds;
    bool blocks;
    bool kept;  // the text leaves as it was written
  } cases[] = {
      {"all off", model::MaskCfg{}, sample, {}, false, true},
      {"masked", personal(MaskMode::mask), sample, {"EMAIL"}, false, false},
      {"only warned", personal(MaskMode::warn), sample, {"EMAIL"}, false, true},
      {"blocked", personal(MaskMode::block), sample, {"EMAIL"}, true, true},
      {"own rule", rule, "工号 EMP-123456 的请假单", {"工号"}, false, false},
  };
  for (const auto& c : cases) {
    auto p = answer(eng->privacy_preview(c.cfg, c.sample));
    ASSERT_TRUE(p.ok()) << c.what << ": " << p.message();
    // The same findings a masker built for these settings reports.
    const mask::Preview direct = mask::Masker::create(c.cfg)->preview(c.sample);
    EXPECT_EQ(p->notes, direct.notes) << c.what;
    EXPECT_EQ(p->blocked, direct.blocked) << c.what;
    EXPECT_EQ(kinds(*p), c.kinds) << c.what;
    EXPECT_EQ(!p->blocked.empty(), c.blocks) << c.what;
    if (c.kept) {
      EXPECT_EQ(p->text, c.sample) << c.what;
    } else {
      EXPECT_NE(p->text, c.sample) << c.what;
      // A placeholder has to stand in the text, so merely cutting the match out would not pass.
      EXPECT_NE(p->text.find("{{"), std::string::npos) << c.what << ": " << p->text;
    }
  }
}

TEST_F(PrivacyPreviewTest, LeavesNoTraceAndIgnoresTheStoredSettings) {
  auto& e = start_on(config_with(false));
  model::Policies stored;
  stored.mask = personal(MaskMode::mask);
  ASSERT_FALSE(e.set_policies(stored));

  // Unsaved settings count, not the stored ones.
  auto off = answer(e.privacy_preview(model::MaskCfg{}, kEmail));
  ASSERT_TRUE(off.ok());
  // With the stored settings the address would have been masked, so unchanged text shows they were
  // not used.
  EXPECT_EQ(off->text, kEmail);
  EXPECT_TRUE(off->notes.empty());

  auto masked = answer(e.privacy_preview(stored.mask, std::string("to ") + kEmail));
  ASSERT_TRUE(masked.ok());
  EXPECT_EQ(masked->text.find(kEmail), std::string::npos);

  // The gateway's masker remembers nothing of the samples; nothing is logged.
  EXPECT_EQ(inner().gateway->masker()->vault_size(), 0u);
  EXPECT_TRUE(e.recent(10).empty());
  // Previewing with everything off must not overwrite the stored policies.
  EXPECT_EQ(e.policies(), stored);
}

}  // namespace
}  // namespace engine_test
