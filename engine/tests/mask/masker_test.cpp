#include "mask/mask.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

namespace mask {
namespace {

using model::MaskMode;
using testing::alnum;
using testing::cfg;
using ::testing::ElementsAre;
using testing::local_key;

boost::json::value chat_body(std::string_view content) {
  return boost::json::value{
      {"model", "gpt-4o"},
      {"messages", boost::json::array{{{"role", "user"}, {"content", content}}}}};
}

std::string content_of(const boost::json::value& body) {
  return std::string(body.at("messages").at(0).at("content").as_string());
}

bool placeholder_shaped(std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()),
                        R"(\{\{[A-Z][A-Z0-9_]*_[a-z2-7]{8}\}\})");
}

TEST(MaskerBuild, RuleListFollowsModes) {
  EXPECT_TRUE(Masker::create(cfg(MaskMode::off))->rules().empty());

  auto warn = Masker::create(cfg(MaskMode::warn));
  ASSERT_EQ(warn->rules().size(), 9u);
  const char* kinds[] = {"PRIVATE_KEY", "API_KEY", "TOKEN",  "PASSWORD", "SECRET",
                         "SECRET",      "SECRET",  "SECRET", "SECRET"};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(warn->rules()[i].kind, kinds[i]);
    EXPECT_EQ(warn->rules()[i].mode, MaskMode::warn);
    EXPECT_EQ(warn->rules()[i].category, Category::secrets);
  }

  auto c = cfg(MaskMode::mask, MaskMode::block, MaskMode::warn);
  c.words = {"alpha"};
  c.rules = {{"my key", "k-[0-9]+"}, {"bad", "a*"}, {"broken", "(abc"}, {"grp", "id=([0-9]+)"}};
  auto all = Masker::create(c);
  ASSERT_EQ(all->rules().size(), 14u + 1 + 2);
  EXPECT_EQ(all->rules()[13].kind, "BANK_CARD");
  EXPECT_EQ(all->rules()[13].mode, MaskMode::block);
  EXPECT_EQ(all->rules()[14].kind, "WORD");
  EXPECT_EQ(all->rules()[14].mode, MaskMode::warn);
  EXPECT_EQ(all->rules()[15].kind, "MY_KEY");
  EXPECT_EQ(all->rules()[15].label, "my key");
  EXPECT_EQ(all->rules()[15].group, 0);
  EXPECT_EQ(all->rules()[16].kind, "GRP");
  EXPECT_EQ(all->rules()[16].group, 1);
  EXPECT_TRUE(all->has_combined_matcher());
}

TEST(MaskerBuild, OnlyFirstFiftyCustomRules) {
  auto c = cfg(MaskMode::off, MaskMode::off, MaskMode::mask);
  for (int i = 0; i < 51; ++i) c.rules.push_back({fmt::format("r{}", i), fmt::format("zz{}q", i)});
  auto m = Masker::create(c);
  EXPECT_EQ(m->rules().size(), 50u);
  EXPECT_TRUE(m->preview("x zz50q y").notes.empty());
  EXPECT_EQ(m->preview("x zz49q y").notes.size(), 1u);
}

