#include "mask/detectors.hpp"
#include "mask/mask.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace mask {
namespace {

using model::MaskMode;
using testing::alnum;
using testing::cfg;

std::string hex(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[(i * 5 + 3) % 16];
  return s;
}

struct Case {
  std::string text;
  std::string kind;     // empty: no finding
  std::string finding;  // the exact text that is replaced
};

void expect_case(const Masker& m, const Case& c) {
  auto p = m.preview(c.text);
  if (c.kind.empty()) {
    EXPECT_TRUE(p.notes.empty()) << c.text << " -> " << (p.notes.empty() ? "" : p.notes[0].kind);
    EXPECT_EQ(p.text, c.text);
    return;
  }
  ASSERT_EQ(p.notes.size(), 1u) << c.text;
  EXPECT_EQ(p.notes[0].kind, c.kind) << c.text;
  const auto at = c.text.find(c.finding);
  ASSERT_NE(at, std::string::npos) << "bad case " << c.text;
  std::string want = c.text;
  want.replace(at, c.finding.size(), m.placeholder(c.kind, c.finding));
  EXPECT_EQ(p.text, want) << c.text;
}

TEST(Detectors, ApiKeyFormats) {
  auto m = Masker::create(cfg(MaskMode::mask));
  const std::string keys[] = {
      "sk-ant-api03-" + alnum(40) + "-_x",
      "sk-or-v1-" + hex(64),
      "sk-proj-" + alnum(30) + "_-Ab",
      "sk-svcacct-" + alnum(30) + "-q",
      "sk-" + alnum(48),
      "qv-" + std::string("0123456789abcdefghijklmnopqrstuvwxyz0123"),
      "ghp_" + alnum(36),
      "gho_" + alnum(36),
      "ghu_" + alnum(40),
      "ghs_" + alnum(36),
      "ghr_" + alnum(36),
      "github_pat_" + alnum(22) + "_" + alnum(59),
      "glpat-" + alnum(20),
      "AIza" + alnum(35),
      "xoxb-1234567890-" + alnum(24),
      "xoxp-" + alnum(30),
      "sk_live_" + alnum(24),
      "sk_test_" + alnum(24),
      "rk_live_" + alnum(24),
      "rk_test_" + alnum(24),
      "AKIAIOSFODNN7EXAMPLE",
      "ASIA" + std::string("Z2X3C4V5B6N7M8Q9"),
      "hf_" + alnum(34),
      "gsk_" + alnum(52),
      "xai-" + alnum(80),
      "npm_" + alnum(36),
      "pypi-AgEIcHlwaS5vcmc" + alnum(60) + "_-",
      "dop_v1_" + hex(64),
      "SG." + alnum(22) + "." + alnum(43) + "-_",
      "r8_" + alnum(37),
      "pplx-" + alnum(48),
      "fw_" + alnum(24),
      "tvly-dev-" + alnum(32),
      "ntn_" + alnum(46),
      "secret_" + alnum(43),
  };
  for (const auto& k : keys) expect_case(*m, {"the key \"" + k + "\" here", "API_KEY", k});

  // Exact lengths take that many characters and leave the rest of a longer run.
  expect_case(*m, {"k AIza" + alnum(35) + "XYZW end", "API_KEY", "AIza" + alnum(35)});
  expect_case(*m, {"k qv-" + alnum(40) + "tail end", "API_KEY", "qv-" + alnum(40)});

  for (const std::string& text :
       {"key qv-" + alnum(39) + " end", "no boundary xsk-" + alnum(40), "short sk-" + alnum(19),
        "dop_v1_" + std::string(64, 'G'), "npm_" + alnum(35) + " end"})
    expect_case(*m, {text, "", ""});
}

TEST(Detectors, SecretsTable) {
  auto m = Masker::create(cfg(MaskMode::mask, MaskMode::mask));
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0";
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA1c7+9z5Pad7OejecsQ0bu3aumNvhmqW\n"
      "zXvB3uVyQ1mU5xWZ8hK0w8E9V+gQ2pw0Y8bPsYL9BLQCUzI=\n-----END RSA PRIVATE KEY-----";
  const std::string pem_open =
      "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
      "AAAAAAAAABAAAAMwAAAAtzc2gtZWQyNTUxOQAAACB";
  const Case cases[] = {
      {"pem:\n" + pem + "\nend", "PRIVATE_KEY", pem},
      {"pem:\n" + pem_open + "\n short", "PRIVATE_KEY", pem_open},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nxyz\n-----END PGP PRIVATE KEY BLOCK-----",
       "PRIVATE_KEY",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nxyz\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"token " + jwt + " end", "TOKEN", jwt},
      {"db postgres://admin:changeme@db:5432/app", "", ""},
      {"db postgres://admin:Pa5sw0r!@db:5432/app", "PASSWORD", "Pa5sw0r!"},
      {"db mysql://u:${DB_PASS}@db/app", "", ""},
      {"password=abcd1234EFGH56 rest", "SECRET", "abcd1234EFGH56"},
      {"DB_PASSWORD: \"k9Lm2Np4Qr\"", "SECRET", "k9Lm2Np4Qr"},
      {"password=xxxxxxxxxx", "", ""},
      {"password=${DB_PASSWORD}", "", ""},
      {"password=process.env.DB_PASS", "", ""},
      {"api_key => your_api_key_here1", "", ""},
      {"Authorization: Bearer abcdefghij", "", ""},
      {"Authorization: Bearer AbCdEfGhIjKlMnOpQrStUvWx", "SECRET", "AbCdEfGhIjKlMnOpQrStUvWx"},
      {"authorization=Basic dXNlcjpwYXNzMTIzNA==", "SECRET", "dXNlcjpwYXNzMTIzNA=="},
      {"authorization=Basic dXNlcjpwYXNzMTIz", "", ""},
      {"curl -H 'x: bearer " + alnum(26) + "'", "SECRET", alnum(26)},
      {"GET /\nCookie: sid=8f2k3j4h5g6f; theme=dark\nAccept: */*", "SECRET",
       "sid=8f2k3j4h5g6f; theme=dark"},
      {"Set-Cookie: no equals sign in here", "", ""},
      {"数据库密码：Abc123!x，别外传", "SECRET", "Abc123!x"},
      {"令牌是 Z9y8X7w6。", "SECRET", "Z9y8X7w6"},
      {"密码是 hunter。", "", ""},
      {"密码\u3000：Ab12cd34", "SECRET", "Ab12cd34"},
  };
  for (const auto& c : cases) expect_case(*m, c);
}

