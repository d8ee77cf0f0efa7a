/*
 * Feeds literal JSON replies to the balance readers and checks the amounts or the exact error text
 * that come back, then checks the helpers around them: path walking, total formatting, origin
 * extraction and key filling. J parses each reply, a reader turns it into a Reading, and amounts
 * or error_of unwraps that Reading after checking that it succeeded or failed as expected. The
 * larger tests are tables whose rows name themselves on failure. No state is shared between the
 * tests, so they can run in any order.
 */
#include "balance/balance.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using balance::Amount;
using balance::Reading;

// Malformed text makes parse throw, so a typo in a test literal fails the test before a reader
// sees it.
boost::json::value J(const char* text) { return boost::json::parse(text); }

// Uses EXPECT because the ASSERT macros need a function returning void. After a failed check it
// hands back an empty list, so amounts() is not called on a Reading that holds an error.
std::vector<Amount> amounts(const Reading& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.amounts() : std::vector<Amount>{};
}

// The mirror of amounts: error() is read only when the Reading really failed.
std::string error_of(const Reading& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error();
}

TEST(Balance, OpenRouterSubtractsUsageAndNeverGoesNegative) {
  // 12.5 - 20 is -7.5, which is raised to 0. One number comes as text and the other as a JSON
  // number, so both forms are read in one reply.
  EXPECT_EQ(
      amounts(balance::openrouter(J(R"({"data": {"total_credits": "12.5", "total_usage": 20}})"))),
      (std::vector<Amount>{{0.0, "$"}}));
  EXPECT_EQ(amounts(balance::openrouter(J(R"({"data": {"total_credits": 12.5}})"))),
            (std::vector<Amount>{{12.5, "$"}}));
  // Usage that is absent or not a number counts as 0 and leaves the credits whole. Credits have no
  // such default: without them the reading fails.
  EXPECT_EQ(
      amounts(balance::openrouter(J(R"({"data": {"total_credits": 10, "total_usage": "x"}})"))),
      (std::vector<Amount>{{10.0, "$"}}));
  EXPECT_EQ(error_of(balance::openrouter(J(R"({"data": {"total_credits": null}})"))),
            "返回的内容里没有找到余额");
}

