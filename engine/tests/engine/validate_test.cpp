/*
 * Checks how the settings of a provider are repaired or refused, one group of fields per test,
 * along with the proxy check and the label shown for a key. Tests start from a default provider,
 * which is itself acceptable, and change only the fields in question, so a refusal can be traced
 * to them. Repairs are read from the returned copy, and refusals are compared by their full text.
 * Since one provider is often reused within a test, fields are reset before the next group is
 * tried.
 */
#include "engine/config/validate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

namespace cfg = engine::config;
using model::Provider;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Success maps to a marker that equals none of the expected messages, so an input wrongly accepted
// fails the comparison visibly.
std::string refusal(const common::Result<Provider>& r) {
  return r.ok() ? "(accepted)" : r.message();
}

// A refusal marks the test as failed but does not stop it; the caller then goes on with a default
// provider instead of reading the value of a failed result.
Provider clean_ok(Provider p) {
  auto r = cfg::clean_provider(std::move(p));
  EXPECT_TRUE(r.ok()) << refusal(r);
  return r.ok() ? r.value() : Provider{};
}

Provider with_base(std::string_view url) {
  Provider p;
  p.base_url = url;
  return p;
}

TEST(CleanProvider, NameAndNote) {
  Provider p;
  p.kind = model::Kind::gemini;
  // Whitespace, the control character and the ideographic space all vanish, so the name falls back
  // to the default for the provider's kind.
  p.name = " \t\x01\u3000";
  // An overlong note is cut to 200 characters and not refused.
  p.note = std::string(250, 'n');
  auto c = clean_ok(p);
  EXPECT_EQ(c.name, "Google Gemini");
  EXPECT_EQ(c.note.size(), 200u);

  const std::pair<model::Kind, std::string_view> defaults[] = {
      {model::Kind::openai_chat, "OpenAI 兼容 (Chat)"},
      {model::Kind::openai_responses, "OpenAI Responses"},
      {model::Kind::anthropic, "Anthropic"},
  };
  for (auto [kind, name] : defaults) {
    Provider q;
    q.kind = kind;
    EXPECT_EQ(clean_ok(q).name, name);
  }

  p.name = std::string(10, 'x') + std::string(40, 'y');
  // Names are cut at 40 characters: of the 50 given, the 10 x and the first 30 y remain.
  EXPECT_EQ(clean_ok(p).name, std::string(10, 'x') + std::string(30, 'y'));
  p.name = "名字\t甲";
  EXPECT_EQ(clean_ok(p).name, "名字甲");
}

TEST(CleanProvider, BaseAddress) {
  EXPECT_EQ(clean_ok(with_base("  https://h/v1///  ")).base_url, "https://h/v1");
  EXPECT_EQ(clean_ok(with_base("HTTP://Host:8080/Path")).base_url, "HTTP://Host:8080/Path")
      << "the text is kept as typed, not the parser's form";
  // Slashes alone strip down to nothing, and an empty address is accepted.
  EXPECT_EQ(clean_ok(with_base("///")).base_url, "");
  EXPECT_EQ(clean_ok(with_base("")).base_url, "");

  const std::string_view query = "地址里不要带 ? 或 # 之后的内容";
  const std::string_view scheme = "地址写得不对,要以 http:// 或 https:// 开头";
  // The mere presence of ? or # is enough for the first message, even with nothing behind it. A
  // missing host, a port above 65535 and a space in the host share the message about the scheme.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"https://h/v1#", query},  {"https://h/v1?x", query},
      {"https://h/v1?/", query}, {"https://h?", query},
      {"ftp://h", scheme},       {"h.com", scheme},
      {"http://", scheme},       {"https://h:70000/v1", scheme},
      {"socks5://h", scheme},    {"https://a b/", scheme},
  };
  for (auto [url, message] : refused)
    EXPECT_EQ(refusal(cfg::clean_provider(with_base(url))), message) << url;
}

TEST(CleanProvider, ApiKeys) {
  Provider p;
  p.api_keys = {" a ", "a", "", "b", "\u3000"};
  EXPECT_EQ(clean_ok(p).api_keys, (std::vector<std::string>{"a", "b"}));

  p.api_keys.clear();
  for (int i = 0; i < 50; ++i) p.api_keys.push_back("k" + std::to_string(i));
  // This makes 51 entries but still 50 different keys. Repeats are dropped before counting, so
  // only the later "k50" goes over the limit.
  p.api_keys.push_back("k0");
  EXPECT_EQ(clean_ok(p).api_keys.size(), 50u) << "repeats do not count";
  p.api_keys.push_back("k50");
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "API Key 最多 50 个");
}