TEST(Detectors, PersonalTable) {
  auto m = Masker::create(cfg(MaskMode::off, MaskMode::mask));
  const Case cases[] = {
      {"mail li@foo.cn", "EMAIL", "li@foo.cn"},
      {"mail noreply@x.cn", "", ""},
      {"mail ab@example.com", "", ""},
      {"mail ab@x.png", "", ""},
      {"mail a@foo.cn", "", ""},
      {"mail ab@test.com", "", ""},
      {"mail ab@mail.example", "", ""},
      {"mail ab@printer.local", "", ""},
      {"import logo@2x.png", "", ""},
      // A search for an address skips to the run before the next "@": the run and what lies
      // beyond a first "@" that starts nothing must still be found whole.
      {"li.wei+tag_1%x@foo.cn", "EMAIL", "li.wei+tag_1%x@foo.cn"},
      {"mail me@ now, or li@foo.cn", "EMAIL", "li@foo.cn"},
      {"mail noreply@x.cn or li@foo.cn", "EMAIL", "li@foo.cn"},
      {"mail a@bc@foo.cn", "EMAIL", "bc@foo.cn"},
      {"@@li@foo.cn", "EMAIL", "li@foo.cn"},
      {"邮箱li@foo.cn。", "EMAIL", "li@foo.cn"},
      {"li@foo.cn", "EMAIL", "li@foo.cn"},
      {"ab@cd ab@cd.e x@ @", "", ""},
      {"电话13812345678。", "PHONE", "13812345678"},
      {"tel +86 13812345678", "PHONE", "+86 13812345678"},
      {"num 138123456789 x", "", ""},
      {"call +1 415 555 2671 now", "PHONE", "+1 415 555 2671"},
      {"call +1 234 now", "", ""},
      {"身份证 11010519491231002X 号", "ID_CARD", "11010519491231002X"},
      {"身份证 11010519491231002x 号", "ID_CARD", "11010519491231002x"},
      {"身份证 110105194912310021 号", "", ""},
      {"id A11010519491231002X", "", ""},
      {"卡号 4111111111111111 ok", "BANK_CARD", "4111111111111111"},
      {"卡号 4111111111111112 ok", "", ""},
      {"卡号 14111111111111111 ok", "", ""},
      {"amex 378282246310005.", "BANK_CARD", "378282246310005"},
  };
  for (const auto& c : cases) expect_case(*m, c);
}

