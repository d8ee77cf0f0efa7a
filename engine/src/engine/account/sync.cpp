#include "engine/account/sync.hpp"

#include "common/events.hpp"
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>

namespace engine::account {

namespace {

constexpr std::int64_t kFirstBackoffMs = 30'000;
constexpr std::int64_t kLongestBackoffMs = 900'000;
// After this many follow-up rounds in a row that still leave changes, the loop pauses.
constexpr std::uint32_t kMaxFollowUps = 8;
constexpr std::int64_t kFollowUpPauseMs = 30'000;
// Edits come in bursts: a round waits until the user has left the configuration alone this long
// (more than two whole seconds).
constexpr std::int64_t kQuietMs = 3'000;
constexpr std::int64_t kPeriodicMs = 300'000;
constexpr std::int64_t kForegroundMs = 60'000;
// What the account shows when a broken rule held a write back.
constexpr std::string_view kHeldBack = "同步暂停了:本机的同步记录前后不一致,详情见日志";

std::atomic<std::uint64_t> g_violations{0};

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A refused session: the user must sign in again before automatic rounds make sense.
bool refused_session(const cloud::Failure& f) {
  const auto* e = f.service();
  return e && (e->status == 401 || e->code == "email_not_allowed");
}

}  // namespace

std::uint64_t Sync::violations() { return g_violations.load(); }

// ---- start -----------------------------------------------------------------------------------

bool Sync::start(Loaded files, model::Config& config, Now now, Setup setup) {
  setup_ = std::move(setup);
  if (files.account) {
    account_ = std::move(files.account->account);
    edits_ = std::move(files.account->edits);
    parked_ = std::move(files.account->parked);
  }
  if (files.replica) replica_ = std::move(*files.replica);
  bool config_changed = false;
  if (signed_in() && account_.met) {
    if (replica_.entries.empty()) {
      // The replica is gone (set aside, or removed by hand): the next round meets the account
      // again, which keeps the journaled edits and takes the account's items for the rest.
      account_.met = false;
    } else {
      // A replica of an earlier version goes up once with the stamps it now has.
      if (upgrade(replica_)) round_.requested = true;
      restore(edits_, replica_, config, account_.email);
      // A file this application wrote last gives its own digest, even when the replica went
      // further before a crash (the next round's apply brings it up to date). Any other content
      // was changed outside: that is an edit of this moment, provisional like every stamp taken
      // before the run's first reply.
      const std::size_t had = provisional_.size();
      if (files.config_digest != synced_digest(config) &&
          record_outside_edits(edits_, replica_, account_.email, config,
                               now.wall + account_.skew_ms, &provisional_)) {
        for (std::size_t i = had; i < provisional_.size(); ++i) provisional_[i].mono = now.mono;
        dirty_ = true;
      }
    }
  }
  verify("start", now);
  return config_changed;
}

// ---- edits -----------------------------------------------------------------------------------

bool Sync::record(const model::Config& before, const model::Config& after, Now now) {
  const std::int64_t at = clock(now);
  // Until this run hears the service's time, its stamps are provisional.
  const bool provisional = !clock_.anchored;
  const std::size_t had = provisional_.size();
  const bool any = record_edits(edits_, replica_, account_.met, account_.email, before, after, at,
                                provisional ? &provisional_ : nullptr);
  for (std::size_t i = had; i < provisional_.size(); ++i) provisional_[i].mono = now.mono;
  // A member edited again leaves only its latest stamp standing: the list stays as long as the
  // configuration has members, however long the run waits for the service.
  if (had > 0 && provisional_.size() > had) {
    std::set<std::pair<std::string, std::string>> fresh;
    for (std::size_t i = had; i < provisional_.size(); ++i)
      fresh.emplace(provisional_[i].key, provisional_[i].member);
    std::vector<Provisional> kept;
    kept.reserve(provisional_.size());
    for (std::size_t i = 0; i < provisional_.size(); ++i)
      if (i >= had || !fresh.contains({provisional_[i].key, provisional_[i].member}))
        kept.push_back(std::move(provisional_[i]));
    provisional_ = std::move(kept);
  }
  if (any) prune(edits_, at);
  return any;
}

bool Sync::edit(const model::Config& before, const model::Config& after, Now now) {
  const bool any = record(before, after, now);
  if (any) dirty_ = true;
  note_own_change(before, after);
  round_.changed_at = now.mono;
  verify("edit", now);
  return any;
}

bool Sync::ask() {
  if (!signed_in()) return false;
  round_.requested = true;
  round_.expired = false;
  verify("ask", {});
  return true;
}

void Sync::foreground(Now now) {
  const auto& synced = round_.synced_mono;
  if (signed_in() && (!synced || now.mono - *synced > kForegroundMs)) round_.requested = true;
  verify("foreground", now);
}

void Sync::refused() {
  if (signed_in()) round_.expired = true;
  verify("refused", {});
}

// ---- rounds ----------------------------------------------------------------------------------

bool Sync::due(Now now) const {
  const auto& r = round_;
  if (!signed_in() || r.running || r.expired) return false;
  if (r.requested) return true;
  if (now.mono < r.retry_at) return false;
  if (!account_.met) return true;
  // Edits come in bursts: the journal holds each one at once, the round waits for the quiet.
  const bool quiet = !r.changed_at || now.mono - *r.changed_at >= kQuietMs;
  if (quiet && (!edits_.empty() || r.changed_at)) return true;
  return !r.synced_mono || now.mono - *r.synced_mono >= kPeriodicMs;
}

std::int64_t Sync::clock(Now now) const { return clock_.now(now.wall, now.mono, account_.skew_ms); }

std::optional<RoundRequest> Sync::begin_read(Now now, std::string device,
                                             const model::Config& config) {
  auto& r = round_;
  if (!signed_in() || r.running) return std::nullopt;
  const std::int64_t t = plus(now.wall, account_.skew_ms);
  replica_.prune(t);
  prune(edits_, t);

  if (account_.met) r.oversize = snapshot(config, account_.email).oversize.size();
  r.running = true;
  ++r.begun;
  // Asked for: the round writes after its read even when nothing waits.
  r.writing = r.requested;
  r.requested = false;
  r.changed_at.reset();

  // First the read: what the account holds now is merged before anything of this device's goes
  // up.
  RoundRequest req;
  req.token = account_.token;
  if (account_.met) req.version = account_.version;
  req.device = std::move(device);
  req.first = !account_.met;
  verify("begin read", now);
  return req;
}

std::optional<RoundRequest> Sync::begin_write(Now now, std::string device) {
  if (!signed_in() || !round_.running || !account_.met) return std::nullopt;
  if (broken_) {
    // Nothing this device cannot vouch for goes up: the round ends here.
    round_.running = false;
    round_.writing = false;
    round_.error = kHeldBack;
    verify("begin write", now);
    return std::nullopt;
  }
  RoundRequest req;
  req.token = account_.token;
  req.items.reserve(replica_.entries.size());
  for (const auto& [key, e] : replica_.entries)
    req.items.push_back(replica::WireItem{key, e.edited_at, e.deleted, e.data, e.stamps});
  req.version = account_.version;
  req.device = std::move(device);
  req.write = true;
  verify("begin write", now);
  return req;
}

RoundOutcome Sync::failed(const cloud::Failure& f, std::int64_t mono) {
  // On the monotonic clock: the retry waits that long whatever the wall clock does.
  auto& r = round_;
  ++r.failures;
  std::string text = f.text();
  r.error = text;
  r.writing = false;
  if (refused_session(f)) {
    r.expired = true;
    notes_.push_back({common::EventLevel::error, "登录已经失效,需要重新登录才能继续同步"});
  } else {
    const auto* e = f.service();
    if (e && e->retry_after) {
      const std::uint64_t secs =
          std::min<std::uint64_t>(*e->retry_after, std::numeric_limits<std::int64_t>::max() / 1000);
      r.retry_at = plus(mono, static_cast<std::int64_t>(secs) * 1000);
    } else {
      const std::uint32_t doublings = std::min<std::uint32_t>(r.failures - 1, 10);
      r.retry_at = plus(mono, std::min(kFirstBackoffMs << doublings, kLongestBackoffMs));
    }
    // One warning per series of failures, not one per retry.
    if (r.failures == 1) notes_.push_back({common::EventLevel::warning, "同步失败:" + text});
  }
  RoundOutcome out;
  out.answer = true;
  out.message = std::move(text);
  return out;
}

RoundOutcome Sync::finish(const RoundRequest& request, cloud::Outcome<cloud::Synced> result,
                          Now sent, Now now, model::Config& config) {
  // Signed out, or another account signed in, while the request travelled: its answer belongs
  // to nobody here.
  if (account_.token != request.token) {
    RoundOutcome out;
    out.message = "已退出账号登录";
    verify("finish", now);
    return out;
  }

  auto& r = round_;
  auto& acc = account_;
  r.running = false;
  if (!result) {
    RoundOutcome out = failed(result.error(), now.mono);
    verify("failure", now);
    return out;
  }

  cloud::Synced reply = std::move(result).value();
  if (reply.time > 0) acc.skew_ms = reply.time - (sent.wall + now.wall) / 2;
  const bool first_reply = !clock_.anchored;
  clock_.anchor(plus(now.wall, acc.skew_ms), now.wall, now.mono);
  const std::int64_t t = clock(now);
  // Stamps taken before this run knew the account's time move to when they were really taken,
  // before anything is merged with them.
  if (first_reply) rebase(provisional_, edits_, replica_, parked_, t, now.mono);
  provisional_.clear();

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
    const Snapshot local = snapshot(config, acc.email);
    replica_.absorb(std::move(reply.items));
    std::set<std::string> written;
    for (const auto& [key, value] : local.items) {
      const auto it = replica_.entries.find(key);
      if (it == replica_.entries.end() || !it->second.live()) written.insert(key);
    }
    replica::Meeting meeting = replica_.meet(local.items, t).second;
    const auto parked = parked_.find(parked_key(acc.email));
    meet(edits_, replica_, local, written, parked == parked_.end() ? nullptr : &parked->second);
    if (parked != parked_.end()) parked_.erase(parked);
    meeting.at = now.wall / 1000;
    notes_.push_back(
        {common::EventLevel::info, "第一次同步,合并本机和账号的配置:" + meeting.describe()});
    acc.meeting = meeting;
  } else {
    // What a write carried is acknowledged first: a merge below puts back in the journal what of
    // it the account did not take.
    if (request.write) acknowledge(edits_, request.items);
    std::optional<boost::json::value> their_settings;
    for (const auto& item : reply.items)
      if (item.key == settings_key() && item.data) their_settings = *item.data;
    replica::KeptByKey kept;
    replica_.absorb(std::move(reply.items), &kept);
    absorbed(edits_, keys, kept, replica_);
    if (auto k = kept.find(settings_key()); k != kept.end() && their_settings)
      keep_their_order(edits_, replica_, *their_settings, k->second);
  }