TEST(ValidatePattern, Messages) {
  EXPECT_EQ(validate_pattern("   ").message(), "正则不能是空的");
  EXPECT_EQ(validate_pattern("a*").message(), "这条正则连空文字都能匹配,会把所有内容都换掉");
  auto syntax = validate_pattern("(abc");
  ASSERT_FALSE(syntax.ok());
  EXPECT_FALSE(syntax.message().empty());
  EXPECT_EQ(syntax.message().find('\n'), std::string::npos);
  EXPECT_EQ(syntax.message(), "少了右括号「)」(在「(abc」这里)");
  // The engine's English wording stays in the log: the user reads what and where in Chinese.
  const std::pair<std::string, std::string> refused[] = {
      {"abc)", "多了一个右括号「)」"},
      {"[a-", "少了右方括号「]」"},
      {"[z-a]", "字符范围写得不对"},
      {"a\\", "末尾多了一个反斜杠"},
      {"*a", "「*」「+」「?」前面没有要重复的内容"},
      {"a{2000}", "重复次数写得不对(最多 1000)"},
      {"a**", "重复符号用得不对"},
      {"(?<", "不支持这种「(?」写法"},
      {"\\q", "反斜杠转义写得不对"},
  };
  for (const auto& [pattern, what] : refused) {
    auto st = validate_pattern(pattern);
    ASSERT_FALSE(st.ok()) << pattern;
    EXPECT_TRUE(st.message().starts_with(what)) << pattern << " → " << st.message();
  }
  EXPECT_TRUE(validate_pattern("sk-[a-z]+").ok());
  // The pattern is compiled as given, not trimmed: a space alone around a valid pattern is fine.
  EXPECT_TRUE(validate_pattern(" x ").ok());

  // An oversized pattern is refused with the engine's size message, on one line.
  std::string huge = "(?:";
  for (int i = 0; i < 3000; ++i) huge += "word" + std::to_string(i) + "[a-z]{1,20}|";
  huge += "end)";
  auto big = validate_pattern(huge);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "正则太复杂了,请写得简单一些");
}

TEST(WordRule, PatternAndLongestFirst) {
  EXPECT_EQ(word_pattern({"  ", "abc", "abcdef", "a.b"}), R"((?i)(?:abcdef|abc|a\.b))");
  EXPECT_EQ(word_pattern({" ", ""}), "");

  auto c = cfg(MaskMode::off, MaskMode::off, MaskMode::mask);
  c.words = {"ab", "abc"};
  auto m = Masker::create(c);
  // The word matcher alone finds the longer word in "xabcx"; the pass itself skips texts under
  // six bytes, so it sees the same letters inside a longer text.
  re2::StringPiece found;
  ASSERT_TRUE(RE2::PartialMatch("xabcx", "(" + m->rules()[0].pattern->pattern() + ")", &found));
  EXPECT_EQ(found, "abc");
  auto p = m->preview("see xabcx");
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(p.notes[0].kind, "WORD");
  EXPECT_EQ(p.notes[0].len, 3u);
  EXPECT_EQ(p.text, "see x" + m->placeholder("WORD", "abc") + "x");
  // Case-insensitive, and metacharacters are literal.
  c.words = {"a.b"};
  auto dot = Masker::create(c);
  EXPECT_EQ(dot->preview("xxA.Bxx").notes.size(), 1u);
  EXPECT_TRUE(dot->preview("xxaXbxx").notes.empty());
}

TEST(WordRule, OnlyFirstFiveHundredWords) {
  auto c = cfg(MaskMode::off, MaskMode::off, MaskMode::mask);
  for (int i = 0; i < 600; ++i) c.words.push_back(fmt::format("w{}z", i));
  auto m = Masker::create(c);
  EXPECT_EQ(m->preview("see w499z here").notes.size(), 1u);
  EXPECT_TRUE(m->preview("see w500z here").notes.empty());
  EXPECT_TRUE(m->preview("see w599z here").notes.empty());
}

