#include "mask/detectors.hpp"

#include "mask/utf8.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace mask {

namespace {

using detail::ascii_lower;
using detail::is_alpha;
using detail::is_digit;
using detail::is_lower;
using detail::is_upper;

// RE2's \s is ASCII only; people paste text with no-break and ideographic spaces, so the detectors
// use the Unicode White_Space set instead (to be put inside a bracket expression).
constexpr std::string_view kWs =
    R"(\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string ws() { return "[" + std::string(kWs) + "]"; }

// The local part of an e-mail address, [A-Za-z0-9._%+\-] in the pattern below.
bool is_email_local(char c) {
  return detail::is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

// Known API-key formats, tried in this order at an ASCII word boundary. Where a format has an
// exact length there is deliberately no trailing boundary: a longer run still matches and the
// finding is the prefix with that many characters.
constexpr std::string_view kApiKeys[] = {
    R"(sk-ant-[A-Za-z0-9_\-]{20,})",                    // Anthropic
    R"(sk-or-v1-[A-Za-z0-9]{32,})",                     // OpenRouter
    R"(sk-proj-[A-Za-z0-9_\-]{20,})",                   // OpenAI project key
    R"(sk-svcacct-[A-Za-z0-9_\-]{20,})",                // OpenAI service account
    R"(sk-[A-Za-z0-9]{20,})",                           // OpenAI-style secret key
    R"(qv-[A-Za-z0-9]{40})",                            // our own local and access keys
    R"(gh[pousr]_[A-Za-z0-9]{36,})",                    // GitHub classic tokens
    R"(github_pat_[A-Za-z0-9_]{50,})",                  // GitHub fine-grained token
    R"(glpat-[A-Za-z0-9_\-]{20,})",                     // GitLab personal access token
    R"(AIza[A-Za-z0-9_\-]{35})",                        // Google API key
    R"(xox[baprs]-[A-Za-z0-9\-]{10,})",                 // Slack tokens
    R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})",      // Stripe secret and restricted keys
    R"((?:AKIA|ASIA)[A-Z0-9]{16})",                     // AWS access key ids
    R"(hf_[A-Za-z0-9]{30,})",                           // Hugging Face
    R"(gsk_[A-Za-z0-9]{40,})",                          // Groq
    R"(xai-[A-Za-z0-9]{40,})",                          // xAI
    R"(npm_[A-Za-z0-9]{36})",                           // npm
    R"(pypi-[A-Za-z0-9_\-]{50,})",                      // PyPI
    R"(dop_v1_[a-f0-9]{64})",                           // DigitalOcean
    R"(SG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,})",  // SendGrid
    R"(r8_[A-Za-z0-9]{37})",                            // Replicate
    R"(pplx-[A-Za-z0-9]{40,})",                         // Perplexity
    R"(fw_[A-Za-z0-9]{20,})",                           // Fireworks
    R"(tvly-[A-Za-z0-9\-]{20,})",                       // Tavily
    R"((?:ntn_|secret_)[A-Za-z0-9]{40,})",              // Notion, current and older prefix
};

std::string api_key_pattern() {
  std::string p = R"(\b(?:)";
  bool first = true;
  for (auto alt : kApiKeys) {
    if (!first) p += '|';
    first = false;
    p += alt;
  }
  p += ')';
  return p;
}