  for (const auto& key : stuck) edits_.erase(key);

  acc.version = std::move(reply.version);
  acc.met = true;
  acc.synced_at = now.wall / 1000;
  dirty_ = true;

  // Applying the replica is no edit: it records nothing.
  const Snapshot before_apply = snapshot(config, acc.email);
  const Applied applied = apply_replica(replica_, config, before_apply, acc.email);
  bool config_changed = applied.changes > 0;
  if (complete_orders(replica_, config)) config_changed = true;
  settle(edits_, replica_);

  r.oversize = before_apply.oversize.size() + applied.removed + applied.skipped;
  r.synced = r.begun;
  r.synced_mono = now.mono;
  r.error.clear();
  r.failures = 0;
  r.retry_at = 0;
  r.expired = false;

  RoundOutcome out;
  out.config_changed = config_changed;
  // The read took in what the account holds: what this device has for it goes up now.
  if (!request.write && (!edits_.empty() || r.writing)) {
    r.running = true;
    r.writing = false;
    out.write = true;
  } else {
    r.writing = false;
    if (edits_.empty()) {
      r.follow_ups = 0;
      out.answer = true;
    } else if (++r.follow_ups > kMaxFollowUps) {
      r.follow_ups = 0;
      r.retry_at = plus(now.mono, kFollowUpPauseMs);
      out.answer = true;
    } else {
      // The follow-up round answers the waiters once the account has the changes.
      out.again = true;
    }
  }
  verify(request.write ? "write reply" : "read reply", now);
  return out;
}