TEST(CustomKind, FromNames) {
  struct Case {
    std::string name, kind, label;
  } cases[] = {
      {"my key", "MY_KEY", "my key"},
      {" api key ", "API_KEY", "api key"},
      {"9lives", "X9LIVES", "9lives"},
      {"2fa", "X2FA", "2fa"},
      {"a", "CUSTOM", "a"},
      {"", "CUSTOM", ""},
      {"客户名单", "X____", "客户名单"},
      {"密码", "X__", "密码"},
      {"straße", "STRASSE", "straße"},
      {std::string(40, 'q'), std::string(24, 'Q'), std::string(24, 'q')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(custom_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(custom_label(c.name), c.label) << c.name;
  }
  EXPECT_EQ(custom_label("一二三四五六七八九十一二三四五六七八九十一二三四五六"),
            "一二三四五六七八九十一二三四五六七八九十一二三四");
}

TEST(MaskRequest, LocalKeyBecomesPlaceholderWithNote) {
  auto m = Masker::create(cfg(MaskMode::mask));
  const std::string key = "qv-" + std::string("abcdefghij0123456789abcdefghij0123456789");
  auto body = chat_body("my key is " + key + " ok");
  auto f = m->mask_request(body);
  EXPECT_TRUE(f.changed);
  ASSERT_TRUE(f.lease);
  const std::string text = content_of(body);
  ASSERT_TRUE(text.starts_with("my key is ") && text.ends_with(" ok")) << text;
  const std::string ph = text.substr(10, text.size() - 13);
  EXPECT_TRUE(RE2::FullMatch(ph, R"(\{\{API_KEY_[a-z2-7]{8}\}\})")) << ph;
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0], (gateway::MaskNote{"API_KEY", 43, "qv-a", false}));
  EXPECT_TRUE(f.blocked.empty());
  EXPECT_EQ(f.lease->placeholders(), Placeholders{ph});

  auto short_body = chat_body("my key is qv-" + std::string(38, '7') + "a ok");
  auto none = m->mask_request(short_body);
  EXPECT_TRUE(none.notes.empty());
  EXPECT_FALSE(none.changed);
  EXPECT_FALSE(none.lease);
}

TEST(MaskRequest, AuthorizationHeaderGivesOneNote) {
  auto m = Masker::create(cfg(MaskMode::mask));
  const std::string value = alnum(30);
  auto p = m->preview("Authorization: Bearer " + value);
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(p.notes[0].kind, "SECRET");
  EXPECT_EQ(p.notes[0].len, 30u);
  EXPECT_EQ(p.text, "Authorization: Bearer " + m->placeholder("SECRET", value));
}

TEST(MaskRequest, WarnOnlyLeavesBodyUnchanged) {
  auto m = Masker::create(cfg(MaskMode::warn));
  const std::string text = "Authorization: Bearer " + alnum(30);
  auto body = chat_body(text);
  const auto before = body;
  auto f = m->mask_request(body);
  EXPECT_EQ(body, before);
  EXPECT_FALSE(f.changed);
  EXPECT_FALSE(f.lease);
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_TRUE(f.notes[0].warn);
  EXPECT_FALSE(f.notes[0].block);
  EXPECT_TRUE(f.blocked.empty());
}

TEST(MaskRequest, BlockModeReportsKindsAndStillMasksSecrets) {
  auto m = Masker::create(cfg(MaskMode::mask, MaskMode::block));
  const std::string key = local_key(1);
  auto body = chat_body("write to li@foo.cn, or ping zhao@bar.cn, key " + key);
  auto f = m->mask_request(body);
  EXPECT_THAT(f.blocked, ElementsAre("EMAIL"));
  EXPECT_TRUE(f.changed);
  const std::string text = content_of(body);
  EXPECT_NE(text.find("li@foo.cn"), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos);
  ASSERT_EQ(f.notes.size(), 3u);
  // A blocking finding is left in and says so; the masked key does not.
  EXPECT_TRUE(f.notes[0].warn);
  EXPECT_TRUE(f.notes[0].block);
  EXPECT_FALSE(f.notes[2].warn);
  EXPECT_FALSE(f.notes[2].block);

  auto custom_block = cfg(MaskMode::block, MaskMode::block, MaskMode::block);
  custom_block.rules = {{"工号", "EMP-[0-9]{6}"}};
  auto b = Masker::create(custom_block);
  auto body2 = chat_body("EMP-123456 and li@foo.cn and " + key);
  EXPECT_THAT(b->mask_request(body2).blocked, ElementsAre("API_KEY", "EMAIL", "工号"));
}

