#include "engine/account/round.hpp"

#include "engine/account/items.hpp"
#include "engine/inner.hpp"

#include <algorithm>
#include <limits>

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
    common::push_event(s.events, 2, "账号", "登录已经失效,需要重新登录才能继续同步");
  } else {
    const auto* e = f.service();
    if (e && e->retry_after) {
      const std::uint64_t secs = std::min<std::uint64_t>(
          *e->retry_after, std::numeric_limits<std::int64_t>::max() / 1000);
      r.retry_at = plus(now, static_cast<std::int64_t>(secs) * 1000);
    } else {
      const std::uint32_t doublings = std::min<std::uint32_t>(r.failures - 1, 10);
      r.retry_at = plus(now, std::min(kFirstBackoffMs << doublings, kLongestBackoffMs));
    }
    // One warning per series of failures, not one per retry.
    if (r.failures == 1) common::push_event(s.events, 1, "账号", "同步失败:" + text);
  }
  return RoundOutcome{std::move(waiters), std::move(text), false, false};
}

// Reconcile, noting which settings this device changed with it.
bool stamp(State& s, const Snapshot& snap, std::int64_t t) {
  const auto& key = settings_key();
  std::optional<replica::Entry> before;
  if (auto it = s.replica.entries.find(key); it != s.replica.entries.end()) before = it->second;
  const bool changed = s.replica.reconcile(snap.items, snap.oversize, t);
  const auto it = s.replica.entries.find(key);
  const bool stamped = it != s.replica.entries.end() && it->second.data &&
                       (!before || before->edited_at != it->second.edited_at);
  if (stamped) {
    const boost::json::value* was = before && before->data ? &*before->data : nullptr;
    note_settings_edits(s.round.settings_edits, was, *it->second.data);
  }
  return changed;
}

// After the account's items came in: when another device's settings item replaced this device's
// without its edits (it was made before they arrived there), the edits go back on top of it as a
// new local edit, to be sent with the follow-up round. Whole-item last-writer-wins would otherwise
// let a device that only moved a provider undo a setting changed elsewhere.
bool keep_settings_edits(State& s, const std::optional<replica::Entry>& mine, std::int64_t t) {
  auto& edits = s.round.settings_edits;
  if (edits.empty()) return false;
  const auto it = s.replica.entries.find(settings_key());
  if (it == s.replica.entries.end()) return false;
  replica::Entry& e = it->second;
  if (mine && *mine == e) return false;
  if (e.deleted || !e.data) {
    edits.clear();
    return false;
  }
  auto merged = settings_merge(edits, *e.data);
  if (!merged) return false;
  e.data = std::move(*merged);
  e.edited_at = std::max(t, e.edited_at + 1);
  return true;
}

}  // namespace

std::optional<RoundRequest> begin_round(State& s, std::int64_t now, std::string device) {
  auto& r = s.round;
  if (s.account.token.empty() || r.running) return std::nullopt;
  const std::int64_t t = plus(now, s.account.skew_ms);
  s.replica.prune(t);

  bool upload = false;
  if (s.account.met) {
    const Snapshot snap = snapshot(s.config, s.account.email, s.replica);
    if (stamp(s, snap, t)) r.dirty = true;
    r.oversize = snap.oversize.size();
    upload = r.dirty || r.requested;
  }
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
      req.items.push_back(replica::WireItem{key, e.edited_at, e.deleted, e.data});
  }
  if (s.account.met) req.version = s.account.version;
  req.device = std::move(device);
  req.first = !s.account.met;
  return req;
}

RoundOutcome finish_round(State& s, const RoundRequest& request,
                          cloud::Outcome<cloud::Synced> result, std::int64_t sent,
                          std::int64_t now) {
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
  const std::int64_t t = plus(now, acc.skew_ms);
  const Snapshot snap = snapshot(s.config, acc.email, s.replica);

  bool changed = false;
  if (request.first) {
    s.replica.absorb(std::move(reply.items));
    auto [wrote, meeting] = s.replica.meet(snap.items, t);
    changed = wrote;
    meeting.at = now / 1000;
    common::push_event(s.events, 0, "账号",
                       "第一次同步,合并本机和账号的配置:" + meeting.describe());
    acc.meeting = meeting;
  } else {
    // Edits made while the request travelled are stamped before the account's items come in.
    changed = stamp(s, snap, t);
    std::optional<replica::Entry> mine;
    if (auto it = s.replica.entries.find(settings_key()); it != s.replica.entries.end())
      mine = it->second;
    s.replica.absorb(std::move(reply.items));
    if (!request.items.empty()) r.dirty = false;
    if (keep_settings_edits(s, mine, t)) changed = true;
  }

  acc.version = std::move(reply.version);
  acc.met = true;
  acc.synced_at = now / 1000;
  s.account_dirty = true;

  const Snapshot before_apply = snapshot(s.config, acc.email, s.replica);
  const Applied applied = apply_replica(s.replica, s.config, before_apply, acc.email);
  const bool config_changed = applied.changes > 0;
  if (config_changed) s.config_dirty = true;

  r.oversize = snap.oversize.size() + applied.removed;
  r.synced = r.begun;
  r.error.clear();
  r.failures = 0;
  r.retry_at = 0;
  r.expired = false;
  if (changed) r.dirty = true;

  if (!r.dirty) {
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
