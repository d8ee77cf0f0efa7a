/*
 * Turns a share's settings and the whole configuration into the bundle that is handed out.
 * Cleaning the settings either refuses them with a message or forces them into range. Computing
 * the bundle goes in a fixed order: providers with their models, then routes whose targets point
 * at the providers kept, and last a fallback model that these can serve. The fingerprint hashes
 * that result, so it follows the bundle rather than the raw configuration.
 */
#include "common/log.hpp"
#include "gateway/route/table.hpp"
#include "share/share_config.hpp"
#include "util/hex.hpp"
#include "util/regex_text.hpp"
#include "util/text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

namespace share::bundle {
namespace {

// The pattern's check as the share form reports it.
std::optional<std::string> check_pattern(std::string& pattern, std::string_view label) {
  // Trimmed in the caller's string, so the pattern that is kept is the one checked. Length is
  // tested before compiling, and an empty pattern is accepted.
  pattern = std::string(util::trim(pattern));
  if (common::utf8::count(pattern) > kMaxPatternChars)
    return "「" + std::string(label) + "」的匹配规则太长了";
  if (pattern.empty()) return std::nullopt;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) {
    common::logger_for("zirozuru_engine::share")->debug("匹配规则编译不过:{}", re.error());
    return "「" + std::string(label) + "」的匹配规则不对:" + util::regex_refusal(re);
  }
  return std::nullopt;
}

// Both patterns, compiled for one bundle computation. A pattern that is empty or does not compile
// restricts nothing.
class Filter {
 public:
  Filter(std::string_view include, std::string_view exclude)
      : include_(compile(include)), exclude_(compile(exclude)) {}

  // Patterns match anywhere in the name, and exclusion has the last word: with include "chat" and
  // exclude "mini", "chat-large" passes while "chat-mini" and "large" do not.
  bool passes(std::string_view name) const {
    if (include_ && !RE2::PartialMatch(name, *include_)) return false;
    if (exclude_ && RE2::PartialMatch(name, *exclude_)) return false;
    return true;
  }

 private:
  static std::unique_ptr<RE2> compile(std::string_view pattern) {
    pattern = util::trim(pattern);
    if (pattern.empty()) return nullptr;
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) return nullptr;
    return re;
  }

  std::unique_ptr<RE2> include_;
  std::unique_ptr<RE2> exclude_;
};

}  // namespace

common::Result<ShareConfig> ShareConfig::cleaned(ShareConfig c) {
  c.name = util::clean_text(c.name, kMaxNameChars);
  c.note = util::clean_text(c.note, kMaxNoteChars);
  c.message = util::clean_text(c.message, kMaxMessageChars);
  if (auto bad = check_pattern(c.include, "只分享")) return common::err(std::move(*bad));
  if (auto bad = check_pattern(c.exclude, "不分享")) return common::err(std::move(*bad));
  // Refused outright, unlike the numbers after it, which are pulled into range: day 31 becomes 28,
  // a day every month has.
  if (c.quota > kMaxQuota) return common::err("额度太大了");
  c.day = std::clamp<std::uint8_t>(c.day, 1, 28);
  c.tz = std::clamp<std::int32_t>(c.tz, -840, 840);
  c.max_devices = std::clamp<std::uint32_t>(c.max_devices, 1, 10);
  c.expires_at = std::max<std::int64_t>(c.expires_at, 0);
  // Sorting comes first because std::unique sees only neighbouring repeats; it also means that a
  // list over the limit keeps its lowest ids.
  std::sort(c.providers.begin(), c.providers.end());
  c.providers.erase(std::unique(c.providers.begin(), c.providers.end()), c.providers.end());
  if (c.providers.size() > kMaxChosenProviders) c.providers.resize(kMaxChosenProviders);
  return c;
}

Bundle ShareConfig::bundle(const model::Config& config) const {
  const Filter filter(include, exclude);
  Bundle b;

  std::set<std::string, std::less<>> shared;
  for (const auto& p : config.providers) {
    if (!p.enabled) continue;
    if (!all && std::find(providers.begin(), providers.end(), p.id) == providers.end()) continue;
    std::vector<model::ModelCfg> kept;
    for (const auto& m : p.models)
      if (filter.passes(m.id)) kept.push_back(m);
    if (kept.empty()) continue;
    model::Provider out = p.for_share();
    out.models = std::move(kept);
    // Recorded before the move below gives `out` away; the route pass uses these ids to drop
    // targets.
    shared.insert(out.id);
    b.providers.push_back(std::move(out));
  }

  for (const auto& r : config.routes) {
    if (!r.enabled || !filter.passes(r.name)) continue;
    // Filled field by field, so any other field of the route keeps its default in the bundle.
    model::Route out;
    out.id = r.id;
    out.name = r.name;
    out.strategy = r.strategy;
    out.enabled = r.enabled;
    out.sticky_minutes = r.sticky_minutes;
    for (const auto& t : r.targets) {
      if (!shared.contains(t.provider_id)) continue;
      // A blank upstream model stands for the name the client asked for, already checked above.
      const auto upstream = util::trim(t.model);
      if (!upstream.empty() && !filter.passes(upstream)) continue;
      out.targets.push_back(t);
    }
    if (!out.targets.empty()) b.routes.push_back(std::move(out));
  }

  const std::string fallback(util::trim(config.settings.fallback_model));
  if (!fallback.empty()) {
    // Resolved against the bundle's own providers and routes, so a fallback that only the full
    // configuration can serve is left out.
    const auto table = gateway::route::RouteTable::build(b.providers, b.routes, "");
    if (table.resolve(fallback)) b.fallback = fallback;
  }

  b.name = name;
  b.quota = quota;
  b.monthly = monthly;
  b.day = day;
  b.tz = tz;
  b.message = message;
  b.expires_at = expires_at;
  return b;
}

// Editing a disabled provider leaves the bundle, and so this value, as it was.
std::string ShareConfig::fingerprint(const model::Config& config) const {
  return util::sha256_hex(bundle(config).to_compact(), 12);
}

}  // namespace share::bundle