TEST(MaskRequest, SameSecretTwiceOnePlaceholderOneNote) {
  auto m = Masker::create(cfg(MaskMode::mask));
  const std::string key = local_key(7);
  boost::json::value body = {
      {"model", "m"},
      {"messages", boost::json::array{{{"role", "user"}, {"content", key + " and " + key}},
                                      {{"role", "user"}, {"content", "again " + key}}}}};
  auto f = m->mask_request(body);
  const std::string ph = m->placeholder("API_KEY", key);
  EXPECT_EQ(body.at("messages").at(0).at("content").as_string(), ph + " and " + ph);
  EXPECT_EQ(body.at("messages").at(1).at("content").as_string(), "again " + ph);
  EXPECT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(m->vault_size(), 1u);

  auto other = Masker::create(cfg(MaskMode::mask));
  EXPECT_NE(other->placeholder("API_KEY", key), ph);
  EXPECT_TRUE(placeholder_shaped(ph));
}

TEST(MaskRequest, SixtyFindingsFiftyNotes) {
  auto m = Masker::create(cfg(MaskMode::mask));
  boost::json::array parts;
  for (unsigned i = 0; i < 60; ++i) parts.push_back(boost::json::string("key " + local_key(i)));
  boost::json::value body = {{"model", "m"}, {"input", parts}};
  auto f = m->mask_request(body);
  EXPECT_EQ(f.notes.size(), 50u);
  EXPECT_EQ(f.lease->placeholders().size(), 60u);
  for (unsigned i = 0; i < 60; ++i)
    EXPECT_EQ(body.at("input").at(i).as_string(), "key " + m->placeholder("API_KEY", local_key(i)));
}

TEST(MaskRequest, SkippedKeysAndInlineData) {
  auto m = Masker::create(cfg(MaskMode::mask, MaskMode::mask));
  const std::string key = local_key(3);
  const std::string b64(200, 'A');
  boost::json::array content;
  content.push_back(boost::json::object{{"type", "text"}, {"text", "x " + key}});
  content.push_back(boost::json::object{
      {"type", "image_url"},
      {"image_url", boost::json::object{{"url", "data:image/png;base64," + key}}}});
  content.push_back(boost::json::object{
      {"inline_data", boost::json::object{{"mime_type", "image/png"}, {"data", b64 + key}}}});
  content.push_back(boost::json::object{{"data", "short " + key}});
  boost::json::object message{{"role", key}, {"name", key}, {"content", content}};
  boost::json::value body = boost::json::object{
      {"model", key},        {"id", key}, {"messages", boost::json::array{message}},
      {"tool_call_id", key}, {"n", 1},    {"ok", true},
      {"nothing", nullptr}};
  const auto before = body;
  auto f = m->mask_request(body);
  EXPECT_EQ(f.notes.size(), 1u);
  const std::string ph = m->placeholder("API_KEY", key);
  auto& masked = body.at("messages").at(0).at("content");
  EXPECT_EQ(masked.at(0).at("text").as_string(), "x " + ph);
  EXPECT_EQ(masked.at(3).at("data").as_string(), "short " + ph);
  // Everything else is byte for byte what it was.
  masked.as_array()[0].as_object()["text"] = "x " + key;
  masked.as_array()[3].as_object()["data"] = "short " + key;
  EXPECT_EQ(body, before);
}

TEST(MaskRequest, ShortTextsAreLeftAndLongTextsScanned) {
  auto c = cfg(MaskMode::off, MaskMode::off, MaskMode::mask);
  c.words = {"abcde", "zzz"};
  auto m = Masker::create(c);
  auto body = chat_body("abcde");
  EXPECT_TRUE(m->mask_request(body).notes.empty());
  EXPECT_EQ(content_of(body), "abcde");

  // A secret inside a pasted file of more than 2 MiB must not leave the machine.
  auto s = cfg(MaskMode::block);
  auto blocker = Masker::create(s);
  std::string big(2 * 1024 * 1024 + 1, 'x');
  for (std::size_t i = 80; i < big.size(); i += 81) big[i] = '\n';
  const std::string key = local_key(9);
  big.replace(1024 * 1024, key.size() + 2, " " + key + " ");
  auto large = chat_body(big);
  auto f = blocker->mask_request(large);
  EXPECT_THAT(f.blocked, ElementsAre("API_KEY"));

  auto masker = Masker::create(cfg(MaskMode::mask));
  auto large2 = chat_body(big);
  auto g = masker->mask_request(large2);
  EXPECT_TRUE(g.changed);
  EXPECT_EQ(content_of(large2).find(key), std::string::npos);
}