TEST(Balance, NumericValuesAreFiniteNumbersOrTrimmedDecimalTexts) {
  struct Case {
    const char* reply;
    // No value means the reply must give the error instead of an amount.
    std::optional<double> want;
  };
  // Text such as "inf" and "nan" is accepted by common text-to-double conversions, so it has to be
  // turned away explicitly. 1e400 is valid JSON but too large for a double. true is not taken as
  // 1, and [1] is not unwrapped.
  const Case cases[] = {
      {R"({"data": {"totalBalance": " 3.2 "}})", 3.2},
      {R"({"data": {"totalBalance": "-4"}})", -4.0},
      {R"({"data": {"totalBalance": "+4"}})", 4.0},
      {R"({"data": {"totalBalance": 7}})", 7.0},
      {R"({"data": {"totalBalance": "abc"}})", std::nullopt},
      {R"({"data": {"totalBalance": "inf"}})", std::nullopt},
      {R"({"data": {"totalBalance": "nan"}})", std::nullopt},
      {R"({"data": {"totalBalance": 1e400}})", std::nullopt},
      {R"({"data": {"totalBalance": true}})", std::nullopt},
      {R"({"data": {"totalBalance": [1]}})", std::nullopt},
      {R"({"data": {"totalBalance": ""}})", std::nullopt},
      {R"({"data": {}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The unit comes from the caller and must reach the amount unchanged.
    auto r = balance::siliconflow(J(c.reply), "¥");
    if (c.want) {
      EXPECT_EQ(amounts(r), (std::vector<Amount>{{*c.want, "¥"}})) << c.reply;
    } else {
      EXPECT_EQ(error_of(r), "返回的内容里没有找到余额") << c.reply;
    }
  }
  // A negative balance is kept here, whereas openrouter raises it to 0.
  EXPECT_EQ(amounts(balance::moonshot(J(R"({"data": {"available_balance": -1.5}})"), "$")),
            (std::vector<Amount>{{-1.5, "$"}}));
}

TEST(Balance, DeepSeekReadsEveryUsableElementWithItsCurrency) {
  // Codes are matched without regard to case: cny and rmb both give ¥. A code without a known
  // symbol is upper-cased and followed by a space, so jpy gives "JPY ". A missing or non-text code
  // still yields an amount, but without a unit.
  auto r = balance::deepseek(J(R"({"balance_infos": [
      {"currency": "cny", "total_balance": "10"},
      {"currency": "USD", "total_balance": 1.5},
      {"total_balance": 2},
      {"currency": "EUR"},
      {"currency": "jpy", "total_balance": 3},
      {"currency": "", "total_balance": 4},
      {"currency": 5, "total_balance": 5},
      {"currency": "rmb", "total_balance": 6},
      {"currency": "eur", "total_balance": 7}]})"));
  // Nine elements give eight amounts, because the first EUR element has no total_balance. Reply
  // order is kept, and the two ¥ amounts stay apart; adding them up is left to total_text.
  EXPECT_EQ(amounts(r), (std::vector<Amount>{{10.0, "¥"},
                                             {1.5, "$"},
                                             {2.0, ""},
                                             {3.0, "JPY "},
                                             {4.0, ""},
                                             {5.0, ""},
                                             {6.0, "¥"},
                                             {7.0, "€"}}));
  // The reading fails when no element is usable, whether the list is empty, has the wrong type, is
  // absent, or holds only elements without a number.
  for (const char* bad : {R"({"balance_infos": []})", R"({"balance_infos": {}})", R"([1])",
                          R"({"balance_infos": [{"currency": "USD"}]})"})
    EXPECT_EQ(error_of(balance::deepseek(J(bad))), "返回的内容里没有找到余额") << bad;
}

// The first reply gives the limit in dollars, the second the usage in cents. When usage exceeds
// the limit the result is 0: 1000 cents are 10, and 3 - 10 would be -7.
TEST(Balance, NewApiLimitMinusUsageInCents) {
  // 1234 cents are 12.34. The expected value is written as a subtraction because its double result
  // need not equal the literal 7.66.
  EXPECT_EQ(
      amounts(balance::new_api(J(R"({"hard_limit_usd": 20})"), J(R"({"total_usage": 1234})"))),
      (std::vector<Amount>{{20.0 - 12.34, "$"}}));
  EXPECT_EQ(balance::total_text(amounts(
                balance::new_api(J(R"({"hard_limit_usd": 20})"), J(R"({"total_usage": 1234})")))),
            "$7.66");
  // A limit this large is read as no limit, shown by an Amount without a number that still carries
  // its unit.
  EXPECT_EQ(amounts(balance::new_api(J(R"({"hard_limit_usd": 100000000})"), J("{}"))),
            (std::vector<Amount>{{std::nullopt, "$"}}));
  EXPECT_EQ(balance::total_text(
                amounts(balance::new_api(J(R"({"hard_limit_usd": 100000000})"), J("{}")))),
            "不限额");
  // The fallback limit may be text, and a usage reply of null counts as no usage.
  EXPECT_EQ(amounts(balance::new_api(J(R"({"system_hard_limit_usd": "5"})"), J("null"))),
            (std::vector<Amount>{{5.0, "$"}}));
  // hard_limit_usd wins when present, even when the other is there too.
  EXPECT_EQ(amounts(balance::new_api(J(R"({"hard_limit_usd": 3, "system_hard_limit_usd": 9})"),
                                     J(R"({"total_usage": 1000})"))),
            (std::vector<Amount>{{0.0, "$"}}));
  // The fallback is for an absent hard_limit_usd. A null one is present, so the 9 is not used and
  // the reading fails.
  EXPECT_EQ(error_of(balance::new_api(J(R"({"hard_limit_usd": null, "system_hard_limit_usd": 9})"),
                                      J("{}"))),
            "返回的内容里没有找到余额");
  EXPECT_EQ(error_of(balance::new_api(J("[]"), J("{}"))), "返回的内容里没有找到余额");
}