// ---- sign-in and sign-out --------------------------------------------------------------------

void Sync::park_account(const model::Config& config, bool keep) {
  if (!signed_in() || account_.email.empty()) return;
  const std::string key = parked_key(account_.email);
  if (keep) {
    // The edits and debts are the account's: they wait for it, not for whichever account is signed
    // in next, and reach it when it is.
    Parked& parked = parked_[key];
    park(parked, edits_, replica_, account_.met, config, account_.email);
    for (auto& [id, seen] : account_.seen_shares) parked.seen_shares[id] = std::move(seen);
    if (parked.empty()) parked_.erase(key);
  } else {
    parked_.erase(key);
  }
  edits_.clear();
  account_.seen_shares.clear();
}

void Sync::sign_in(std::string email, std::string token, const model::Config& config) {
  park_account(config, true);
  account_ = AccountState{};
  // What this device saw of the account's codes comes back at once; its parked edits join the
  // first round's meeting.
  if (auto parked = parked_.find(parked_key(email)); parked != parked_.end()) {
    account_.seen_shares = std::move(parked->second.seen_shares);
    parked->second.seen_shares.clear();
    if (parked->second.empty()) parked_.erase(parked);
  }
  account_.email = std::move(email);
  account_.token = std::move(token);
  replica_ = replica::Replica{};
  round_ = Round{};
  round_.requested = true;
  seen_at_round_.clear();
  codes_.clear();
  dirty_ = true;
  verify("sign-in", {});
}