TEST(Scan, OverlapOrder) {
  // A custom word inside an API key: the key starts first and wins.
  auto c = cfg(MaskMode::mask, MaskMode::mask, MaskMode::mask);
  c.words = {"abcdef"};
  auto m = Masker::create(c);
  const std::string key = "sk-abcdef" + alnum(20);
  auto p = m->preview("use " + key);
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(p.notes[0].kind, "API_KEY");

  // Same start: secret class beats custom even when the custom finding is longer.
  c.words = {key + "tail"};
  auto m2 = Masker::create(c);
  auto p2 = m2->preview("use " + key + "tail");
  ASSERT_EQ(p2.notes.size(), 1u);
  EXPECT_EQ(p2.notes[0].kind, "API_KEY");

  // Same start: custom beats personal even though personal is longer; the personal finding is
  // dropped because it starts inside the kept one.
  auto pc = cfg(MaskMode::off, MaskMode::mask, MaskMode::mask);
  pc.words = {"li.wei"};
  auto m3 = Masker::create(pc);
  auto p3 = m3->preview("mail li.wei@company.cn now");
  ASSERT_EQ(p3.notes.size(), 1u);
  EXPECT_EQ(p3.notes[0].kind, "WORD");
  EXPECT_EQ(p3.text, "mail " + m3->placeholder("WORD", "li.wei") + "@company.cn now");
}

TEST(Scan, AllowListAndPlaceholdersAreNotFindings) {
  auto c = cfg(MaskMode::mask, MaskMode::off, MaskMode::mask);
  const std::string key = local_key(5);
  c.allow = {"  " + key + "  ", "   ", ""};
  c.rules = {{"all braces", R"(\{\{[A-Z_]+_[a-z]{8}\}\})"}};
  auto m = Masker::create(c);
  auto p = m->preview("allowed " + key + " and {{SECRET_abcdefgh}} stay");
  EXPECT_TRUE(p.notes.empty());
  EXPECT_EQ(p.text, "allowed " + key + " and {{SECRET_abcdefgh}} stay");
}

// Secrets and personal data masked, and the same with the word "weekly report" on top: what one
// masker remembers of a text must never answer for the other.
std::pair<std::shared_ptr<Masker>, std::shared_ptr<Masker>> plain_and_with_word() {
  auto c = cfg(MaskMode::mask, MaskMode::mask);
  auto plain = Masker::create(c);
  c.custom = MaskMode::mask;
  c.words = {"weekly report"};
  return {std::move(plain), Masker::create(c)};
}

TEST(Scan, TextsSeenBeforeGiveTheSameFindings) {
  // Conversations send every earlier message again: a text found clean is remembered, and so is
  // where a text's findings are; neither decides for another masker's rules.
  auto [m, with_word] = plain_and_with_word();
  const std::string key = local_key(7);
  const std::string clean = "Please summarise the notes for the weekly report, briefly.";
  const std::string rejected = "Contact ops-team@example.org if anything looks off today.";
  const std::string secret = "Contact li.wei@foo.cn with the key " + key + " today.";
  for (int round = 0; round < 3; ++round) {
    for (const std::string& text : {clean, rejected}) {
      auto p = m->preview(text);
      EXPECT_EQ(p.text, text) << round;
      EXPECT_TRUE(p.notes.empty()) << round;
      auto body = chat_body(text);
      EXPECT_FALSE(m->mask_request(body).changed) << round;
    }
    auto body = chat_body(secret);
    auto f = m->mask_request(body);
    ASSERT_EQ(f.notes.size(), 2u) << round;
    EXPECT_EQ(content_of(body), "Contact " + m->placeholder("EMAIL", "li.wei@foo.cn") +
                                    " with the key " + m->placeholder("API_KEY", key) + " today.");
    EXPECT_EQ(m->preview(secret).text, content_of(body));

    auto p = with_word->preview(clean);
    ASSERT_EQ(p.notes.size(), 1u) << round;
    EXPECT_EQ(p.notes[0].kind, "WORD");
  }
}

