/*
 * Checks the rules the configuration types apply to their own values, without any JSON or files.
 * Provider is tested for cleaning its base address and for the copy it makes for sharing, Settings
 * for forcing values into range, and Config for its built-in defaults. The last test covers the
 * lookup between enum values and their names.
 */
#include "model/config.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Provider, BaseTrimsWhiteSpaceAndEveryTrailingSlash) {
  model::Provider p;
  p.base_url = " https://h/v1/// ";
  EXPECT_EQ(p.base(), "https://h/v1");
  // U+3000 and U+00A0 are white space outside ASCII, several bytes each in UTF-8, so a byte-wise
  // trim of plain spaces would leave them in.
  p.base_url = "\u3000https://h\u00a0";
  EXPECT_EQ(p.base(), "https://h");
}

TEST(Provider, EmptyBaseFallsBackToTheKindsDefault) {
  for (auto kind : {model::Kind::openai_chat, model::Kind::openai_responses, model::Kind::anthropic,
                    model::Kind::gemini}) {
    // Slashes alone count as empty too: " / " loses its spaces, then its slash, and nothing
    // remains, so the kind's default is used.
    for (const char* base : {"", "   ", "///", " / "}) {
      model::Provider p;
      p.kind = kind;
      p.base_url = base;
      auto b = p.base();
      EXPECT_FALSE(b.empty());
      EXPECT_NE(b.back(), '/');
      EXPECT_EQ(b, model::default_base(kind));
    }
  }
  EXPECT_EQ(model::default_base(model::Kind::openai_chat),
            model::default_base(model::Kind::openai_responses));
}

TEST(Provider, ForShareResetsOnlyNoteBudgetAndBalance) {
  model::Provider p;
  p.id = "abc";
  p.api_keys = {"k"};
  p.headers = {{"a", "b"}};
  model::ModelCfg m;
  m.id = "m";
  p.models = {m};
  p.price_ratio = 0.5;
  p.note = "n";
  p.budget = {model::Period::day, 5};
  p.balance = {true, "u", "p", "$"};
  auto s = p.for_share();
  EXPECT_EQ(s.note, "");
  EXPECT_EQ(s.budget, model::Budget{});
  EXPECT_EQ(s.balance, model::BalanceCfg{});
  // Putting the three reset fields back must give the original again, which shows that the rest
  // was copied, API keys and headers included. A field left at its default above could be reset
  // unnoticed, so new fields need a distinct value here.
  s.note = p.note;
  s.budget = p.budget;
  s.balance = p.balance;
  EXPECT_EQ(s, p);
}

TEST(Settings, SanitizeClampsEachField) {
  // Each row holds four inputs, then the four results. The first two rows lie outside the ranges,
  // for example port 1023 becomes 1024 and 13 attempts become 12; the last two sit on the bounds
  // and must stay unchanged.
  struct Case {
    std::uint16_t port;
    std::uint32_t attempts;
    std::uint64_t first_byte, idle;
    std::uint16_t want_port;
    std::uint32_t want_attempts;
    std::uint64_t want_first_byte, want_idle;
  } cases[] = {
      {0, 0, 0, 9, 1024, 1, 5, 10},
      {1023, 13, 901, 1801, 1024, 12, 900, 1800},
      {1024, 12, 5, 10, 1024, 12, 5, 10},
      {65535, 1, 900, 1800, 65535, 1, 900, 1800},
  };
  for (const auto& c : cases) {
    model::Settings s;
    s.port = c.port;
    s.max_attempts = c.attempts;
    s.first_byte_timeout_secs = c.first_byte;
    s.stream_idle_timeout_secs = c.idle;
    s.sanitize();
    EXPECT_EQ(s.port, c.want_port);
    EXPECT_EQ(s.max_attempts, c.want_attempts);
    EXPECT_EQ(s.first_byte_timeout_secs, c.want_first_byte);
    EXPECT_EQ(s.stream_idle_timeout_secs, c.want_idle);
  }
  // Text fields are treated differently: the proxy and the fallback model are trimmed, while
  // local_key keeps its spaces.
  model::Settings s;
  s.upstream_proxy = "    ";
  s.fallback_model = " gpt-4o ";
  s.local_key = " qv-x ";
  s.sanitize();
  EXPECT_EQ(s.upstream_proxy, "");
  EXPECT_EQ(s.fallback_model, "gpt-4o");
  EXPECT_EQ(s.local_key, " qv-x ");
}

TEST(Config, DefaultDiffersFromPlainPolicies) {
  auto c = model::Config::make_default();
  EXPECT_EQ(c.v, 1u);
  EXPECT_EQ(c.policies.mask.secrets, model::MaskMode::mask);
  EXPECT_TRUE(c.policies.clamp_output);
  EXPECT_NE(c.policies, model::Policies{});
  EXPECT_EQ(c.settings, model::Settings{});
  EXPECT_EQ(c.settings.port, 18800);
}

TEST(Enums, NamesRoundTripExactly) {
  EXPECT_EQ(model::name_of(model::Kind::openai_responses), "openai_responses");
  EXPECT_EQ(model::enum_from_name<model::Strategy>("least_used"), model::Strategy::least_used);
  // Lookup is case-sensitive, and an unknown name gives an empty result rather than a default
  // variant.
  EXPECT_FALSE(model::enum_from_name<model::Theme>("Dark"));
}

}  // namespace