TEST(Detectors, NotesHideHeadsWhereTheyShould) {
  auto m = Masker::create(cfg(MaskMode::mask, MaskMode::mask));
  auto p = m->preview("-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- li@foo.cn " +
                      std::string("password=short12x sk-") + alnum(30));
  ASSERT_EQ(p.notes.size(), 4u);
  EXPECT_EQ(p.notes[0].kind, "PRIVATE_KEY");
  EXPECT_EQ(p.notes[0].head, "");
  EXPECT_EQ(p.notes[1].kind, "EMAIL");
  EXPECT_EQ(p.notes[1].head, "");  // personal data never shows a head
  EXPECT_EQ(p.notes[2].kind, "SECRET");
  EXPECT_EQ(p.notes[2].head, "");  // fewer than 12 characters
  EXPECT_EQ(p.notes[3].kind, "API_KEY");
  EXPECT_EQ(p.notes[3].head, "sk-" + alnum(1));
  EXPECT_EQ(p.notes[3].len, 33u);
}

TEST(Validators, Table) {
  struct V {
    bool (*fn)(std::string_view);
    std::string text;
    bool ok;
  } cases[] = {
      {check_secret_value, "abcd1234", true},
      {check_secret_value, "abcd123", false},
      {check_secret_value, "abcdefgh", false},
      {check_secret_value, "12345678", false},
      {check_secret_value, "abcdefg!", true},
      {check_secret_value, "<secret12>", false},
      {check_secret_value, "os.getenv1", false},
      {check_secret_value, "a::b12345", false},
      {check_secret_value, "ab->c1234", false},
      {check_secret_value, "abc***123", false},
      {check_secret_value, "ab...c123", false},
      {check_secret_value, "REDACTED12", false},
      {check_secret_value, "Example123", false},
      {check_secret_value, std::string(301, 'a') + "1", false},
      {check_cn_secret, "abc12x", true},
      {check_cn_secret, "abc12", false},
      {check_auth_value, "abcdefghijklmnopqrstuvwx", false},
      {check_auth_value, "abcdefghijklmnopqrstuvwX", true},
      {check_auth_value, "abcdefghijklmnopqrstuvX", false},
      {check_auth_value, "$TOKEN_VALUE_abc123", false},
      {check_cookie, "a=b", true},
      {check_cookie, "[a=b]", false},
      {check_cookie, "ab", false},
      {check_url_password, "ab", false},
      {check_url_password, "Admin", false},
      {check_url_password, "s3cret", true},
      {check_email, "Li@Foo.CN", true},
      {check_email, "do-not-reply@foo.cn", false},
      {check_email, "ab@example.co.uk", false},
      {check_email, "ab@domain.com", false},
      {check_email, "a.b@c.tsx", false},
      {check_id_card, "11010519491231002X", true},
      {check_id_card, "1101051949123100", false},
      {check_phone_digits, "+1 2345 678", true},
      {check_phone_digits, "+1 234 567", false},
      {check_phone_digits, "+1234567890123456", false},
      {check_bank_card, "4111-1111-1111-1111", true},
      {check_bank_card, "41111111111111", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.ok) << c.text;
  EXPECT_TRUE(looks_like_placeholder("ééé"));
  EXPECT_FALSE(looks_like_placeholder("éée"));
}

}  // namespace
}  // namespace mask