TEST(Scan, ManyTextsOnOneThreadKeepTheirOwnVerdicts) {
  // More texts than a thread keeps at hand, clean and with findings in turn, twice over (the
  // second time from the memos), and one masker's verdicts never stand for another's.
  auto [m, with_word] = plain_and_with_word();
  for (int round = 0; round < 2; ++round) {
    for (unsigned i = 0; i < 300; ++i) {
      const std::string clean = fmt::format("note number {} for the weekly report, kept brief", i);
      auto body = chat_body(clean);
      EXPECT_FALSE(m->mask_request(body).changed) << round << " " << i;
      EXPECT_EQ(content_of(body), clean);
      auto worded = chat_body(clean);
      EXPECT_TRUE(with_word->mask_request(worded).changed) << round << " " << i;

      const std::string secret =
          fmt::format("note number {} for the weekly report with the key {} kept", i, local_key(i));
      auto masked = chat_body(secret);
      auto f = m->mask_request(masked);
      ASSERT_TRUE(f.lease) << round << " " << i;
      EXPECT_EQ(f.notes.size(), 1u) << round << " " << i;
      EXPECT_EQ(content_of(masked),
                fmt::format("note number {} for the weekly report with the key {} kept", i,
                            m->placeholder("API_KEY", local_key(i))));
      EXPECT_EQ(f.lease->restore_text(content_of(masked), false), secret);
      auto both = chat_body(secret);
      auto w = with_word->mask_request(both);
      ASSERT_TRUE(w.lease) << round << " " << i;
      EXPECT_EQ(w.notes.size(), 2u) << round << " " << i;
      EXPECT_EQ(w.lease->restore_text(content_of(both), false), secret);
    }
  }
}

TEST(Scan, PreviewDoesNotTouchVault) {
  auto m = Masker::create(cfg(MaskMode::mask));
  auto p = m->preview("k " + local_key(1));
  EXPECT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(m->vault_size(), 0u);
}

TEST(Vault, EvictsLeastRecentlyUsedBatch) {
  auto m = Masker::create(cfg(MaskMode::mask));
  std::vector<std::string> placeholders;
  Placeholders own;
  for (unsigned i = 0; i < 5000; ++i) {
    ScanState st;
    ASSERT_TRUE(m->scan("key " + local_key(i), st, true));
    placeholders.push_back(m->placeholder("API_KEY", local_key(i)));
    own.insert(placeholders.back());
  }
  EXPECT_EQ(m->vault_size(), 5000u);
  // Using the oldest entry in a reply makes it recent.
  EXPECT_EQ(m->restore_text(placeholders[0], false, own), local_key(0));

  ScanState st;
  ASSERT_TRUE(m->scan("key " + local_key(5000), st, true));
  own.insert(m->placeholder("API_KEY", local_key(5000)));
  EXPECT_EQ(m->vault_size(), 4501u);
  EXPECT_TRUE(m->restore_text(placeholders[0], false, own));
  for (unsigned i = 1; i <= 500; ++i)
    EXPECT_FALSE(m->restore_text(placeholders[i], false, own)) << i;
  EXPECT_EQ(m->restore_text(placeholders[501], false, own), local_key(501));
  EXPECT_EQ(m->restore_text(m->placeholder("API_KEY", local_key(5000)), false, own),
            local_key(5000));
}

