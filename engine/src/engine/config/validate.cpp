/*
 * Brings records into the form in which they may be stored, and words the refusals for the user.
 * Each public cleaner takes its record by value and hands back the cleaned one or the first fault
 * found, so the caller's original is not half-changed. Numbers out of range are mostly repaired
 * silently, while text that breaks a rule is refused with a message. The import reader at the end
 * only recognises and decodes an export; merge_import cleans its records afterwards.
 */
#include "engine/config/validate.hpp"

#include "balance/balance.hpp"
#include "codec/codec.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "gateway/route/table.hpp"
#include "mask/mask.hpp"
#include "model/route_json.hpp"
#include "net/pool.hpp"
#include "util/text.hpp"
#include "util/web_url.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

namespace engine::config {
namespace {

constexpr std::string_view kBadAddress = "地址写得不对,要以 http:// 或 https:// 开头";
constexpr std::string_view kAddressQuery = "地址里不要带 ? 或 # 之后的内容";
constexpr std::string_view kBadBalanceAddress =
    "余额查询的地址写得不对,要以 http:// 或 https:// 开头";
constexpr std::string_view kProxyPrefix = "代理地址要以 http://、https:// 或 socks5:// 开头";
constexpr std::string_view kProxyFormat = "代理地址格式不对";

// Some refusals spell their limit out, such as 50 keys, 30 headers or 8000 prompt characters, so
// changing one of these constants means changing its sentence too. Others, like the model count,
// are formatted from the constant.
constexpr std::size_t kMaxApiKeys = 50;
constexpr std::size_t kMaxHeaders = 30;
constexpr std::size_t kMaxModels = 1000;
constexpr std::size_t kMaxModelId = 200;
constexpr double kMaxRate = 1'000'000.0;
constexpr double kMaxPrice = 100'000.0;
constexpr double kMaxPriceRatio = 1000.0;
constexpr double kMaxBudget = 1'000'000'000.0;
constexpr std::size_t kMaxBodySet = 20'000;
constexpr std::size_t kMaxBodyDrop = 30;
constexpr std::size_t kMaxBodyDropPath = 100;
constexpr std::size_t kMaxRouteName = 100;
constexpr std::uint32_t kMaxWeight = 1000;
// In minutes: 1440 is one day.
constexpr std::uint32_t kMaxSticky = 1440;
constexpr std::size_t kMaxKeyPattern = 200;
constexpr double kMaxKeyCost = 1'000'000'000.0;
constexpr std::uint64_t kMaxKeyTokens = 1'000'000'000'000'000;
constexpr std::size_t kMaxItems = 200;
constexpr std::size_t kMaxItemChars = 200;
constexpr std::size_t kMaxPrompt = 8000;
constexpr std::size_t kMaxPoliciesBytes = 40'960;

common::Error fail(std::string_view message) { return common::err(std::string(message)); }

std::string trimmed(std::string_view s) { return std::string(util::trim(s)); }

std::size_t char_count(std::string_view s) { return common::utf8::count(s); }

// Names that the gateway would take for one another are one name here too.
std::string lower_full(std::string_view s) { return gateway::route::lower_name(s); }

// Trims every entry and drops empty ones and repeats; `key` maps an entry to what counts as a
// repeat.
template <class Key>
void dedupe(std::vector<std::string>& items, Key key) {
  // The first of several repeats survives, in its original position and spelling. With lower_full
  // as the key, " Alpha " followed by "alpha" leaves just "Alpha".
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& item : items) {
    std::string t = trimmed(item);
    if (t.empty()) continue;
    if (!seen.insert(key(t)).second) continue;
    kept.push_back(std::move(t));
  }
  items = std::move(kept);
}

void dedupe_exact(std::vector<std::string>& items) {
  dedupe(items, [](const std::string& s) { return s; });
}

// Parsing alone is not enough: an address with another scheme or an empty host can parse and is
// turned down here.
bool http_with_host(const std::optional<util::WebUrl>& url) {
  return url && (url->scheme == "http" || url->scheme == "https") && url->has_host &&
         !url->host.empty();
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  // This also catches a header row that has a value but no name.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tab and the bytes 32 to 126 pass, so line breaks and non-ASCII text are refused; an empty value
// is fine. The cast makes the comparison independent of whether char is signed.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// A factor that only makes sense as a finite, non-negative number: anything else is the neutral 1.
double clean_factor(double v, double cap) {
  // -2, NaN and infinity all become 1, zero stays zero, and a finite value above the cap becomes
  // the cap.
  if (!std::isfinite(v) || v < 0) return 1.0;
  return std::min(v, cap);
}

// A money limit: a finite positive value is capped; anything else means no limit.
double clean_limit(double v, double cap) {
  // Infinity ends as 0, meaning no limit, and not as the cap.
  if (!std::isfinite(v) || v <= 0) return 0.0;
  return std::min(v, cap);
}

// Without a default label a compiler can warn when a kind is added. The final return only serves
// values outside the enumeration.
std::string_view default_name(model::Kind kind) {
  switch (kind) {
    case model::Kind::openai_chat:
      return "OpenAI 兼容 (Chat)";
    case model::Kind::openai_responses:
      return "OpenAI Responses";
    case model::Kind::anthropic:
      return "Anthropic";
    case model::Kind::gemini:
      return "Google Gemini";
  }
  return "";
}

// Builds a new map and assigns it only once every header has passed. If two raw names trim to the
// same name, the later one in iteration order wins; names that differ only in case stay separate
// and both count towards the limit.
common::Status clean_headers(model::Provider& p) {
  std::map<std::string, std::string> out;
  for (const auto& [raw_name, raw_value] : p.headers) {
    std::string name = trimmed(raw_name);
    std::string value = trimmed(raw_value);
    // A row left entirely blank is dropped without complaint.
    if (name.empty() && value.empty()) continue;
    if (!valid_header_name(name)) return common::err(fmt::format("请求头名称不合法:{}", name));
    if (!valid_header_value(value)) return common::err(fmt::format("请求头「{}」的值不合法", name));
    out[name] = std::move(value);
  }
  if (out.size() > kMaxHeaders) return fail("额外请求头最多 30 条");
  p.headers = std::move(out);
  return {};
}

common::Status clean_models(model::Provider& p) {
  std::vector<model::ModelCfg> out;
  std::set<std::string> seen;
  for (auto& m : p.models) {
    m.id = trimmed(m.id);
    if (m.id.empty()) continue;
    // Names are compared without case, and the first entry wins together with its own rate, price
    // and limits.
    if (!seen.insert(lower_full(m.id)).second) continue;
    if (char_count(m.id) > kMaxModelId)
      return common::err(fmt::format("模型名太长了:{}", util::truncate_chars(m.id, 30)));
    m.rate = clean_factor(m.rate, kMaxRate);
    // An unusable price is removed instead of refusing the provider; the model itself stays.
    if (m.price && !usable_price(*m.price)) m.price.reset();
    m.context = std::min(m.context, kMaxContext);
    m.max_output = std::min(m.max_output, kMaxOutput);
    out.push_back(std::move(m));
  }
  // Counted after blanks and repeats are gone, so they do not use up the limit.
  if (out.size() > kMaxModels)
    return common::err(fmt::format("一个服务商最多 {} 个模型", kMaxModels));
  p.models = std::move(out);
  return {};
}

// The reader's English description of a fault ("syntax error at line 1 column 1") said for the
// user: where, then what. The description itself goes to the log.
std::string json_fault(std::string_view description) {
  common::logger_for("zirozuru_engine::config")->info("附加请求体读不懂:{}", description);
  static constexpr std::string_view kAt = " at line ";
  // Searched from the end, because the position closes the description.
  const auto at = description.rfind(kAt);
  unsigned line = 0;
  unsigned column = 0;
  std::string_view what_was = description;
  if (at != std::string_view::npos) {
    what_was = description.substr(0, at);
    const std::string_view where = description.substr(at + kAt.size());
    const auto col = where.find(" column ");
    if (col != std::string_view::npos) {
      std::from_chars(where.data(), where.data() + col, line);
      const std::string_view c = where.substr(col + 8);
      std::from_chars(c.data(), c.data() + c.size(), column);
    }
  }
  std::string_view what = "有看不懂的内容";
  if (what_was == "syntax error")
    what = "写法不对";
  else if (what_was == "EOF while parsing a value")
    what = "内容没写完,可能少了括号或引号";
  else if (what_was == "trailing characters")
    what = "后面多了内容(一个 JSON 对象在这之前已经结束)";
  else if (what_was == "recursion limit exceeded")
    what = "嵌套太深了";
  else if (what_was == "number out of range")
    what = "数字超出了范围";
  // from_chars leaves its target untouched when it cannot read a number, so a zero here means the
  // position is unknown and only the fault is named.
  if (line == 0 || column == 0) return std::string(what);
  return fmt::format("第 {} 行第 {} 列{}", line, column, what);
}

common::Status clean_body_set(model::Provider& p) {
  p.body_set = trimmed(p.body_set);
  if (p.body_set.empty()) return {};
  // Measured before parsing so an oversized text costs nothing.
  if (p.body_set.size() > kMaxBodySet) return fail("附加请求体太长了");
  // The parsed value serves only as a check; what is kept is the user's trimmed text, with its own
  // formatting.
  auto v = codec::parse_value(p.body_set);
  if (!v) return common::err(fmt::format("附加请求体不是合法的 JSON:{}", json_fault(v.message())));
  if (!v->is_object()) return fail("附加请求体要写成一个 JSON 对象,比如 {\"top_p\": 0.9}");
  return {};
}

// Repeats are removed before counting, so only distinct paths use up the limit of 30.
common::Status clean_body_drop(model::Provider& p) {
  dedupe_exact(p.body_drop);
  if (p.body_drop.size() > kMaxBodyDrop) return fail("要删除的字段最多 30 个");
  for (const auto& path : p.body_drop)
    if (char_count(path) > kMaxBodyDropPath) return fail("要删除的字段路径太长了");
  return {};
}

}  // namespace

bool usable_price(const model::Price& p) {
  for (double v : {p.input, p.output, p.cache_read, p.cache_write})
    if (!std::isfinite(v) || v < 0) return false;
  return p.input <= kMaxPrice && p.output <= kMaxPrice;
}

// An empty address, key list or model list is accepted here; list_models and run_test make their
// own demands on top. The steps run in order and the first refusal ends the cleaning.
common::Result<model::Provider> clean_provider(model::Provider p) {
  p.name = util::clean_text(p.name, 40);
  if (p.name.empty()) p.name = default_name(p.kind);
  p.note = util::clean_text(p.note, 200);

  // Every trailing slash goes, because models_url appends paths that begin with one and would
  // otherwise produce "//models".
  p.base_url = trimmed(p.base_url);
  while (!p.base_url.empty() && p.base_url.back() == '/') p.base_url.pop_back();
  if (!p.base_url.empty()) {
    auto url = util::parse_web_url(p.base_url);
    if (!http_with_host(url)) return fail(kBadAddress);
    // Paths are appended to the base as text, so behind a query or fragment they would become part
    // of it.
    if (url->query || url->fragment) return fail(kAddressQuery);
  }

  dedupe_exact(p.api_keys);
  if (p.api_keys.size() > kMaxApiKeys) return fail("API Key 最多 50 个");

  if (auto st = clean_headers(p); !st) return st.error();

  // An empty proxy is valid and skips the check.
  p.proxy = trimmed(p.proxy);
  if (!p.proxy.empty())
    if (auto st = valid_proxy(p.proxy); !st) return st.error();

  if (auto st = clean_models(p); !st) return st.error();

  p.price_ratio = clean_factor(p.price_ratio, kMaxPriceRatio);
  p.budget.limit = clean_limit(p.budget.limit, kMaxBudget);

  if (auto st = clean_body_set(p); !st) return st.error();
  if (auto st = clean_body_drop(p); !st) return st.error();

  p.balance.url = trimmed(p.balance.url);
  p.balance.path = util::clean_text(p.balance.path, 100);
  p.balance.unit = util::clean_text(p.balance.unit, 6);
  // The address is examined only while the balance query is on, so an unfinished one can be saved
  // with the query off. The check runs on what fill_key returns for a sample key; the stored
  // address stays as the user wrote it.
  if (p.balance.on && !p.balance.url.empty()) {
    if (!http_with_host(util::parse_web_url(balance::fill_key(p.balance.url, "key"))))
      return fail(kBadBalanceAddress);
  }
  return p;
}

common::Status valid_proxy(std::string_view proxy) {
  std::string lower(proxy);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool prefix = false;
  for (std::string_view p : {"http://", "https://", "socks5://", "socks5h://"})
    if (std::string_view(lower).starts_with(p)) prefix = true;
  if (!prefix) return fail(kProxyPrefix);
  if (!util::parse_web_url(proxy)) return fail(kProxyFormat);
  // A web address may still be no proxy the client pool can use ("socks5://" has no host, a path
  // or a query means nothing to a proxy): refused here, it is not saved to fail every request.
  if (!net::proxy_address(util::trim(proxy))) return fail(kProxyFormat);
  return {};
}

// The index counts from zero and the label from one: index 4 reads "Key 5". A key of up to 11
// characters shows no tail; from 12 on the last 4 appear, which leaves at least 8 hidden and makes
// stepping back 4 from the end valid.
std::string key_label(std::size_t index, std::string_view key) {
  auto chars = common::utf8::chars_of(key);
  if (chars.size() <= 11) return fmt::format("Key {}", index + 1);
  std::string tail;
  for (auto it = chars.end() - 4; it != chars.end(); ++it) common::utf8::append(tail, *it);
  return fmt::format("Key {} · …{}", index + 1, tail);
}

common::Result<model::Route> clean_route(model::Route r, std::span<const model::Route> others) {
  r.name = trimmed(r.name);
  if (r.name.empty()) return fail("请填写路由名称(客户端请求里的模型名)");
  if (char_count(r.name) > kMaxRouteName) return fail("路由名称太长了");
  std::string lower = lower_full(r.name);
  // The route's own stored copy, found by id, is exempt, so saving it again under its present name
  // works.
  for (const auto& other : others)
    if (other.id != r.id && lower_full(other.name) == lower)
      return common::err(fmt::format("已经有一条叫「{}」的路由了", r.name));

  std::vector<model::RouteTarget> targets;
  for (auto& t : r.targets) {
    // Targets without a provider id are dropped silently. Whether the id names an existing
    // provider is not checked here; merge_import filters for that before it calls.
    if (t.provider_id.empty()) continue;
    t.model = trimmed(t.model);
    // A weight of 0 is raised to 1, so no kept target ends up with zero.
    t.weight = std::clamp(t.weight, std::uint32_t{1}, kMaxWeight);
    targets.push_back(std::move(t));
  }
  // Tested after the dropping, so a route whose targets were all blank is refused as well.
  if (targets.empty()) return fail("请至少添加一个目标服务商");
  if (targets.size() > model::kMaxTargets) return fail("一条路由最多 50 个目标");
  r.targets = std::move(targets);
  r.sticky_minutes = std::min(r.sticky_minutes, kMaxSticky);
  return r;
}

common::Result<model::ClientKey> clean_key(model::ClientKey k) {
  k.name = util::clean_text(k.name, 40);
  if (k.name.empty()) return fail("请给这个访问密钥起个名字");
  k.note = util::clean_text(k.note, 200);
  // Model names that differ only in case count as one, and the first spelling is kept.
  dedupe(k.models, lower_full);
  if (k.models.size() > model::kMaxKeyModels) return fail("可用的模型最多 50 个");
  for (const auto& m : k.models)
    if (char_count(m) > kMaxKeyPattern) return fail("模型名太长了");
  k.limit.cost = clean_limit(k.limit.cost, kMaxKeyCost);
  k.limit.tokens = std::min(k.limit.tokens, kMaxKeyTokens);
  // Negative expiry times are folded into 0, leaving one value for them all.
  if (k.expires_at < 0) k.expires_at = 0;
  return k;
}

// The label opens both refusal sentences, so the same check serves the word list and the allow
// list.
common::Status clean_items(std::vector<std::string>& items, std::string_view label) {
  dedupe_exact(items);
  if (items.size() > kMaxItems) return common::err(fmt::format("{}最多 {} 个", label, kMaxItems));
  for (const auto& item : items)
    if (char_count(item) > kMaxItemChars)
      return common::err(fmt::format("{}里有太长的内容(最多 200 个字)", label));
  return {};
}

common::Result<model::Policies> clean_policies(model::Policies p) {
  if (auto st = clean_items(p.mask.words, "自定义词"); !st) return st.error();
  if (auto st = clean_items(p.mask.allow, "白名单"); !st) return st.error();
  if (p.mask.rules.size() > model::kMaxMaskRules) return fail("自定义规则最多 50 条");
  for (std::size_t i = 0; i < p.mask.rules.size(); ++i) {
    auto& rule = p.mask.rules[i];
    rule.name = util::clean_text(rule.name, 30);
    rule.pattern = trimmed(rule.pattern);
    // An empty pattern is refused, not dropped, and named by its position counted from one, so the
    // user can find the rule.
    if (rule.pattern.empty()) return common::err(fmt::format("第 {} 条规则没有写正则", i + 1));
    if (auto st = mask::validate_pattern(rule.pattern); !st) {
      // A rule without a name is identified by its position instead.
      std::string who =
          rule.name.empty() ? fmt::format("第 {} 条", i + 1) : fmt::format("「{}」", rule.name);
      return common::err(fmt::format("规则{}写得不对:{}", who, st.message()));
    }
  }
  p.system.text = trimmed(p.system.text);
  if (char_count(p.system.text) > kMaxPrompt) return fail("系统提示词太长了(最多 8000 个字)");
  // The separate limits do not bound the sum: one list of 200 entries with 200 characters each
  // already holds 40,000, so two full lists pass their own checks and still exceed 40,960 bytes.
  // The size is taken from the compact serialized form, after trimming.
  if (codec::to_compact(p).size() > kMaxPoliciesBytes)
    return fail("遮蔽与改写的内容加起来太多了,请删掉一些");
  return p;
}

common::Result<Export> parse_import(std::string_view text) {
  auto body = util::trim(text);
  if (body.empty()) return fail("没有内容可以导入");
  auto v = codec::parse_value(body);
  if (!v) return fail("这段内容不是 JSON");
  const auto* obj = v->if_object();
  bool is_export = false;
  if (obj != nullptr) {
    // A string under "format" decides alone: another value is refused even if the document has
    // providers. Only when it is absent or not a string does an array under "providers" suffice.
    const auto* format = obj->if_contains("format");
    if (format != nullptr && format->is_string()) {
      is_export = *format == "zirozuru-config";
    } else {
      const auto* providers = obj->if_contains("providers");
      is_export = providers != nullptr && providers->is_array();
    }
  }
  // Anything but an object ends here too, because the flag can be set only for objects. The
  // positional list that from_value would also read is therefore not accepted as an import.
  if (!is_export) return fail("这不是 Zirozuru 导出的配置");
  auto record = Export::from_value(*v);
  if (!record) return fail("配置的格式看不懂");
  return std::move(record).value();
}

}  // namespace engine::config