TEST(CleanProvider, Headers) {
  Provider p;
  // An entry whose name and value are both blank is dropped, while a name with an empty value is
  // kept. A tab inside a value is allowed.
  p.headers = {{" X-Mixed-Case ", " v "}, {" ", "  "}, {"b", ""}, {"Tab", "a\tb"}};
  auto c = clean_ok(p);
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{
                           {"X-Mixed-Case", "v"}, {"b", ""}, {"Tab", "a\tb"}}));

  p.headers = {{"X", "1"}, {" X", "2"}};
  EXPECT_EQ(clean_ok(p).headers, (std::map<std::string, std::string>{{"X", "1"}}))
      << "stored order: \" X\" sorts first, the later \"X\" replaces it";

  // Names may not be empty or contain spaces, parentheses or non-ASCII letters. Values may not
  // contain non-ASCII text, DEL or line breaks; a line break would end the header early on the
  // wire.
  const std::pair<std::map<std::string, std::string>, std::string_view> refused[] = {
      {{{"X Bad", "v"}}, "请求头名称不合法:X Bad"},
      {{{"", "v"}}, "请求头名称不合法:"},
      {{{"X(y)", "v"}}, "请求头名称不合法:X(y)"},
      {{{"名", "v"}}, "请求头名称不合法:名"},
      {{{"X-A", "值"}}, "请求头「X-A」的值不合法"},
      {{{"X-A", "a\nb"}}, "请求头「X-A」的值不合法"},
      {{{"X-A", "a\x7f"}}, "请求头「X-A」的值不合法"},
  };
  for (const auto& [headers, message] : refused) {
    p.headers = headers;
    EXPECT_EQ(refusal(cfg::clean_provider(p)), message);
  }

  p.headers.clear();
  for (int i = 0; i < 31; ++i) p.headers["H" + std::to_string(i)] = "v";
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "额外请求头最多 30 条");
  // H0 to H30 are 31 entries, so removing one lands exactly on the limit.
  p.headers.erase("H0");
  EXPECT_EQ(clean_ok(p).headers.size(), 30u);
}

TEST(CleanProvider, Proxy) {
  Provider p;
  p.proxy = "  socks5h://127.0.0.1:1080 ";
  EXPECT_EQ(clean_ok(p).proxy, "socks5h://127.0.0.1:1080");
  p.proxy = "127.0.0.1:1080";
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "代理地址要以 http://、https:// 或 socks5:// 开头");
  // The prefix is accepted here, but no host follows, so the second of the two proxy messages
  // appears.
  p.proxy = "http://";
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "代理地址格式不对");
}

// The scheme prefix is compared first, without regard to case, and only then is the rest examined;
// each stage has its own message. Nothing is trimmed here, so a leading space fails the prefix,
// although clean_provider accepts one because it trims beforehand.
TEST(ValidProxy, PrefixThenParse) {
  for (std::string_view ok : {"SOCKS5H://HOST:1080", "http://127.0.0.1:7890", "https://p",
                              "socks5://u:p@h:1", "Http://h"}) {
    auto st = cfg::valid_proxy(ok);
    EXPECT_TRUE(st.ok()) << ok << ": " << (st.ok() ? "" : st.message());
  }
  // The first four entries fail on the prefix. The others get past it and fail on the host, the
  // port (65535 is the highest) or a path or query.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "代理地址要以 http://、https:// 或 socks5:// 开头"},
      {" http://h", "代理地址要以 http://、https:// 或 socks5:// 开头"},
      {"socks4://h", "代理地址要以 http://、https:// 或 socks5:// 开头"},
      {"h:1080", "代理地址要以 http://、https:// 或 socks5:// 开头"},
      {"http://", "代理地址格式不对"},
      {"http://h:65536", "代理地址格式不对"},
      {"socks5://h:99999", "代理地址格式不对"},
      {"http://a b", "代理地址格式不对"},
      // Web addresses the client pool cannot use as a proxy.
      {"socks5://", "代理地址格式不对"},
      {"SOCKS5H://", "代理地址格式不对"},
      {"socks5://:1080", "代理地址格式不对"},
      {"http://h:8080/path", "代理地址格式不对"},
      {"http://h?x=1", "代理地址格式不对"},
  };
  for (auto [proxy, message] : refused) {
    auto st = cfg::valid_proxy(proxy);
    ASSERT_FALSE(st.ok()) << proxy;
    EXPECT_EQ(st.message(), message) << proxy;
  }
}