// Whatever fills the vault while a request is answered, its own secrets come back; the vault's
// bound holds again for everything once the request is over.
TEST(Vault, ARequestsSecretsOutliveWhatFillsTheVaultMeanwhile) {
  auto m = Masker::create(cfg(MaskMode::mask));
  auto keys = [](unsigned from, unsigned to) {
    std::string text;
    for (unsigned i = from; i < to; ++i) text += "key " + local_key(i) + "\n";
    return text;
  };
  // More secrets in one request than the vault holds.
  const std::string many = keys(0, 6000);
  auto big_body = chat_body(many);
  auto big = m->mask_request(big_body);
  ASSERT_TRUE(big.lease);
  EXPECT_EQ(m->vault_size(), 6000u);
  // Another request shares one of them, and still holds it after the first is over.
  auto shared_body = chat_body("key " + local_key(7));
  auto sharing = m->mask_request(shared_body);

  // Other requests, and scans that take no hold, fill the vault past its bound many times over.
  for (unsigned round = 0; round < 3; ++round) {
    auto body = chat_body(keys(10000 + round * 6000, 16000 + round * 6000));
    auto other = m->mask_request(body);
    ASSERT_TRUE(other.lease);
  }
  for (unsigned i = 0; i < 6000; ++i) {
    ScanState st;
    ASSERT_TRUE(m->scan("key " + local_key(40000 + i), st, true));
  }
  EXPECT_LE(m->vault_size(), 6000u + Masker::kVaultCap);
  EXPECT_EQ(big.lease->restore_text(content_of(big_body), false), many);

  big.lease.reset();
  ScanState st;
  ASSERT_TRUE(m->scan("key " + local_key(50000), st, true));
  EXPECT_LE(m->vault_size(), Masker::kVaultCap + 1);
  EXPECT_EQ(sharing.lease->restore_text(content_of(shared_body), false), "key " + local_key(7));
}

// The placeholders in a masked text, in order.
std::vector<std::string> placeholders_in(std::string_view text) {
  static const RE2 re(R"((\{\{[A-Z][A-Z0-9_]*_[a-z2-7]{8}\}\}))");
  re2::StringPiece rest(text.data(), text.size());
  std::vector<std::string> out;
  std::string one;
  while (RE2::FindAndConsume(&rest, re, &one)) out.push_back(one);
  return out;
}

// Two secrets whose first placeholders are one (40 bits meet now and then): the vault never lets
// one placeholder stand for both. The one that comes second stands under an alternative that
// follows from it alone, in one request and in every later one, and each comes back as itself.
TEST(Vault, SecretsWhoseFirstPlaceholdersMeetEachKeepTheirOwn) {
  using testing::kMeetA;
  using testing::kMeetB;
  auto m = Masker::create(testing::meeting_words(), testing::meeting_salt());
  const std::string first = m->placeholder("WORD", kMeetA);
  ASSERT_EQ(m->placeholder("WORD", kMeetB), first);

  // Both in one request, and again in a text long enough to be remembered between scans.
  const std::string both = kMeetA + " and " + kMeetB;
  const std::string longer = "the two words are " + kMeetB + " and " + kMeetA + " again";
  auto body = chat_body(both);
  auto f = m->mask_request(body);
  const auto got = placeholders_in(content_of(body));
  ASSERT_EQ(got.size(), 2u) << content_of(body);
  const std::string a = got[0];
  const std::string b = got[1];
  EXPECT_EQ(a, first);
  EXPECT_NE(b, first);
  EXPECT_TRUE(placeholder_shaped(b)) << b;
  EXPECT_EQ(content_of(body), a + " and " + b);
  EXPECT_EQ(f.notes.size(), 2u);
  EXPECT_EQ(f.lease->restore_text(content_of(body), false), both);

  // Later requests, one secret each or both the other way round: the same placeholders, each
  // request restoring its own only.
  std::vector<std::shared_ptr<const Lease>> leases;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto only_b = chat_body("only " + kMeetB);
    auto fb = m->mask_request(only_b);
    EXPECT_EQ(content_of(only_b), "only " + b);
    EXPECT_EQ(fb.lease->restore_text(a + " " + b, false), a + " " + kMeetB);
    auto only_a = chat_body("only " + kMeetA);
    auto fa = m->mask_request(only_a);
    EXPECT_EQ(content_of(only_a), "only " + a);
    EXPECT_EQ(fa.lease->restore_text(a + " " + b, false), kMeetA + " " + b);
    auto reversed = chat_body(longer);
    auto fr = m->mask_request(reversed);
    EXPECT_EQ(content_of(reversed), "the two words are " + b + " and " + a + " again");
    EXPECT_EQ(fr.lease->restore_text(content_of(reversed), false), longer);
    leases.push_back(fb.lease);
    leases.push_back(fa.lease);
  }
  f.lease.reset();
  EXPECT_EQ(m->vault_size(), 2u);
  for (const auto& lease : leases) EXPECT_TRUE(lease->restore_text(a + b, false));

  // A masker that meets them the other way round gives the alternative to the other secret.
  auto other = Masker::create(testing::meeting_words(), testing::meeting_salt());
  auto b_first = chat_body(kMeetB + " and " + kMeetA);
  auto fo = other->mask_request(b_first);
  const auto swapped = placeholders_in(content_of(b_first));
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0], first);
  EXPECT_NE(swapped[1], first);
  EXPECT_NE(swapped[1], b);
  EXPECT_EQ(fo.lease->restore_text(content_of(b_first), false), kMeetB + " and " + kMeetA);
}

