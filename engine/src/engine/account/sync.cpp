#include "engine/account/sync.hpp"

#include "codec/codec.hpp"
#include "common/events.hpp"
#include "common/log.hpp"

#include <boost/json/parse.hpp>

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
// A round's write follows its read only while the read went out this recently: the write carries
// the account as the read found it, and every write of another device that read before it must
// land within a bound for a later read to see it.
constexpr std::int64_t kWriteGuardMs = 10'000;
// The name replica.json files its account under.
constexpr std::string_view kAccountEntry = "account";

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
  // Whether "config.json" was written by the save that wrote "account.json". A file without the
  // digest was written by an earlier version or by hand from scratch, never left behind by a save
  // of this one: it is taken to be.
  // The replica is written first: one a crash left ahead of the configuration says so too.
  const bool config_agrees =
      files.config == FileState::read &&
      (!files.account || !files.account->config_digest || !files.config_digest ||
       files.account->config_digest == files.config_digest) &&
      (!files.replica || !files.replica->config_digest || !files.config_digest ||
       files.replica->config_digest == files.config_digest);
  if (files.account) {
    account_ = std::move(files.account->account);
    edits_ = std::move(files.account->edits);
    parked_ = std::move(files.account->parked);
  }
  // A replica is the account's it names: one left by another account (a crash in the middle of a
  // sign-in) would bring that account's items into this one.
  if (files.replica && signed_in() &&
      (!files.replica->account || *files.replica->account == parked_key(account_.email)))
    replica_ = std::move(files.replica->replica);
  // Before the first merge the replica holds nothing of this device's.
  if (!account_.met) replica_ = replica::Replica{};
  const bool config_read = files.config == FileState::read;
  bool config_changed = false;
  if (!(signed_in() && account_.met)) config_changed = restore_unmet(edits_, config);
  if (!config_read && !(signed_in() && account_.met)) {
    // Before its first merge a device keeps the values of its edits in its journal (an earlier
    // version kept them in its configuration alone): without it an edit's stamp must not lend the
    // defaults its time.
    for (auto it = edits_.begin(); it != edits_.end();) {
      if (!it->second.value) it->second.members.clear();
      it->second.tidy();
      it = it->second.empty() ? edits_.erase(it) : std::next(it);
    }
  }
  if (signed_in() && account_.met) {
    if (replica_.entries.empty()) {
      // The replica is gone (set aside, removed, or another account's): the next round meets the
      // account again, which keeps the journaled edits and takes the account's items for the rest.
      // Their values are the configuration's, when it was written with the journal.
      account_.met = false;
      if (!config_agrees)
        for (auto it = edits_.begin(); it != edits_.end();) {
          it->second.members.clear();
          it->second.tidy();
          it = it->second.empty() ? edits_.erase(it) : std::next(it);
        }
    } else {
      // A replica of an earlier version goes up once with the stamps it now has.
      if (upgrade(replica_)) round_.requested = true;
      if (!config_read) {
        // No configuration was read: that is no edit. The account's items come back from the
        // replica; an edit whose value only the lost file held is lost with it.
        restore(edits_, replica_, nullptr, account_.email);
        const Snapshot before = snapshot(config, account_.email);
        config_changed = apply_replica(replica_, config, before, account_.email).changes > 0;
        config_changed = complete_orders(replica_, config) || config_changed;
        settle(edits_, replica_);
        dirty_ = true;
      } else {
        // A configuration a crash left older than the journal holds no edit's value.
        restore(edits_, replica_, config_agrees ? &config : nullptr, account_.email);
        // A file this application wrote last gives its own digest, even when the replica went
        // further before a crash (the next round's apply brings it up to date). Any other content
        // was changed outside: that is an edit of this moment, provisional like every stamp taken
        // before the run's first reply. The file is written again with it, so that it is not
        // taken for another edit after a crash.
        // Stamped when the file was changed, as far as its time tells: a change made before an
        // edit another device made while this one was closed is no later than that edit. The time
        // is the wall clock's of some earlier run, which the first reply brings back to no later
        // than the account's present.
        Stamping at = stamping(now);
        if (files.config_modified && *files.config_modified < now.wall)
          at = Stamping{plus(*files.config_modified, account_.skew_ms), true, 0, {}};
        const bool changed_outside = files.config_digest != synced_digest(config);
        if (changed_outside && !config_agrees) {
          // Changed by hand after a crash left it older than the journal: what the user changed
          // cannot be told from what the crash left behind, so nothing of it is taken for an edit
          // (the replica's values come back over it).
          notes_.push_back({common::EventLevel::warning,
                            "config.json 在上次退出时没有写完整,之后又被改动过:这些改动没有同步,"
                            "请在设置里重新修改"});
        } else if (changed_outside &&
                   record_outside_edits(edits_, replica_, account_.email, config, at)) {
          dirty_ = true;
          config_changed = true;
        }
      }
    }
  }
  verify("start", now);
  return config_changed;
}

