#include "engine/account/round.hpp"

#include "engine/account/items.hpp"
#include "engine/account/journal.hpp"
#include "engine/inner.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace engine::account {

namespace {

constexpr std::int64_t kFirstBackoffMs = 30'000;
constexpr std::int64_t kLongestBackoffMs = 900'000;
// After this many follow-up rounds in a row that still leave changes, the loop pauses.
constexpr std::uint32_t kMaxFollowUps = 8;
constexpr std::int64_t kFollowUpPauseMs = 30'000;

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A refused session: the user must sign in again before automatic rounds make sense.
bool refused(const cloud::Failure& f) {
  const auto* e = f.service();
  return e && (e->status == 401 || e->code == "email_not_allowed");
}

RoundOutcome failed(State& s, const cloud::Failure& f, std::vector<Reply<void>> waiters,
                    std::int64_t now) {
  auto& r = s.round;
  ++r.failures;
  std::string text = f.text();
  r.error = text;
  if (refused(f)) {
    r.expired = true;
    common::push_event(s.events, common::EventLevel::error, "账号",
                       "登录已经失效,需要重新登录才能继续同步");
  } else {
    const auto* e = f.service();
    if (e && e->retry_after) {
      const std::uint64_t secs =
          std::min<std::uint64_t>(*e->retry_after, std::numeric_limits<std::int64_t>::max() / 1000);
      r.retry_at = plus(now, static_cast<std::int64_t>(secs) * 1000);
    } else {
      const std::uint32_t doublings = std::min<std::uint32_t>(r.failures - 1, 10);
      r.retry_at = plus(now, std::min(kFirstBackoffMs << doublings, kLongestBackoffMs));
    }
    // One warning per series of failures, not one per retry.
    if (r.failures == 1)
      common::push_event(s.events, common::EventLevel::warning, "账号", "同步失败:" + text);
  }
  return RoundOutcome{std::move(waiters), std::move(text), false, false};
}

}  // namespace

std::optional<RoundRequest> begin_round(State& s, std::int64_t now, std::string device) {
  auto& r = s.round;
  if (s.account.token.empty() || r.running) return std::nullopt;
  const std::int64_t t = plus(now, s.account.skew_ms);
  s.replica.prune(t);
  prune(s.edits, t);

  // Edits went into the replica when they were made; what waits for the account is in the
  // journal.
  const bool upload = s.account.met && (!s.edits.empty() || r.requested);
  if (s.account.met) r.oversize = snapshot(s.config, s.account.email).oversize.size();
  r.running = true;
  ++r.begun;
  r.requested = false;
  s.config_changed_at.reset();
  for (auto& w : r.next_waiters) r.running_waiters.push_back(std::move(w));
  r.next_waiters.clear();

  RoundRequest req;
  req.token = s.account.token;
  if (upload) {
    req.items.reserve(s.replica.entries.size());
    for (const auto& [key, e] : s.replica.entries)
      req.items.push_back(replica::WireItem{key, e.edited_at, e.deleted, e.data, e.stamps});
  }
  if (s.account.met) req.version = s.account.version;
  req.device = std::move(device);
  req.first = !s.account.met;
  return req;
}

RoundOutcome finish_round(State& s, const RoundRequest& request,
                          cloud::Outcome<cloud::Synced> result, std::int64_t sent, std::int64_t now,
                          std::optional<std::int64_t> mono) {
  // Signed out, or another account signed in, while the request travelled: its answer belongs
  // to nobody here.
  if (s.account.token != request.token) return RoundOutcome{{}, "已退出账号登录", false, false};

  auto& r = s.round;
  auto& acc = s.account;
  r.running = false;
  std::vector<Reply<void>> waiters = std::move(r.running_waiters);
  r.running_waiters.clear();
  if (!result) return failed(s, result.error(), std::move(waiters), now);

  cloud::Synced reply = std::move(result).value();
  if (reply.time > 0) acc.skew_ms = reply.time - (sent + now) / 2;
  s.account_clock.anchor(plus(now, acc.skew_ms), now, mono.value_or(now));
  const std::int64_t t = s.account_clock.now(now, mono.value_or(now), acc.skew_ms);

  std::vector<std::string> keys;
  keys.reserve(reply.items.size());
  for (auto& item : reply.items) {
    understand(item);
    if (item.deleted || item.data) keys.push_back(item.key);
  }

  if (request.first) {
    const Snapshot local = snapshot(s.config, acc.email);
    s.replica.absorb(std::move(reply.items), t);
    std::set<std::string> written;
    for (const auto& [key, value] : local.items) {
      const auto it = s.replica.entries.find(key);
      if (it == s.replica.entries.end() || !it->second.live()) written.insert(key);
    }
    replica::Meeting meeting = s.replica.meet(local.items, t).second;
    meet(s.edits, s.replica, local, written, t);
    meeting.at = now / 1000;
    common::push_event(s.events, common::EventLevel::info, "账号",
                       "第一次同步,合并本机和账号的配置:" + meeting.describe());
    acc.meeting = meeting;
  } else {
    // What the request carried is acknowledged first: a merge below puts back in the journal
    // what of it the account did not take.
    acknowledge(s.edits, request.items);
    std::optional<boost::json::value> their_settings;
    for (const auto& item : reply.items)
      if (item.key == settings_key() && item.data) their_settings = *item.data;
    replica::KeptByKey kept;
    s.replica.absorb(std::move(reply.items), t, &kept);
    absorbed(s.edits, keys, kept, s.replica);
    if (auto k = kept.find(settings_key()); k != kept.end() && their_settings)
      keep_their_order(s.edits, s.replica, *their_settings, k->second, t);
  }

  acc.version = std::move(reply.version);
  acc.met = true;
  acc.synced_at = now / 1000;
  s.account_dirty = true;

  // Applying the replica is no edit: it records nothing.
  const Snapshot before_apply = snapshot(s.config, acc.email);
  const Applied applied = apply_replica(s.replica, s.config, before_apply, acc.email);
  bool config_changed = applied.changes > 0;
  if (complete_orders(s.edits, s.replica, s.config, t)) config_changed = true;
  if (config_changed) s.config_dirty = true;
  settle(s.edits, s.replica);

  r.oversize = before_apply.oversize.size() + applied.removed + applied.skipped;
  r.synced = r.begun;
  r.error.clear();
  r.failures = 0;
  r.retry_at = 0;
  r.expired = false;

  if (s.edits.empty()) {
    r.follow_ups = 0;
    return RoundOutcome{std::move(waiters), std::nullopt, config_changed, false};
  }
  if (++r.follow_ups > kMaxFollowUps) {
    r.follow_ups = 0;
    r.retry_at = plus(now, kFollowUpPauseMs);
    return RoundOutcome{std::move(waiters), std::nullopt, config_changed, false};
  }
  // The follow-up round answers them once the account has the changes.
  r.running_waiters = std::move(waiters);
  return RoundOutcome{{}, std::nullopt, config_changed, true};
}

}  // namespace engine::account