TEST(CleanProvider, Models) {
  Provider p;
  // The negative rate becomes 1, the context is capped at 100,000,000 and the output at
  // 10,000,000.
  model::ModelCfg a{"  GPT-4o ", -1, std::nullopt, 200'000'000, 20'000'000};
  model::ModelCfg b{"gpt-4o", 2, std::nullopt, 0, 0};
  model::ModelCfg c{"Ünï", 5e6, model::Price{200'000, 1, 0, 0}, 5, 6};
  model::ModelCfg d{"üNÏ", 1, std::nullopt, 0, 0};
  model::ModelCfg e{"  ", 1, std::nullopt, 0, 0};
  model::ModelCfg f{"f", 0, model::Price{1, 2, 0.5, 0.25}, 0, 0};
  // Six entries give three: b repeats a and d repeats c when case is ignored, and e has a blank
  // id. The first of each pair is kept with its own numbers.
  p.models = {a, b, c, d, e, f};
  auto got = clean_ok(p).models;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "GPT-4o");
  EXPECT_EQ(got[0].rate, 1.0);
  EXPECT_EQ(got[0].context, 100'000'000u);
  EXPECT_EQ(got[0].max_output, 10'000'000u);
  EXPECT_EQ(got[1].id, "Ünï") << "non-ASCII letters are compared without case too";
  EXPECT_EQ(got[1].rate, 1'000'000.0);
  EXPECT_FALSE(got[1].price.has_value()) << "an input price above 100,000 drops the price";
  EXPECT_EQ(got[1].context, 5u);
  // A rate of 0 is a valid value and is not replaced by 1 as a negative one is.
  EXPECT_EQ(got[2].rate, 0.0);
  EXPECT_EQ(got[2].price, (model::Price{1, 2, 0.5, 0.25}));

  // Each price has a single bad component, and that is enough to drop the whole price; nothing is
  // clamped. The NaN rate set below falls back to 1 on its own.
  const model::Price dropped[] = {
      {1, 100'001, 0, 0}, {-1, 1, 0, 0}, {1, 1, kNaN, 0}, {1, 1, 0, kInf}};
  for (const auto& price : dropped) {
    p.models = {model::ModelCfg{"m", kNaN, price, 0, 0}};
    auto m = clean_ok(p).models.at(0);
    EXPECT_FALSE(m.price.has_value());
    EXPECT_EQ(m.rate, 1.0);
  }
  p.models = {model::ModelCfg{"m", 1, model::Price{100'000, 100'000, 1e9, 1e9}, 0, 0}};
  EXPECT_TRUE(clean_ok(p).models.at(0).price.has_value()) << "only input and output are capped";

  p.models = {model::ModelCfg{std::string(200, 'x'), 1, std::nullopt, 0, 0}};
  EXPECT_EQ(clean_ok(p).models.size(), 1u);
  p.models = {model::ModelCfg{" " + std::string(201, 'x'), 1, std::nullopt, 0, 0}};
  // The leading space does not count, but 201 characters remain. The message quotes only the first
  // 30 of them.
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "模型名太长了:" + std::string(30, 'x') + "…");

  p.models.clear();
  for (int i = 0; i < 1001; ++i) {
    p.models.emplace_back();
    p.models.back().id = "m" + std::to_string(i);
  }
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "一个服务商最多 1000 个模型");
  // "M0" repeats "m0" without regard to case, and repeats go before counting, so 1001 entries
  // shrink to the permitted 1000.
  p.models.back().id = "M0";
  EXPECT_EQ(clean_ok(p).models.size(), 1000u);
}

TEST(CleanProvider, RatioAndBudget) {
  struct Case {
    double in;
    double ratio;
    double budget;
  };
  // The same input feeds both fields. Finite values above the cap are lowered, so 5000 gives a
  // ratio of 1000 but stays 5000 as a budget. Negative, infinite and NaN inputs fall back to 1 for
  // the ratio and 0 for the budget.
  const Case cases[] = {
      {0, 0, 0},  {0.5, 0.5, 0.5}, {5000, 1000, 5000}, {2e9, 1000, 1e9},
      {-1, 1, 0}, {kInf, 1, 0},    {-kInf, 1, 0},      {kNaN, 1, 0},
  };
  for (const auto& c : cases) {
    Provider p;
    p.price_ratio = c.in;
    p.budget = model::Budget{model::Period::week, c.in};
    auto got = clean_ok(p);
    EXPECT_EQ(got.price_ratio, c.ratio) << c.in;
    EXPECT_EQ(got.budget.limit, c.budget) << c.in;
    EXPECT_EQ(got.budget.period, model::Period::week);
  }
}

TEST(CleanProvider, BodyAdditionsAndRemovals) {
  Provider p;
  p.body_set = "  {\"top_p\": 0.9}\n";
  // Only the surrounding whitespace goes; the JSON inside is kept as written and not reformatted.
  EXPECT_EQ(clean_ok(p).body_set, "{\"top_p\": 0.9}");

  p.body_set = "[1]";
  EXPECT_EQ(refusal(cfg::clean_provider(p)),
            "附加请求体要写成一个 JSON 对象,比如 {\"top_p\": 0.9}");
  p.body_set = "{\"a\": ";
  EXPECT_TRUE(refusal(cfg::clean_provider(p)).starts_with("附加请求体不是合法的 JSON:"))
      << refusal(cfg::clean_provider(p));
  EXPECT_GT(refusal(cfg::clean_provider(p)).size(),
            std::string("附加请求体不是合法的 JSON:").size());
  // Where and what, in the user's language; the reader's English stays in the log.
  const std::pair<std::string, std::string> faults[] = {
      {"{\"a\": ", "附加请求体不是合法的 JSON:第 1 行第 5 列内容没写完,可能少了括号或引号"},
      {"x", "附加请求体不是合法的 JSON:第 1 行第 1 列写法不对"},
      {"{\"a\": 1,\n \"b\": tru}", "附加请求体不是合法的 JSON:第 2 行第 7 列写法不对"},
      {"{\"a\": 1} 2",
       "附加请求体不是合法的 JSON:第 1 行第 10 列后面多了内容(一个 JSON 对象在这之前已经结束)"},
  };
  for (const auto& [body, message] : faults) {
    p.body_set = body;
    EXPECT_EQ(refusal(cfg::clean_provider(p)), message) << body;
  }

  // 20,001 bytes of valid JSON are refused for their length.
  p.body_set = "{\"a\":\"" + std::string(20001 - 8, 'x') + "\"}";
  ASSERT_EQ(p.body_set.size(), 20001u);
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "附加请求体太长了");
  // Index 6 is the first x after the six bytes that open the object and its string, so the JSON
  // stays valid and is exactly 20,000 bytes long.
  p.body_set.erase(6, 1);
  EXPECT_EQ(clean_ok(p).body_set.size(), 20000u);
  // An empty body is acceptable, so the refusals below can only come from the list of removed
  // fields.
  p.body_set.clear();

  p.body_drop = {" top_p ", "top_p", "", "a.b"};
  EXPECT_EQ(clean_ok(p).body_drop, (std::vector<std::string>{"top_p", "a.b"}));
  p.body_drop = {std::string(101, 'x')};
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "要删除的字段路径太长了");
  p.body_drop.clear();
  for (int i = 0; i < 31; ++i) p.body_drop.push_back("f" + std::to_string(i));
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "要删除的字段最多 30 个");
}

