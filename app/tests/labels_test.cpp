/*
 * Pins the wording shown for model settings and privacy masking, and how a stored choice is read
 * back. The label tests go both ways: option lists give pairs of stored value and shown text, and
 * the read functions turn a stored value into its enum. The privacy tests build a mask
 * configuration or a request record by hand and compare the finished text. No engine or window is
 * started, and the tests share no state.
 */
#include "labels/labels.hpp"
#include "pages/privacy_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zirozuru;
using model::MaskMode;

TEST(Labels, OptionsCoverEveryValueInOrderAndReadBack) {
  const auto kinds = labels::kind_options();
  // Stops the test here on a wrong size, since the indexing below would run past the end.
  ASSERT_EQ(kinds.size(), 4u);
  // The outer parentheses keep the commas of the pair from splitting the macro's arguments.
  EXPECT_EQ(kinds[0], (std::pair<std::string, std::string>{"Chat", "OpenAI 兼容 (Chat)"}));
  EXPECT_EQ(kinds[3], (std::pair<std::string, std::string>{"Gemini", "Google Gemini"}));
  // Ties list position to enum value: entry i must read back as the Kind numbered i, so reordering
  // only one of them fails here.
  for (std::size_t i = 0; i < kinds.size(); ++i)
    EXPECT_EQ(labels::read_kind(kinds[i].first), static_cast<model::Kind>(i));
  const auto periods = labels::period_options();
  ASSERT_EQ(periods.size(), 4u);
  EXPECT_EQ(periods[3], (std::pair<std::string, std::string>{"3", "总共"}));
  EXPECT_EQ(labels::strategy_options()[0].second, "按顺序(失败再换下一个)");
  EXPECT_EQ(labels::think_options()[1].second, "拆成思考块");
  EXPECT_EQ(labels::strategy_short(model::Strategy::least_used), "用得最少优先");
  EXPECT_EQ(labels::strategy_name(model::Strategy::least_used), "今天用得最少的优先");
}

TEST(Labels, ReadingBackAnUnknownChoiceGivesTheDefault) {
  struct Case {
    std::optional<std::string> value;
    model::Kind kind;
    model::Period period;
    model::Think think;
  };
  // One input goes through three readers, each with its own fallback. "3" is the total period but
  // no Think value, so that stays keep; "+1" is accepted as 1, giving week and split. Kind names
  // match by exact case, a trailing space spoils a number, and twenty nines exceed 64 bits.
  const Case cases[] = {
      {"Anthropic", model::Kind::anthropic, model::Period::month, model::Think::keep},
      {"x", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"anthropic", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {std::nullopt, model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"7", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"3", model::Kind::openai_chat, model::Period::total, model::Think::keep},
      {"+1", model::Kind::openai_chat, model::Period::week, model::Think::split},
      {"", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"+", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"-1", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"1 ", model::Kind::openai_chat, model::Period::month, model::Think::keep},
      {"99999999999999999999", model::Kind::openai_chat, model::Period::month, model::Think::keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(labels::read_kind(c.value), c.kind);
    EXPECT_EQ(labels::read_period(c.value), c.period);
    EXPECT_EQ(labels::read_think(c.value), c.think);
  }
}

TEST(PrivacyLabels, StatusText) {
  using zirozuru_ui::kit::Tone;
  struct Case {
    MaskMode secrets, personal, custom;
    std::string text;
    Tone tone;
  };
  // Categories that are off drop out of the text. One mask or block is enough for the success
  // tone, even beside a warn; warn alone gives accent.
  const Case cases[] = {
      {MaskMode::mask, MaskMode::off, MaskMode::warn, "密钥与凭据:遮蔽 · 自定义:只提醒",
       Tone::success},
      {MaskMode::off, MaskMode::warn, MaskMode::off, "个人信息:只提醒", Tone::accent},
      {MaskMode::off, MaskMode::off, MaskMode::off,
       "没有打开。请求会原样发给上游,里面的密钥和个人信息上游都看得到。", Tone::muted},
      {MaskMode::block, MaskMode::block, MaskMode::block,
       "密钥与凭据:拦截 · 个人信息:拦截 · 自定义:拦截", Tone::success},
      {MaskMode::warn, MaskMode::off, MaskMode::block, "密钥与凭据:只提醒 · 自定义:拦截",
       Tone::success},
  };
  for (const auto& c : cases) {
    model::MaskCfg m;
    m.secrets = c.secrets;
    m.personal = c.personal;
    m.custom = c.custom;
    const auto s = pages::privacy::status_text(m);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.tone, c.tone) << c.text;
  }
}

TEST(PrivacyLabels, KindLabelsAndSummaries) {
  EXPECT_EQ(pages::privacy::kind_label("API_KEY"), "API Key");
  // A code without a label of its own is shown unchanged.
  EXPECT_EQ(pages::privacy::kind_label("EMP_ID"), "EMP_ID");
  EXPECT_EQ(pages::privacy::kind_label("email"), "email");  // exact codes only
  EXPECT_EQ(pages::privacy::kind_labels({"EMAIL", "WORD"}),
            (std::vector<std::string>{"邮箱", "自定义词"}));

  auto record = [](std::vector<std::string> kinds) {
    gateway::RequestRecord r;
    // Makes one note per kind, repeats included, so the counting is left to hit_summary.
    for (auto& k : kinds) r.masked.push_back(gateway::MaskNote{std::move(k), 5, "", false});
    return r;
  };
  // The two EMAIL notes are counted together although another kind stands between them; a single
  // hit carries no multiplier.
  EXPECT_EQ(pages::privacy::hit_summary(record({"EMAIL", "API_KEY", "EMAIL"})), "邮箱 ×2、API Key");
  EXPECT_EQ(pages::privacy::hit_summary(record({"EMP_ID", "EMP_ID"})), "EMP_ID ×2");
  EXPECT_EQ(pages::privacy::hit_summary(record({})), "");
  // Counts arrive ready-made here, and two entries of the same kind stay separate.
  EXPECT_EQ(pages::privacy::hit_labels({{"PHONE", 1}, {"PHONE", 12}}),
            (std::vector<std::string>{"手机号", "手机号 ×12"}));
}

}  // namespace
