#include "engine/account/round.hpp"

#include "engine/account/items.hpp"
#include "engine/account/journal.hpp"
#include "engine/inner.hpp"

#include <algorithm>
#include <cassert>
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
  // `now` is monotonic: the retry waits that long whatever the wall clock does.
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

  if (s.account.met) r.oversize = snapshot(s.config, s.account.email).oversize.size();
  r.running = true;
  ++r.begun;
  // Asked for: the round writes after its read even when nothing waits.
  r.writing = r.requested;
  r.requested = false;
  s.config_changed_at.reset();
  for (auto& w : r.next_waiters) r.running_waiters.push_back(std::move(w));
  r.next_waiters.clear();

  // First the read: what the account holds now is merged before anything of this device's goes
  // up.
  RoundRequest req;
  req.token = s.account.token;
  if (s.account.met) req.version = s.account.version;
  req.device = std::move(device);
  req.first = !s.account.met;
  return req;
}

std::optional<RoundRequest> begin_write(State& s, std::string device) {
  const auto& r = s.round;
  if (s.account.token.empty() || !r.running || !s.account.met) return std::nullopt;
  RoundRequest req;
  req.token = s.account.token;
  req.items.reserve(s.replica.entries.size());
  for (const auto& [key, e] : s.replica.entries)
    req.items.push_back(replica::WireItem{key, e.edited_at, e.deleted, e.data, e.stamps});
  req.version = s.account.version;
  req.device = std::move(device);
  req.write = true;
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
  const std::int64_t steady = mono.value_or(now);
  r.running = false;
  std::vector<Reply<void>> waiters = std::move(r.running_waiters);
  r.running_waiters.clear();
  if (!result) {
    r.writing = false;
    return failed(s, result.error(), std::move(waiters), steady);
  }

  cloud::Synced reply = std::move(result).value();
  if (reply.time > 0) acc.skew_ms = reply.time - (sent + now) / 2;
  const bool first_reply = !s.account_clock.anchored;
  s.account_clock.anchor(plus(now, acc.skew_ms), now, steady);
  const std::int64_t t = s.account_clock.now(now, steady, acc.skew_ms);
  // Stamps taken before this run knew the account's time move to when they were really taken,
  // before anything is merged with them.
  if (first_reply) rebase(s.provisional, s.edits, s.replica, s.parked, t, steady);
  s.provisional.clear();

  std::vector<std::string> keys;
  keys.reserve(reply.items.size());
  // Items the service holds stamped far ahead: it would refuse every copy of this device's, so
  // what of this device's wins over them stays here instead of going up again and again.
  std::vector<std::string> stuck;
  for (auto& item : reply.items) {
    if (understand(item, t)) stuck.push_back(item.key);
    if (item.deleted || item.data) keys.push_back(item.key);
  }

  if (request.first) {
    const Snapshot local = snapshot(s.config, acc.email);
    s.replica.absorb(std::move(reply.items));
    std::set<std::string> written;
    for (const auto& [key, value] : local.items) {
      const auto it = s.replica.entries.find(key);
      if (it == s.replica.entries.end() || !it->second.live()) written.insert(key);
    }
    replica::Meeting meeting = s.replica.meet(local.items, t).second;
    const auto parked = s.parked.find(parked_key(acc.email));
    meet(s.edits, s.replica, local, written, parked == s.parked.end() ? nullptr : &parked->second);
    if (parked != s.parked.end()) s.parked.erase(parked);
    meeting.at = now / 1000;
    common::push_event(s.events, common::EventLevel::info, "账号",
                       "第一次同步,合并本机和账号的配置:" + meeting.describe());
    acc.meeting = meeting;
  } else {
    // What a write carried is acknowledged first: a merge below puts back in the journal what of
    // it the account did not take.
    if (request.write) acknowledge(s.edits, request.items);
    std::optional<boost::json::value> their_settings;
    for (const auto& item : reply.items)
      if (item.key == settings_key() && item.data) their_settings = *item.data;
    replica::KeptByKey kept;
    s.replica.absorb(std::move(reply.items), &kept);
    absorbed(s.edits, keys, kept, s.replica);
    if (auto k = kept.find(settings_key()); k != kept.end() && their_settings)
      keep_their_order(s.edits, s.replica, *their_settings, k->second);
  }

  for (const auto& key : stuck) s.edits.erase(key);

  acc.version = std::move(reply.version);
  acc.met = true;
  acc.synced_at = now / 1000;
  s.account_dirty = true;

  // Applying the replica is no edit: it records nothing.
  const Snapshot before_apply = snapshot(s.config, acc.email);
  const Applied applied = apply_replica(s.replica, s.config, before_apply, acc.email);
  bool config_changed = applied.changes > 0;
  if (complete_orders(s.replica, s.config)) config_changed = true;
  if (config_changed) s.config_dirty = true;
  settle(s.edits, s.replica);
  // What the next round clears from the journal it clears by the replica's stamps.
  assert(!check(s.edits, s.replica));

  r.oversize = before_apply.oversize.size() + applied.removed + applied.skipped;
  r.synced = r.begun;
  r.synced_mono = steady;
  r.error.clear();
  r.failures = 0;
  r.retry_at = 0;
  r.expired = false;

  // The read took in what the account holds: what this device has for it goes up now.
  if (!request.write && (!s.edits.empty() || r.writing)) {
    r.running = true;
    r.writing = false;
    r.running_waiters = std::move(waiters);
    return RoundOutcome{{}, std::nullopt, config_changed, false, true};
  }
  r.writing = false;
  if (s.edits.empty()) {
    r.follow_ups = 0;
    return RoundOutcome{std::move(waiters), std::nullopt, config_changed, false};
  }
  if (++r.follow_ups > kMaxFollowUps) {
    r.follow_ups = 0;
    r.retry_at = plus(steady, kFollowUpPauseMs);
    return RoundOutcome{std::move(waiters), std::nullopt, config_changed, false};
  }
  // The follow-up round answers them once the account has the changes.
  r.running_waiters = std::move(waiters);
  return RoundOutcome{{}, std::nullopt, config_changed, true};
}

}  // namespace engine::account