TEST(RestoreText, KnownPlaceholdersOfThisRequestOnly) {
  auto c = cfg(MaskMode::off, MaskMode::off, MaskMode::mask);
  c.rules = {{"secret", R"(pw=(\S+))"}};
  auto m = Masker::create(c);
  auto body = chat_body(R"(pw=a"b\c)");
  auto f = m->mask_request(body);
  const std::string ph = m->placeholder("SECRET", R"(a"b\c)");
  ASSERT_EQ(content_of(body), "pw=" + ph);
  const Lease& lease = *f.lease;

  EXPECT_FALSE(lease.restore_text("no placeholder here", false));
  EXPECT_EQ(lease.restore_text("got " + ph + "!", false), R"(got a"b\c!)");
  EXPECT_EQ(lease.restore_text("got " + ph + "!", true), R"(got a\"b\\c!)");

  // Not placeholders: a lower-case kind, or 7 characters.
  std::string lower = ph;
  for (std::size_t i = 2; i < 8; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  EXPECT_FALSE(lease.restore_text(lower, false));
  std::string seven = ph;
  seven.erase(seven.size() - 3, 1);
  EXPECT_FALSE(lease.restore_text(seven, false));

  // One known and one unknown: only the known one is replaced.
  const std::string unknown = "{{SECRET_abcdefgh}}";
  EXPECT_FALSE(lease.restore_text(unknown, false));
  EXPECT_EQ(lease.restore_text(unknown + ph + "{{" + ph, false), unknown + R"(a"b\c{{a"b\c)");

  // Another request's placeholder, though it is in the shared vault, stays as it is.
  auto other_body = chat_body("pw=hunter2secret");
  auto other = m->mask_request(other_body);
  const std::string other_ph = m->placeholder("SECRET", "hunter2secret");
  EXPECT_EQ(m->vault_size(), 2u);
  EXPECT_FALSE(lease.restore_text("echo " + other_ph, false));
  EXPECT_EQ(other.lease->restore_text("echo " + other_ph, false), "echo hunter2secret");
  // A request that masks the same secret again reuses the placeholder and may restore it.
  auto again_body = chat_body(R"(pw=a"b\c)");
  auto again = m->mask_request(again_body);
  EXPECT_EQ(again.lease->restore_text(ph, false), R"(a"b\c)");
}

TEST(Concurrency, ScansAndRestoresFromManyThreads) {
  auto m = Masker::create(cfg(MaskMode::mask, MaskMode::mask));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 300; ++i) {
        const std::string key = local_key(t * 1000 + i);
        auto body = chat_body("k " + key + " mail li@foo.cn");
        auto f = m->mask_request(body);
        if (!f.lease ||
            f.lease->restore_text(content_of(body), false) != "k " + key + " mail li@foo.cn")
          ++bad;
        // Clean texts every thread sends, and texts only one thread sends.
        const std::string shared = "a clean text all threads send, number " + std::to_string(i % 7);
        const std::string own = "a clean text of one thread only, " + std::to_string(t * 1000 + i);
        for (const std::string& text : {shared, own}) {
          auto clean = chat_body(text);
          if (m->mask_request(clean).changed || content_of(clean) != text) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace mask