std::vector<Detector> build() {
  const std::string w = ws();
  const std::string ws_chars(kWs);
  std::vector<Detector> d;
  d.reserve(14);
  // 0: a PEM private key block, to its end marker, or (without one) its base64 lines.
  d.push_back(
      {"PRIVATE_KEY",
       R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)"
       R"((?:(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|(?:\r?\n[A-Za-z0-9+/=]{20,})+))",
       0, nullptr, Boundary::none, Category::secrets});
  d.push_back({"API_KEY", api_key_pattern(), 0, nullptr, Boundary::none, Category::secrets});
  d.push_back({"TOKEN", R"(\beyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})", 0,
               nullptr, Boundary::none, Category::secrets});
  d.push_back({"PASSWORD",
               R"(\b[A-Za-z][A-Za-z0-9+.\-]*://[^)" + ws_chars + R"(:/@"'<>]+:([^)" + ws_chars +
                   R"(@/"'<>]+)@)",
               1, check_url_password, Boundary::none, Category::secrets});
  d.push_back(
      {"SECRET",
       R"((?i)\b[a-z0-9_\-.]*(?:password|passwd|pwd|passphrase|secret|token|api[_\-]?key|apikey|access[_\-]?key|private[_\-]?key|client[_\-]?secret|credentials?)["']?)" +
           w + R"(*(?:=>|:=|=|:))" + w + R"(*["']?([^)" + ws_chars + R"("'`,;)}\]<>]{8,}))",
       1, check_secret_value, Boundary::none, Category::secrets});
  d.push_back({"SECRET",
               R"((?i)\bauthorization["']?)" + w + "*[:=]" + w + R"(*["']?(?:bearer)" + w +
                   "+|basic" + w + "+|token" + w + R"(+)?([A-Za-z0-9._~+/=\-]{8,}))",
               1, check_auth_value, Boundary::none, Category::secrets});
  d.push_back({"SECRET", R"((?i)\bbearer)" + w + R"(+([A-Za-z0-9._~+/=\-]{20,}))", 1,
               check_auth_value, Boundary::none, Category::secrets});
  d.push_back({"SECRET", R"((?im)^[ \t]*(?:set-)?cookie[ \t]*:[ \t]*([^\r\n]{12,}))", 1,
               check_cookie, Boundary::none, Category::secrets});
  d.push_back(
      {"SECRET",
       "(?:密码|口令|密钥|秘钥|令牌)" + w + "*(?:[:：=]|是|为)" + w +
           R"(*["“'‘]?([A-Za-z0-9!@#$%^&*()_+\-=\[\]{};:,.<>/?|~]{5,}[A-Za-z0-9!@#$%^&*()_+\-=\[\]{}<>/?|~]))",
       1, check_cn_secret, Boundary::none, Category::secrets});
  d.push_back({"EMAIL", R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})",
               0, check_email, Boundary::none, Category::personal});
  d.back().pivot = '@';
  d.back().lead = is_email_local;
  d.push_back({"PHONE", R"((?:\+?86[)" + ws_chars + R"(\-]?)?1[3-9][0-9]{9})", 0, nullptr,
               Boundary::digit, Category::personal});
  d.push_back({"PHONE", R"(\+[1-9](?:[)" + ws_chars + R"(\-]?[0-9]){7,14})", 0, check_phone_digits,
               Boundary::digit, Category::personal});
  d.push_back(
      {"ID_CARD",
       R"([1-9][0-9]{5}(?:19|20)[0-9]{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])[0-9]{3}[0-9Xx])",
       0, check_id_card, Boundary::alphanumeric, Category::personal});
  d.push_back({"BANK_CARD", R"([3-6][0-9]{14,18})", 0, check_bank_card, Boundary::digit,
               Category::personal});

  RE2::Options opts;
  opts.set_log_errors(false);
  for (auto& det : d) {
    auto re = std::make_shared<const RE2>(det.pattern, opts);
    if (!re->ok()) std::abort();  // a built-in pattern that does not compile is a programming error
    det.re = std::move(re);
  }
  return d;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool all_same_char(std::string_view s) {
  // Compare whole UTF-8 sequences: the first character's bytes repeated.
  std::size_t first_len = 1;
  while (first_len < s.size() && detail::is_continuation(static_cast<unsigned char>(s[first_len])))
    ++first_len;
  if (s.size() % first_len != 0) return false;
  for (std::size_t i = first_len; i < s.size(); i += first_len)
    if (s.compare(i, first_len, s.substr(0, first_len)) != 0) return false;
  return true;
}

}  // namespace

std::span<const Detector> detectors() {
  static const std::vector<Detector> all = build();
  return all;
}

std::size_t search_start(char pivot, bool (*lead)(char), std::string_view text, std::size_t pos) {
  if (pivot == 0) return pos;
  std::size_t from = text.find(pivot, pos);
  if (from == std::string_view::npos) return from;
  while (from > pos && lead(text[from - 1])) --from;
  return from;
}

bool looks_like_placeholder(std::string_view s) {
  if (!s.empty() && std::string_view("<$%[{(*&").find(s.front()) != std::string_view::npos)
    return true;
  if (contains(s, "(") || contains(s, "::") || contains(s, "->")) return true;
  const std::string lower = ascii_lower(s);
  const std::string_view l = lower;
  for (std::string_view p : {"process.env", "os.environ", "os.getenv", "env.", "env[", "your_",
                             "your-", "example", "xxx"})
    if (l.starts_with(p)) return true;
  for (std::string_view p : {"***", "...", "redacted"})
    if (contains(l, p)) return true;
  return all_same_char(s);
}

bool looks_like_secret(std::string_view s, std::size_t min_chars) {
  const std::size_t n = detail::char_count(s);
  if (n < min_chars || n > 300 || looks_like_placeholder(s)) return false;
  bool letter = false;
  bool digit_or_symbol = false;
  for (char c : s) {
    if (is_alpha(c)) letter = true;
    if (is_digit(c) || std::string_view("!@#$%^&*+=~|?").find(c) != std::string_view::npos)
      digit_or_symbol = true;
  }
  return letter && digit_or_symbol;
}

bool check_secret_value(std::string_view s) { return looks_like_secret(s, 8); }
bool check_cn_secret(std::string_view s) { return looks_like_secret(s, 6); }

bool check_auth_value(std::string_view s) {
  if (looks_like_placeholder(s)) return false;
  if (looks_like_secret(s, 8)) return true;
  if (s.size() < 24) return false;
  bool upper = false;
  bool lower = false;
  for (char c : s) {
    upper = upper || is_upper(c);
    lower = lower || is_lower(c);
  }
  return upper && lower;
}

bool check_cookie(std::string_view s) { return contains(s, "=") && !looks_like_placeholder(s); }

bool check_url_password(std::string_view s) {
  if (s.size() < 3 || looks_like_placeholder(s)) return false;
  const std::string lower = ascii_lower(s);
  for (std::string_view w : {"pwd", "pass", "user", "root", "admin", "passwd", "secret", "example",
                             "password", "changeme", "redacted"})
    if (lower == w) return false;
  return true;
}

bool check_email(std::string_view s) {
  const std::string lower = ascii_lower(s);
  const std::string_view l = lower;
  const auto at = l.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = l.substr(0, at);
  const std::string_view domain = l.substr(at + 1);
  if (domain == "test.com" || domain == "domain.com") return false;
  const std::string_view first_label = domain.substr(0, domain.find('.'));
  const auto last_dot = domain.rfind('.');
  const std::string_view last_label =
      last_dot == std::string_view::npos ? domain : domain.substr(last_dot + 1);
  if (first_label == "example" || last_label == "local" || last_label == "example") return false;
  static constexpr std::string_view kFileEndings[] = {
      "png",  "jpg",  "jpeg", "gif",  "webp", "svg", "ico",  "bmp",  "css", "js",
      "ts",   "tsx",  "jsx",  "json", "md",   "txt", "html", "htm",  "xml", "yml",
      "yaml", "toml", "lock", "rs",   "go",   "py",  "rb",   "java", "kt",  "swift",
      "c",    "h",    "cpp",  "sh",   "pdf",  "zip", "gz",   "log",  "map"};
  if (last_dot != std::string_view::npos)
    for (auto e : kFileEndings)
      if (last_label == e) return false;
  for (std::string_view n : {"noreply", "no-reply", "donotreply", "do-not-reply"})
    if (local == n) return false;
  return detail::char_count(local) >= 2;
}

bool check_id_card(std::string_view s) {
  if (s.size() != 18) return false;
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr std::string_view kCheck = "10X98765432";
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    if (!is_digit(s[i])) return false;
    sum += (s[i] - '0') * kWeights[i];
  }
  const char last = s[17] == 'x' ? 'X' : s[17];
  return last == kCheck[sum % 11];
}

bool check_phone_digits(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_digit(c) ? 1 : 0;
  return n >= 8 && n <= 15;
}

bool check_bank_card(std::string_view s) {
  std::string digits;
  for (char c : s)
    if (is_digit(c)) digits += c;
  if (digits.size() < 15 || digits.size() > 19) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

}  // namespace mask