void Sync::sign_out(const model::Config& config, bool keep) {
  park_account(config, keep);
  account_ = AccountState{};
  replica_ = replica::Replica{};
  round_ = Round{};
  seen_at_round_.clear();
  codes_.clear();
  dirty_ = true;
  verify(keep ? "sign-out" : "account deletion", {});
}

// ---- access codes ----------------------------------------------------------------------------

void Sync::note_own_change(const model::Config& before, const model::Config& after) {
  const auto bundle_parts = [](const model::Config& c) {
    return std::tie(c.providers, c.routes, c.settings.fallback_model);
  };
  if (account_.seen_shares.empty() || bundle_parts(before) == bundle_parts(after)) return;
  for (auto& [id, seen] : account_.seen_shares) {
    if (seen.own) continue;
    // Without the code's settings at hand, any change that may reach a bundle counts.
    const auto code = codes_.find(id);
    seen.own =
        code == codes_.end() || code->second.fingerprint(before) != code->second.fingerprint(after);
    if (seen.own) dirty_ = true;
  }
}

bool Sync::listed(const std::vector<shares::ShareView>& rows, std::string_view email,
                  const model::Config& config) {
  // A list of the account that signed out or was replaced while the call travelled tells nothing
  // about the codes of the one signed in now.
  if (account_.email != email || !signed_in()) return false;
  std::map<std::string, shares::Seen> seen;
  codes_.clear();
  for (const auto& row : rows) {
    if (row.readable) codes_.emplace(row.id, row.config);
    if (!row.readable || row.state == "revoked") continue;
    const auto it = account_.seen_shares.find(row.id);
    if (it != account_.seen_shares.end() && it->second.rev == row.rev) {
      seen.insert(*it);
      continue;
    }
    shares::Seen now{row.rev, row.config.fingerprint(config), {}, false};
    for (const auto& p : row.config.bundle(config).providers) now.providers.push_back(p.id);
    seen.emplace(row.id, std::move(now));
    seen_at_round_[row.id] = round_.begun;
  }
  if (seen == account_.seen_shares) return false;
  account_.seen_shares = std::move(seen);
  dirty_ = true;
  verify("share listing", {});
  return true;
}

