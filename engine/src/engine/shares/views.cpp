/*
 * Turns service records and owner settings into the rows, usage tables and sentences that the
 * share pages show. `view_of` opens the owner blob first, because whether spending is counted by
 * cycle or over all time depends on the settings inside it. Timestamps pass through
 * `local_seconds`, while expiry and cycle decisions stay on the service's `now`. For providers too
 * large to sync, `too_large_for` picks those a code would share, and the text builders then split
 * them by whether the account holds a copy. Nothing here keeps state between calls.
 */
#include "engine/shares/views.hpp"

#include "share/cycle.hpp"
#include "share/sealed.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace engine::shares {
namespace {

constexpr std::string_view kDeletedProvider = "(已删除的服务商)";
constexpr std::string_view kUnnamedDevice = "未命名设备";

// Integer division truncates toward zero, so a nonzero remainder with operands of opposite signs
// needs one less: -1500 by 1000 gives q = -1 and remainder -500, hence -2. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Sticks at the maximum instead of wrapping, so an overflowing counter never reads as a small one.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

template <class Counts>
void add_counts(share::ledger::Tally& t, const Counts& c) {
  t.requests = add_sat(t.requests, c.requests);
  t.input = add_sat(t.input, c.input);
  t.output = add_sat(t.output, c.output);
  t.charged = add_sat(t.charged, c.charged);
}

}  // namespace

std::int64_t local_seconds(std::int64_t ms, std::int64_t skew_ms) {
  if (ms <= 0) return 0;
  std::int64_t local = 0;
  // A skew beyond any real clock difference would overflow; the clamp keeps the result ordered.
  if (__builtin_sub_overflow(ms, skew_ms, &local))
    local = skew_ms < 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  // With ms = 10500 and skew = 2000, local is 8500 and the result 8.
  return floor_div(local, 1000);
}

ShareView view_of(cloud::ShareRecord record, std::string_view email, std::int64_t skew_ms,
                  std::int64_t now) {
  ShareView v;
  v.id = std::move(record.id);
  v.rev = record.rev;
  v.updated_at = record.updated_at;
  if (auto config = share::bundle::open_config(email, record.owner_blob)) {
    v.config = std::move(*config);
    v.readable = true;
  }
  v.expires_at = record.expires_at > 0 ? local_seconds(record.expires_at, skew_ms) : 0;
  v.created_at = local_seconds(record.created_at, skew_ms);
  v.last_seen_at = local_seconds(record.last_seen_at, skew_ms);

  // The lapse is decided on the service's clock, which also decides it for the holders.
  const bool lapsed = record.state == "active" && record.expires_at >= 1 && v.expires_at >= 1 &&
                      now >= record.expires_at / 1000;
  // `lapsed` has to be computed before this line, which may move `record.state` away. The expiry
  // is cut to whole seconds, so 5999 ms counts as lapsed once `now` is 5.
  v.state = lapsed ? std::string("expired") : std::move(record.state);

  // Without readable settings the cycle is unknown, so such a row falls back to the all-time
  // charge.
  if (v.readable && v.config.monthly) {
    const share::cycle::Terms terms{v.config.monthly, v.config.day, v.config.tz};
    const std::string start = share::cycle::cycle_since(now, terms);
    // Days are compared with the cycle's start as they stand, so both must use one format that
    // sorts by date. The sum reaches back only as far as `recent` does.
    for (const auto& d : record.recent)
      if (d.day >= start) v.spent = add_sat(v.spent, d.charged);
    const std::int64_t end = share::cycle::cycle_end(now, terms).value_or(0);
    // `end` is in seconds but the skew in milliseconds: a skew of 2500 moves the end back by 2.
    v.cycle_end = end > 0 ? end - floor_div(skew_ms, 1000) : 0;
  } else {
    v.spent = record.total.charged;
  }

  v.total = record.total;
  v.recent = std::move(record.recent);
  v.max_devices = record.max_devices;
  v.devices = record.devices;
  return v;
}

// The new fingerprint is only returned, not stored in the view, so the same row is reported again
// until its `bundle_fp` matches.
std::optional<std::pair<ShareView, std::string>> changed_share(const ShareView& view,
                                                               const model::Config& config) {
  std::string fp = view.config.fingerprint(config);
  if (fp == view.config.bundle_fp) return std::nullopt;
  return std::make_pair(view, std::move(fp));
}