// ---- edits -----------------------------------------------------------------------------------

Stamping Sync::stamping(Now now) const {
  // Until this run hears the service's time, its stamps are provisional.
  return Stamping{clock(now), !clock_.anchored, now.mono, setup_.boot};
}

bool Sync::record(const model::Config& before, const model::Config& after, Now now) {
  const Stamping at = stamping(now);
  const bool any =
      record_edits(edits_, replica_, account_.met, account_.email, before, after, at, &parked_);
  if (any) prune(edits_, at.now);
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
  if (!account_.met || r.reread) return true;
  // Edits come in bursts: the journal holds each one at once, the round waits for the quiet.
  const bool quiet = !r.changed_at || now.mono - *r.changed_at >= kQuietMs;
  if (quiet && (has_unsent(edits_) || r.changed_at)) return true;
  return !r.synced_mono || now.mono - *r.synced_mono >= kPeriodicMs;
}

std::int64_t Sync::clock(Now now) const { return clock_.now(now.wall, now.mono, account_.skew_ms); }

std::optional<RoundRequest> Sync::begin_read(Now now, std::string device,
                                             const model::Config& config) {
  auto& r = round_;
  if (!signed_in() || r.running) return std::nullopt;
  const std::int64_t t = clock(now);
  replica_.prune(t);
  prune(edits_, t);

  if (account_.met) r.oversize = snapshot(config, account_.email).oversize.size();
  r.running = true;
  r.reread = false;
  r.read_at = now.mono;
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
  // What it carries waits for a later read to show it stayed.
  mark_sent(edits_, req.items, clock(now));
  dirty_ = true;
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
  r.reread = true;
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

bool Sync::stands_above(const replica::WireItem& theirs, std::int64_t now) {
  // Their own time is no time: an item has the times of its members, which those stamped far
  // ahead lost. A removal carries no other: one that far ahead (a copy some device put above such
  // an item) stands against every copy, on every device alike; otherwise two devices would put
  // their copies above each other's for good.
  const std::int64_t cap = plus(now, kFarAheadMs);
  const auto real = [cap](const replica::Entry& e) {
    if (!e.live())
      return !e.deleted          ? replica::kNever
             : e.edited_at > cap ? std::numeric_limits<std::int64_t>::max()
                                 : e.edited_at;
    std::int64_t top = 0;
    for (const auto& [m, at] : e.stamps) top = std::max(top, at);
    return e.stamps.empty() ? e.edited_at : top;
  };
  const auto it = replica_.entries.find(theirs.key);
  if (!account_.met || it == replica_.entries.end()) return false;
  replica::Entry& mine = it->second;
  const replica::Entry incoming{theirs.edited_at, theirs.deleted, theirs.data, theirs.stamps};
  if (mine.deleted == incoming.deleted || real(mine) <= real(incoming)) return false;
  mine.fill_stamps();
  if (theirs.edited_at == std::numeric_limits<std::int64_t>::max()) {
    mine.edited_at = theirs.edited_at;
    return true;
  }
  // This device's copy is later in real time: it goes up, above the service's copy, with its own
  // stamps, so that a service that keeps the later item takes it and later edits travel again.
  mine.edited_at = std::max(mine.edited_at, theirs.edited_at + 1);
  JournalEntry& j = edits_[theirs.key];
  if (mine.deleted) {
    if (!j.removed) j.removed = mine.edited_at;
    j.members.clear();
  } else {
    j.removed.reset();
    for (const auto& [m, at] : mine.stamps) j.members.try_emplace(m, at);
  }
  j.sent.clear();
  j.tidy();
  return true;
}

RoundOutcome Sync::finish(const RoundRequest& request, cloud::Outcome<cloud::Synced> result,
                          Now /*sent*/, Now now, model::Config& config) {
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
  // The account's clock from the reply as it arrived: the service's time then, never ahead of it.
  // Without a time, the wall clock with the skew of the last reply that had one.
  const bool first_reply = !clock_.anchored;
  if (reply.time > 0) {
    acc.skew_ms = reply.time - now.wall;
    clock_.anchor(reply.time, now.mono);
  } else {
    clock_.anchor(plus(now.wall, acc.skew_ms), now.mono);
  }
  const std::int64_t t = clock(now);
  // The service's time of the reply, which the sent marks are measured against.
  const std::int64_t service_time = reply.time > 0 ? reply.time : t;
  const std::int64_t confirm = kWriteGuardMs + 3 * setup_.timeout_ms;
  // Stamps taken before this run knew the account's time move to when they were really taken,
  // before anything is merged with them.
  if (first_reply) rebase(edits_, replica_, parked_, t, now.mono, setup_.boot);

  std::vector<std::string> keys;
  keys.reserve(reply.items.size());
  // Items the service keeps at the last time there is: nothing of this device's goes up to them.
  std::vector<std::string> frozen;
  for (auto it = reply.items.begin(); it != reply.items.end();) {
    if (it->edited_at == std::numeric_limits<std::int64_t>::max()) frozen.push_back(it->key);
    if (understand(*it, t) && stands_above(*it, t)) {
      it = reply.items.erase(it);
      continue;
    }
    if (it->deleted || it->data) keys.push_back(it->key);
    ++it;
  }

  if (request.first) {
    const Snapshot local = snapshot(config, acc.email);
    replica_.absorb(std::move(reply.items));
    const auto parked = parked_.find(parked_key(acc.email));
    const Parked* parked_record = parked == parked_.end() ? nullptr : &parked->second;
    const Offered offered = offer(edits_, parked_record);
    // An item this device removed (signed in to the account before, or since) does not come back
    // from what the configuration still holds.
    replica::Items offered_items = local.items;
    for (const auto& [key, j] : offered.journal)
      if (j.removed) offered_items.erase(key);
    std::set<std::string> written;
    std::map<std::string, std::int64_t> tombstones;
    for (const auto& [key, value] : offered_items) {
      const auto it = replica_.entries.find(key);
      if (it == replica_.entries.end() || !it->second.live()) written.insert(key);
      if (it != replica_.entries.end() && it->second.deleted)
        tombstones[key] = it->second.edited_at;
    }
    replica::Meeting meeting = replica_.meet(offered_items, t).second;
    meet(edits_, replica_, local, written, tombstones, offered, parked_record, acc.email,
         service_time, confirm);
    if (parked != parked_.end()) parked_.erase(parked);
    meeting.at = now.wall / 1000;
    notes_.push_back(
        {common::EventLevel::info, "第一次同步,合并本机和账号的配置:" + meeting.describe()});
    acc.meeting = meeting;
  } else {
    std::optional<boost::json::value> their_settings;
    for (const auto& item : reply.items)
      if (item.key == settings_key() && item.data) their_settings = *item.data;
    // A live item of the replica that the account lacks and no journal entry carries is this
    // device's own: a crash took its journal entry (the replica is written first).
    const std::set<std::string> received(keys.begin(), keys.end());
    for (auto& [key, e] : replica_.entries) {
      if (!e.live() || received.contains(key) || edits_.contains(key)) continue;
      e.fill_stamps();
      JournalEntry& j = edits_[key];
      for (const auto& [m, at] : e.stamps) j.members[m] = at;
    }
    replica::KeptByKey kept;
    replica_.absorb(std::move(reply.items), &kept);
    absorbed(edits_, keys, kept, replica_, service_time, confirm);
    if (auto k = kept.find(settings_key()); k != kept.end() && their_settings)
      keep_their_order(edits_, replica_, *their_settings, k->second);
  }

  // Nothing goes above the last time there is: the service keeps such a copy for good. This
  // device keeps what its members' times give it and stops offering its edits, and says so once
  // a run.
  for (const auto& key : frozen)
    if (edits_.erase(key) && frozen_.insert(key).second)
      notes_.push_back({common::EventLevel::warning,
                        "账号里有一项的修改时间被标成了最远的将来,任何设备都改不动它:"
                        "本机对它的修改只留在本机"});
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
  const bool unsent = has_unsent(edits_);
  const bool wants_write = !request.write && (unsent || r.writing);
  // The read took in what the account holds: what this device has for it goes up now, unless the
  // read took so long that a write of another device may have gone in after it; then a new read
  // first, which carries the asked-for write on.
  if (wants_write && now.mono - r.read_at <= kWriteGuardMs) {
    r.running = true;
    r.writing = false;
    out.write = true;
  } else {
    if (wants_write && r.writing) r.requested = true;
    r.writing = false;
    if (!unsent && !wants_write) {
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
    // Another device published the code since this one saw it: a change this device still owes
    // the holders stays owed, measured against what they now have.
    if (it != account_.seen_shares.end() && it->second.own) {
      now.fp = row.config.bundle_fp;
      now.own = true;
    }
    seen.emplace(row.id, std::move(now));
    seen_at_round_[row.id] = round_.begun;
  }
  if (seen == account_.seen_shares) return false;
  account_.seen_shares = std::move(seen);
  dirty_ = true;
  verify("share listing", {});
  return true;
}

void Sync::published(std::string_view email, const std::string& id, std::int64_t rev,
                     std::string fp, std::vector<std::string> providers) {
  if (account_.email != email || !signed_in()) return;
  account_.seen_shares[id] = shares::Seen{rev, std::move(fp), std::move(providers), false, true};
  seen_at_round_[id] = round_.begun;
  dirty_ = true;
  verify("publish answer", {});
}

void Sync::publish_refused(std::string_view email) {
  if (account_.email != email || !signed_in()) return;
  // The next list shows the other device's publication; a read takes in the configuration it was
  // made from, and the pass after it publishes what this device still owes.
  round_.reread = true;
  verify("publish answer", {});
}

bool Sync::settled_for_publishing() const {
  const auto& r = round_;
  return account_.met && !r.running && !has_unsent(edits_) && !r.expired && r.error.empty() &&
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
    // bundle, which would then undo this one; a change this device made, or took in since it
    // published the code itself, is. And only once a round begun after it saw the publication
    // took in what the account holds.
    const auto seen = account_.seen_shares.find(row.id);
    if (seen == account_.seen_shares.end() || seen->second.rev != row.rev) continue;
    const auto at = seen_at_round_.find(row.id);
    const std::uint64_t listed = at == seen_at_round_.end() ? 0 : at->second;
    if (round_.synced <= listed || c->second == seen->second.fp ||
        !(seen->second.own || seen->second.published))
      continue;
    const bool revoke = holds_deleted_key(row.config, seen->second, config);
    out.push_back(Owed{std::move(c->first), std::move(c->second), revoke});
  }
  return out;
}

// ---- saving and views ------------------------------------------------------------------------

Saved Sync::save(const model::Config& config) {
  dirty_ = false;
  Saved out;
  out.signed_in = signed_in();
  out.account.config_digest = synced_digest(config);
  // Signed out, the file keeps only what still matters for a later sign-in: the edits that wait
  // for an account, and what accounts not signed in have coming.
  out.account.edits = edits_;
  out.account.parked = parked_;
  if (out.signed_in) {
    out.account.account = account_;
    out.replica = ReplicaFile{replica_, parked_key(account_.email), out.account.config_digest};
  }
  return out;
}

void Sync::save_failed() { dirty_ = true; }

std::string ReplicaFile::to_pretty() const {
  boost::json::value v = codec::to_value(replica.entries);
  if (account) {
    boost::json::object marker{{"edited_at", 0}, {"deleted", true}, {"account", *account}};
    if (config_digest) marker["config_digest"] = *config_digest;
    v.get_object()[kAccountEntry] = std::move(marker);
  }
  std::string out;
  codec::append_pretty(out, v);
  return out;
}

common::Result<ReplicaFile> ReplicaFile::from_json(std::string_view text) {
  auto read = replica::Replica::from_json(text);
  if (!read) return read.error();
  ReplicaFile out{std::move(read).value(), std::nullopt, std::nullopt};
  if (auto it = out.replica.entries.find(std::string(kAccountEntry));
      it != out.replica.entries.end()) {
    out.replica.entries.erase(it);
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    const auto* entry = ec ? nullptr : v.as_object().if_contains(kAccountEntry);
    const auto* o = entry ? entry->if_object() : nullptr;
    const auto* account = o ? o->if_contains("account") : nullptr;
    if (account && account->is_string()) out.account = std::string(account->get_string());
    const auto* digest = o ? o->if_contains("config_digest") : nullptr;
    if (digest && digest->is_string()) out.config_digest = std::string(digest->get_string());
  }
  return out;
}

std::vector<FileWrite> Saved::writes() const {
  // Signed out with nothing kept for any account, the device holds no account file at all.
  const bool keep = signed_in || !account.edits.empty() || !account.parked.empty();
  FileWrite replica_file{"replica.json",
                         signed_in ? std::optional(replica.to_pretty()) : std::nullopt};
  FileWrite account_file{"account.json", keep ? std::optional(account.to_pretty()) : std::nullopt};
  // Met, the replica first: a journal that says the device met its account never stands beside a
  // replica older than the meeting, whose values its edits need. Otherwise the replica holds
  // nothing yet, while the account file may hold the only copy of what an account signed out of
  // has coming (the replica on disk is that account's until replaced): it goes first.
  if (signed_in && account.account.met) return {std::move(replica_file), std::move(account_file)};
  return {std::move(account_file), std::move(replica_file)};
}

bool Sync::pending() const { return has_unsent(edits_) || round_.changed_at.has_value(); }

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
  if (!account_.met && !replica_.entries.empty() && !round_.running)
    return "a replica before the first merge";
  if (signed_in() && account_.met) {
    if (auto broken = check(edits_, replica_)) return broken;
    for (const auto& [key, j] : edits_)
      if (j.value) return "a journal value of " + key + " after the first merge";
    if (parked_.contains(parked_key(account_.email)))
      return "a parked record of the account signed in after its first merge";
  }
  if (auto broken = check_marks(edits_)) return broken;
  for (const auto& [key, parked] : parked_) {
    if (auto broken = check_parked(parked)) return broken;
    if (parked.empty()) return "an empty parked record";
  }
  // Provisional marks wait for the run's first reply; after it none is left, anywhere.
  if (clock_.anchored) {
    const auto provisional = [](const Journal& j) {
      return std::any_of(j.begin(), j.end(),
                         [](const auto& kv) { return !kv.second.provisional.empty(); });
    };
    if (provisional(edits_)) return "a provisional mark after the first reply";
    for (const auto& [key, parked] : parked_)
      if (provisional(parked.edits)) return "a parked provisional mark after the first reply";
  }
  return std::nullopt;
}

void Sync::verify(std::string_view event, Now now) {
  auto broken = broken_rule(now);
  if (!broken) {
    broken_ = false;
    last_broken_.clear();
    return;
  }
  // Once for as long as the same rule stays broken, not once for every event after it.
  const bool fresh = !broken_ || *broken != last_broken_;
  broken_ = true;
  if (!fresh) return;
  last_broken_ = std::move(*broken);
  g_violations.fetch_add(1);
  common::logger_for("zirozuru_engine::sync")
      ->error("同步状态在「{}」之后不一致:{}", event, last_broken_);
}

}  // namespace engine::account