bool Sync::settled_for_publishing() const {
  const auto& r = round_;
  return account_.met && !r.running && edits_.empty() && !r.expired && r.error.empty() &&
         !r.changed_at;
}

namespace {

// Holders keep the last bundle until a new one comes. With nothing left to publish, the key of a
// provider deleted since would stay with them for good: only revoking the code takes it away. A
// provider that is only switched off, or lost its models, is still the owner's to share again.
bool holds_deleted_key(const share::bundle::ShareConfig& settings, const shares::Seen& seen,
                       const model::Config& config) {
  if (!settings.bundle(config).providers.empty()) return false;
  return std::any_of(seen.providers.begin(), seen.providers.end(), [&](const std::string& id) {
    return std::none_of(config.providers.begin(), config.providers.end(),
                        [&](const model::Provider& p) { return p.id == id; });
  });
}

}  // namespace

std::vector<Owed> Sync::owed(const std::vector<shares::ShareView>& rows,
                             const model::Config& config) const {
  std::vector<Owed> out;
  if (!settled_for_publishing()) return out;
  for (const auto& row : rows) {
    if (!row.readable || row.state == "revoked") continue;
    auto c = shares::changed_share(row, config);
    if (!c) continue;
    // Only a bundle this configuration moved to since it saw the publication is new to the
    // holders: a difference it had already (a provider too large to sync, kept on the device
    // that published) is no newer data, and publishing it would undo the other device's
    // bundle, which would then undo this one. And only once a round begun after it saw the
    // publication took in what the account holds.
    const auto seen = account_.seen_shares.find(row.id);
    if (seen == account_.seen_shares.end() || seen->second.rev != row.rev) continue;
    const auto at = seen_at_round_.find(row.id);
    const std::uint64_t listed = at == seen_at_round_.end() ? 0 : at->second;
    if (round_.synced <= listed || c->second == seen->second.fp || !seen->second.own) continue;
    const bool revoke = holds_deleted_key(row.config, seen->second, config);
    out.push_back(Owed{std::move(c->first), std::move(c->second), revoke});
  }
  return out;
}

// ---- saving and views ------------------------------------------------------------------------

Saved Sync::save() {
  dirty_ = false;
  Saved out;
  out.signed_in = signed_in();
  // Signed out, the file keeps only what still matters for a later sign-in: the edits that wait
  // for an account, and what accounts not signed in have coming.
  out.account.edits = edits_;
  out.account.parked = parked_;
  if (out.signed_in) {
    out.account.account = account_;
    out.replica = replica_;
  }
  return out;
}

void Sync::save_failed() { dirty_ = true; }

bool Sync::pending() const { return !edits_.empty() || round_.changed_at.has_value(); }

AccountView Sync::view() const {
  AccountView v;
  v.email = account_.email;
  v.error = round_.error;
  if (account_.meeting) v.meeting = account_.meeting->describe();
  v.synced_at = account_.synced_at;
  v.oversize = round_.oversize;
  v.signed_in = signed_in();
  v.syncing = round_.running;
  v.expired = round_.expired;
  v.pending = pending();
  return v;
}

// ---- the rules -------------------------------------------------------------------------------

std::optional<std::string> Sync::broken_rule(Now) const {
  if (!signed_in()) {
    if (!replica_.entries.empty()) return "signed out with a replica";
    if (round_.running) return "signed out with a round running";
    if (!account_.seen_shares.empty()) return "signed out with seen access codes";
  }
  if (signed_in() && account_.met)
    if (auto broken = check(edits_, replica_)) return broken;
  return std::nullopt;
}

void Sync::verify(std::string_view event, Now now) {
  const auto broken = broken_rule(now);
  broken_ = broken.has_value();
  if (!broken) return;
  g_violations.fetch_add(1);
  common::logger_for("zirozuru_engine::sync")
      ->error("同步状态在「{}」之后不一致:{}", event, *broken);
}

}  // namespace engine::account