ShareUsage usage_of(cloud::Usage usage, const std::unordered_map<std::string, std::string>& names,
                    std::int64_t skew_ms) {
  // Keyed by name, not id: two providers with the same name merge into one line, as do all ids
  // missing from `names`.
  std::map<std::string, share::ledger::Tally, std::less<>> by_name;
  for (const auto& t : usage.total) {
    const auto found = names.find(t.sub);
    const std::string name = found != names.end() ? found->second : std::string(kDeletedProvider);
    add_counts(by_name[name], t);
  }
  std::map<std::string, share::ledger::Tally, std::less<>> by_day;
  for (const auto& d : usage.days) add_counts(by_day[d.day], d);

  ShareUsage out;
  out.providers.assign(by_name.begin(), by_name.end());
  // The map delivers names in ascending order, and the stable sort keeps that order among equal
  // charges.
  std::stable_sort(out.providers.begin(), out.providers.end(), [](const auto& a, const auto& b) {
    return a.second.charged > b.second.charged;
  });
  out.days.assign(by_day.begin(), by_day.end());
  out.devices = std::move(usage.devices);
  for (auto& d : out.devices) {
    // A name of nothing but whitespace counts as blank too.
    if (util::trim(d.name).empty()) d.name = std::string(kUnnamedDevice);
    d.first_seen_at = local_seconds(d.first_seen_at, skew_ms);
    d.last_seen_at = local_seconds(d.last_seen_at, skew_ms);
  }
  return out;
}

std::vector<TooLarge> too_large_for(const share::bundle::ShareConfig& settings,
                                    const std::vector<TooLarge>& too_large) {
  std::vector<TooLarge> out;
  for (const auto& t : too_large) {
    // `all` overrides the explicit provider list, so ids are searched only when it is off.
    const bool chosen =
        settings.all || std::find(settings.providers.begin(), settings.providers.end(), t.id) !=
                            settings.providers.end();
    if (t.enabled && chosen) out.push_back(t);
  }
  return out;
}

namespace {

// "服务商「A」、「B」"
std::string provider_names(const std::vector<TooLarge>& list, bool account_copy) {
  std::string out;
  for (const auto& t : list) {
    if (t.account_copy != account_copy) continue;
    // The first match opens the phrase and later ones extend it. With no match the result stays
    // empty, which callers test to drop the whole sentence.
    out += out.empty() ? "服务商「" : "、「";
    out += (t.name.empty() ? t.id : t.name) + "」";
  }
  return out;
}

// A predicate without a subject: callers must put the provider names in front.
constexpr std::string_view kWhyTooLarge = "太大了(超过 48 KB,一般是模型太多),同步不到账号";

std::string left_out_text(const std::string& names) {
  return names + std::string(kWhyTooLarge) + ",所以不能分享:删掉一些用不到的模型后就可以了";
}

}  // namespace

std::vector<std::string> too_large_notes(const std::vector<TooLarge>& shared) {
  std::vector<std::string> out;
  if (auto copies = provider_names(shared, true); !copies.empty())
    out.push_back(copies + "在这台设备上" + std::string(kWhyTooLarge) +
                  ":对方拿到的是它上次同步到账号时的内容,这台设备上之后的修改不会分享出去");
  if (auto left = provider_names(shared, false); !left.empty()) out.push_back(left_out_text(left));
  return out;
}

std::optional<std::string> nothing_shared_because(const share::bundle::ShareConfig& settings,
                                                  const std::vector<TooLarge>& too_large) {
  // Asks only for providers without an account copy, since one with a copy is still shared.
  const std::string left = provider_names(too_large_for(settings, too_large), false);
  if (left.empty()) return std::nullopt;
  return "没有可以分享的服务商:" + left_out_text(left);
}

std::string invite_text(const share::bundle::ShareConfig& config, std::string_view download) {
  std::string text = config.name.empty() ? std::string() : config.name + ",";
  text += "我给你分享了一个 ZirozuruLite 的访问码:\n\n" + config.code +
          "\n\n1. 下载 ZirozuruLite:" + std::string(download) + "\n2. 打开后粘贴上面的访问码就能用";
  // A quota of 0 means no limit is mentioned in the invitation.
  if (config.quota != 0)
    text += std::string("\n\n额度:") + (config.monthly ? "每月" : "总共") + " " +
            util::compact_number(config.quota) + " token(按计费倍率折算)";
  return text;
}

}  // namespace engine::shares