TEST(Balance, CustomExpressions) {
  const auto reply = J(R"({"data": {"quota": 1000000, "balance": "2.5", "list": [{"left": 4}]}})");
  // 1000000 / 500000 is 2, and the spaces around the unit are trimmed.
  EXPECT_EQ(amounts(balance::custom(reply, "data.quota / 500000", " ¥ ")),
            (std::vector<Amount>{{2.0, "¥"}}));
  EXPECT_EQ(amounts(balance::custom(reply, "  data.balance  ", "$")),
            (std::vector<Amount>{{2.5, "$"}}));
  EXPECT_EQ(amounts(balance::custom(reply, "data.balance * 2", "")),
            (std::vector<Amount>{{5.0, ""}}));
  EXPECT_EQ(amounts(balance::custom(reply, "data.balance + 1", "")),
            (std::vector<Amount>{{3.5, ""}}));
  // 2.5 - 3 stays at -0.5; custom results are not raised to 0.
  EXPECT_EQ(amounts(balance::custom(reply, "data.balance - 3", "")),
            (std::vector<Amount>{{-0.5, ""}}));
  EXPECT_EQ(amounts(balance::custom(reply, "data.list.0.left", "")),
            (std::vector<Amount>{{4.0, ""}}));

  // One message covers the malformed expressions: an operator lacking a space, an operator other
  // than + - * /, or the wrong number of words.
  const std::string bad_expr = "取数字的路径写法不对,比如 data.balance 或 data.quota / 500000";
  EXPECT_EQ(error_of(balance::custom(reply, "data.quota /500000", "")), bad_expr);
  EXPECT_EQ(error_of(balance::custom(reply, "data.quota % 2", "")), bad_expr);
  EXPECT_EQ(error_of(balance::custom(reply, "", "")), bad_expr);
  EXPECT_EQ(error_of(balance::custom(reply, "a b c d", "")), bad_expr);
  EXPECT_EQ(error_of(balance::custom(reply, "data.quota / x", "")), "路径里的「x」不是数字");
  // Reported as an error, since dividing doubles by zero would give infinity instead of a balance.
  EXPECT_EQ(error_of(balance::custom(reply, "data.quota / 0", "")), "不能除以 0");
  // A missing path is reported before the division by zero; a bad operand before the reply.
  EXPECT_EQ(error_of(balance::custom(reply, "data.nothing / 0", "")),
            "返回的内容里没有找到「data.nothing」");
  EXPECT_EQ(error_of(balance::custom(reply, "data.nothing / x", "")), "路径里的「x」不是数字");
}

TEST(Balance, ValueAtWalksObjectsAndArrays) {
  const auto reply = J(R"({"data": {"balance": 1, "list": [10, 11, 12]}})");
  // Passes the result of value_at straight to numeric, so a path that leads nowhere comes out as
  // no value.
  auto at = [&](const char* path) -> std::optional<double> {
    return balance::numeric(balance::value_at(reply, path));
  };
  // Empty segments are skipped, so doubled, leading and trailing dots do no harm.
  EXPECT_EQ(at("data..balance"), 1.0);
  EXPECT_EQ(at(".data.balance."), 1.0);
  // Array segments are parsed as numbers: "01" is index 1 and gives 11, "+2" is index 2 and gives
  // 12. Negative, past-the-end and non-numeric segments find nothing.
  EXPECT_EQ(at("data.list.01"), 11.0);
  EXPECT_EQ(at("data.list.+2"), 12.0);
  EXPECT_EQ(at("data.list.-1"), std::nullopt);
  EXPECT_EQ(at("data.list.3"), std::nullopt);
  EXPECT_EQ(at("data.list.x"), std::nullopt);
  EXPECT_EQ(at("data.balance.x"), std::nullopt);
  EXPECT_EQ(at("Data.balance"), std::nullopt);
  // Compared by address: the result points into the caller's document, so it is valid only as long
  // as that document is.
  EXPECT_EQ(balance::value_at(reply, ""), &reply);
}