TEST(CleanProvider, BalanceQuery) {
  Provider p;
  p.balance = model::BalanceCfg{false, " not a url ", " data.\tleft ", " 人民币元元元元 "};
  auto got = clean_ok(p).balance;
  EXPECT_EQ(got.url, "not a url") << "only checked while the query is on";
  EXPECT_EQ(got.path, "data.left");
  // The unit is cut to six characters, counted as characters and not as bytes.
  EXPECT_EQ(got.unit, "人民币元元元");

  p.balance.on = true;
  EXPECT_EQ(refusal(cfg::clean_provider(p)),
            "余额查询的地址写得不对,要以 http:// 或 https:// 开头");
  // The {key} placeholder is kept as written, and ? and # are allowed here, unlike in the base
  // address.
  p.balance.url = "https://{key}.example.com/balance?k={key}#x";
  EXPECT_EQ(clean_ok(p).balance.url, "https://{key}.example.com/balance?k={key}#x");
  // An empty address is accepted even while the query is on.
  p.balance.url = "";
  EXPECT_TRUE(cfg::clean_provider(p).ok());
  p.balance.url = "ftp://h/{key}";
  EXPECT_FALSE(cfg::clean_provider(p).ok());
}

TEST(CleanProvider, FirstRefusalWins) {
  // Three faults are planted at once. The address is reported first; with it cleared, the number
  // of keys is reported ahead of the body.
  Provider p = with_base("ftp://h");
  p.api_keys.assign(60, "");
  // The keys must all differ, or dropping repeats would bring them under the limit.
  for (int i = 0; i < 60; ++i) p.api_keys[static_cast<std::size_t>(i)] = std::to_string(i);
  p.body_set = "[]";
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "地址写得不对,要以 http:// 或 https:// 开头");
  p.base_url.clear();
  EXPECT_EQ(refusal(cfg::clean_provider(p)), "API Key 最多 50 个");
}

// The index counts from 0 and the label from 1. The last four characters appear only for keys of
// at least 12 characters: 12 letters show "ijkl", 11 show nothing. The last case has 12 Chinese
// characters, so bytes are not what is counted.
TEST(KeyLabel, ShowsOnlyTheTail) {
  EXPECT_EQ(cfg::key_label(0, "abcdefghijkl"), "Key 1 · …ijkl");
  EXPECT_EQ(cfg::key_label(0, "abcdefghijk"), "Key 1");
  EXPECT_EQ(cfg::key_label(4, ""), "Key 5");
  EXPECT_EQ(cfg::key_label(1, "密钥一二三四五六七八九十"), "Key 2 · …七八九十");
}

}  // namespace