TEST(Balance, TotalText) {
  struct Case {
    std::vector<Amount> in;
    std::string want;
  };
  // Amounts are summed per unit, in order of first appearance: 1.5 + 2.0 gives $3.50 ahead of
  // ¥10.00. One unlimited amount makes its whole unit unlimited but leaves other units alone. The
  // small 0.005 gets four decimals, since two would hide its value, while exact zero keeps two.
  const Case cases[] = {
      {{{1.5, "$"}, {10.0, "¥"}, {2.0, "$"}}, "$3.50 + ¥10.00"},
      {{{0.005, "$"}}, "$0.0050"},
      {{{0.0, "$"}}, "$0.00"},
      {{{std::nullopt, "$"}, {5.0, "$"}}, "不限额"},
      {{{5.0, "$"}, {std::nullopt, "$"}, {1.0, "¥"}}, "不限额 + ¥1.00"},
      {{{7.0, ""}}, "7.00"},
      {{{-1.5, "$"}}, "$-1.50"},
      {{{0.125, "$"}}, "$0.12"},  // an exact tie goes to the even digit
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(balance::total_text(c.in), c.want);
}

TEST(Balance, OriginOf) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // The origin keeps scheme, host and any port that is not the scheme's default; path and query
  // are dropped. An address without a host, such as a mailto one, has no origin.
  const Case cases[] = {
      {"https://10.0.0.5:8443/v1/", "https://10.0.0.5:8443"},
      {"https://api.example.com:443/v1", "https://api.example.com"},
      {"http://api.example.com:80", "http://api.example.com"},
      {"http://api.example.com:8080/x?y=1", "http://api.example.com:8080"},
      {"HTTPS://API.Example.COM/v1", "https://api.example.com"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"  https://openrouter.ai/api/v1  ", "https://openrouter.ai"},
      {"not a url", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"", std::nullopt},
      // Hosts as a browser reads them.
      {"http:example.com", "http://example.com"},
      {"https://%65xample.com/", "https://example.com"},
      {"https://0x7f.1/", "https://127.0.0.1"},
      {"https://Bücher.Example/v1", "https://xn--bcher-kva.example"},
      {"https://example.com:0443/", "https://example.com"},
      {"https://example.com:65536/", std::nullopt},
      {"http://", std::nullopt},
  };
  // Rows from the browser group rely on host rewriting: in 0x7f.1 the first part is 127 and the
  // last part fills the remaining three bytes, giving 127.0.0.1. Port 0443 equals 443 and is
  // dropped, while 65536 is one above the highest port.
  for (const auto& c : cases) EXPECT_EQ(balance::origin_of(c.in), c.want) << c.in;
}

TEST(Balance, FillKey) {
  EXPECT_EQ(balance::fill_key("Bearer {key}", "sk-1"), "Bearer sk-1");
  // Each full placeholder is replaced; the incomplete {ke} stays as it is.
  EXPECT_EQ(balance::fill_key("{key}{key}-{ke}", "a"), "aa-{ke}");
  // Inserted text is not scanned again. The inner {key} is replaced by the same text, so a
  // repeated scan would find it forever.
  EXPECT_EQ(balance::fill_key("{{key}}", "{key}"), "{{key}}");
  EXPECT_EQ(balance::fill_key("", "k"), "");
  EXPECT_EQ(balance::fill_key("none", "k"), "none");
}

}  // namespace
