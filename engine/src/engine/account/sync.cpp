#include "engine/account/sync.hpp"

#include "engine/account/shareable.hpp"

#include "codec/codec.hpp"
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
// ... and when the disk did not take the sync state before a write.
constexpr std::string_view kNotOnDisk = "同步暂停了:本机的同步记录没能写进磁盘";
// How long after its write a mark waits for a read to confirm it: a write of another device that
// read the account before this one's write went in lands within two exchanges' time-outs of that
// read (the read's answer, then the write, which follows it at once); the account's clock may
// trail the service's by one more; and a margin.
constexpr std::int64_t kConfirmMarginMs = 10'000;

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

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
  return out;
}

}  // namespace

std::uint64_t Sync::violations() { return g_violations.load(); }

// ---- start -----------------------------------------------------------------------------------

bool Sync::start(Loaded files, model::Config& config, Now now, Setup setup) {
  setup_ = std::move(setup);
  const bool config_read = files.config == FileState::read;
  const std::optional<std::string> account_digest =
      files.account ? files.account->config_digest : std::nullopt;
  const bool closed = files.account && files.account->closed;
  const std::string read_digest = synced_digest(config);
  // Typed over since it was written: its digest stands for other content.
  const bool typed_over = config_read && files.config_digest && *files.config_digest != read_digest;
  // The account file was written while such a file was on the disk with this very digest: the
  // file is still that one, whatever the digests say (the configuration had come back to what
  // the file held before it was typed over, and the save died before "config.json").
  const bool left_typed_over =
      typed_over && files.account && files.account->stale_config_digest == files.config_digest;
  // Whether "config.json" may have been left behind by a save a crash cut short: the save that
  // wrote "account.json" gave both files one digest, and the run did not quit with both on the
  // disk. A file without the digest was written by an earlier version or by hand from scratch,
  // never left behind by a save of this one.
  const bool residue = config_read && account_digest && files.config_digest && !closed &&
                       (*account_digest != *files.config_digest || left_typed_over);
  if (typed_over) stale_digest_ = files.config_digest;
  const bool config_agrees = config_read && !residue;
  // What this application last wrote into "config.json", as far as the files tell.
  const std::optional<std::string> written =
      closed && account_digest ? account_digest : files.config_digest;
  std::optional<Outline> outline_written;
  if (files.account) outline_written = std::move(files.account->config_outline);
  // "closed" holds until this run writes the account file again.
  if (closed) dirty_ = true;
  old_replica_ = files.replica_file != FileState::missing;
  if (files.account) {
    account_ = std::move(files.account->account);
    ledger_ = std::move(files.account->ledger);
    parked_ = std::move(files.account->parked);
    known_ = std::move(files.account->known);
    // What an earlier version parked is taken over as far as it holds edits: marks on values it
    // did not keep go (it kept a value for each), values no mark is on go, and a record of nothing
    // but the access codes it had listed is no record at all.
    const std::size_t records = parked_.size();
    for (auto it = parked_.begin(); it != parked_.end();) {
      Ledger& p = it->second;
      const Ledger was = p;
      settle(p);
      std::erase_if(p.replica.entries,
                    [&](const auto& kv) { return !p.journal.contains(kv.first); });
      if (p != was) dirty_ = true;
      it = p.empty() ? parked_.erase(it) : std::next(it);
    }
    if (parked_.size() != records) dirty_ = true;
    if (auto& old = files.account->old_edits) {
      // An earlier version's files: the replica apart, when it is this account's; without it the
      // account is met again, with the values the configuration holds, when it was written with
      // the journal.
      const bool ours =
          files.replica && signed_in() && !files.replica->replica.entries.empty() &&
          (!files.replica->account || *files.replica->account == parked_key(account_.email));
      // Unread, it holds the only values of the edits a configuration older than the account file
      // lacks; with the configuration agreeing, the values are there and the replica is not
      // needed: the account is met again.
      waits_for_replica_ = !ours && account_.met && signed_in() && !config_agrees &&
                           files.replica_file == FileState::unreadable;
      if (!ours) account_.met = false;
      const std::string_view email = signed_in() ? std::string_view(account_.email) : "";
      const Snapshot local = config_agrees ? snapshot(config, email) : Snapshot{};
      take_over(ledger_, *old, ours ? &files.replica->replica : nullptr, met(), email, local);
      dirty_ = true;
    }
  }
  if (!signed_in()) account_.met = false;
  // Whether the configuration read is changed from what this application wrote last.
  const bool changed_outside = config_read && written != read_digest;
  bool config_changed = false;
  if (met() && ledger_.replica.entries.empty()) {
    // No replica for an account met (a file not written by this application): the next round meets
    // the account again.
    account_.met = false;
    ledger_ = Ledger{};
    dirty_ = true;
  } else if (met()) {
    // A replica of an earlier version goes up once with the stamps it now has.
    if (upgrade(ledger_.replica)) round_.requested = true;
    // A mark the files left on a member its entry turns out not to hold has nothing to carry.
    settle(ledger_);
    if (!config_agrees) {
      // No configuration, or one a crash may have left older than the account file: the
      // account's items as this device holds them come back over it. A copy put back or a change
      // made by hand since cannot be told from what the crash left behind: it goes, and the user
      // is told which items came back.
      const model::Config was = config;
      config_changed = apply_met(ledger_.replica, config, account_.email);
      settle(ledger_);
      if (residue) tell_restored(was, config, changed_outside);
      dirty_ = true;
    } else if (changed_outside) {
      // Changed outside the application (by hand, or by an earlier version): that is an edit of
      // this moment, provisional like every stamp taken before the run's first reply, so that it
      // wins over every value this device held. The file is written again with it, so that it is
      // not taken for another edit after a crash.
      if (record_outside_edits(ledger_, account_.email, config, stamping(now), &parked_, &known_))
        dirty_ = true;
      config_changed = true;
    }
  } else if (!config_agrees) {
    // Before the first merge (or signed out) the ledger holds this device's edits with their
    // values, which a lost "config.json", or one left behind by a crash, lacks.
    const model::Config was = config;
    config_changed = restore_edits(ledger_, config, signed_in() ? account_.email : "");
    if (residue) tell_restored(was, config, changed_outside);
  } else if (changed_outside && outline_written) {
    // Changed outside the application since it wrote the file: an edit of this moment, as it
    // would be signed in.
    if (record_outline_edits(ledger_, signed_in() ? account_.email : "", *outline_written, config,
                             stamping(now), &parked_, &known_))
      dirty_ = true;
    config_changed = true;
  }
  verify("start");
  return config_changed;
}

void Sync::tell_restored(const model::Config& was, const model::Config& now, bool by_hand) {
  const std::vector<std::string> items = changed_items(was, now);
  if (items.empty()) return;
  notes_.push_back(
      {common::EventLevel::warning,
       by_hand ? "config.json 在上次退出时没有写完整,之后又被改动过:" + joined(items) +
                     " 的这些改动没有生效,已换回同步记录里的内容,请在设置里重新修改"
               : "config.json 比同步记录旧(上次没有正常退出,或者换回了旧的副本):" + joined(items) +
                     " 已换回同步记录里的内容;要用旧副本里的值,请在设置里重新修改"});
}

// ---- edits -----------------------------------------------------------------------------------

Stamping Sync::stamping(Now now) const {
  // Until this run hears the service's time, its stamps are provisional.
  return Stamping{clock(now), !clock_.anchored, now.mono, setup_.boot};
}

bool Sync::edit(const model::Config& before, const model::Config& after, Now now) {
  const Stamping at = stamping(now);
  const bool any = record_edits(ledger_, met(), signed_in() ? account_.email : "", before, after,
                                at, &parked_, &known_);
  if (any) {
    prune(ledger_, met(), at.now);
    // The stamp kept of an item decides at the next first sync whether the copy still held gave
    // way to a removal made since, however long ago the item last changed: it goes only with the
    // item.
    std::set<std::string> held{settings_key(), policies_key()};
    for (const auto& p : after.providers) held.insert(item_key("provider:" + p.id));
    for (const auto& r : after.routes) held.insert(item_key("route:" + r.id));
    std::erase_if(known_, [&](const auto& kv) { return !held.contains(kv.first); });
    dirty_ = true;
  }
  round_.changed_at = now.mono;
  verify("edit");
  return any;
}

bool Sync::ask() {
  if (!signed_in()) return false;
  round_.requested = true;
  round_.expired = false;
  verify("ask");
  return true;
}

void Sync::foreground(Now now) {
  const auto& synced = round_.synced_mono;
  if (signed_in() && (!synced || now.mono - *synced > kForegroundMs)) round_.requested = true;
  verify("foreground");
}

void Sync::refused() {
  if (signed_in()) round_.expired = true;
  verify("refused");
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
  if (quiet && (has_unsent(ledger_.journal) || r.changed_at)) return true;
  return !r.synced_mono || now.mono - *r.synced_mono >= kPeriodicMs;
}

std::int64_t Sync::clock(Now now) const { return clock_.now(now.wall, now.mono, account_.skew_ms); }

std::optional<RoundRequest> Sync::begin_read(Now now, std::string device,
                                             const model::Config& config) {
  auto& r = round_;
  if (!signed_in() || r.running) return std::nullopt;
  prune(ledger_, met(), clock(now));

  if (account_.met) r.oversize = snapshot(config, account_.email).oversize.size();
  r.running = true;
  r.reread = false;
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
  verify("begin read");
  return req;
}

std::optional<RoundRequest> Sync::begin_write(Now now, std::string device, bool on_disk) {
  if (!signed_in() || !round_.running || !account_.met) return std::nullopt;
  if (broken_) {
    // Nothing this device cannot vouch for goes up: the round ends here.
    round_.running = false;
    round_.writing = false;
    round_.error = kHeldBack;
    verify("begin write");
    return std::nullopt;
  }
  if (!on_disk) {
    // A stamp the account held that a crash then took from this device could come out above the
    // device's next edit of the item: nothing goes up that the disk does not hold. The round
    // ends as failed, and the next one tries again.
    round_.running = false;
    (void)failed(cloud::Failure::other(std::string(kNotOnDisk)), now.mono);
    verify("begin write");
    return std::nullopt;
  }
  RoundRequest req;
  req.token = account_.token;
  req.items.reserve(ledger_.replica.entries.size());
  for (const auto& [key, e] : ledger_.replica.entries)
    req.items.push_back(replica::WireItem{key, e.edited_at, e.deleted, e.data, e.stamps});
  req.version = account_.version;
  req.device = std::move(device);
  req.write = true;
  // What it carries waits for a later read to show it stayed.
  mark_sent(ledger_.journal, req.items, clock(now));
  dirty_ = true;
  verify("begin write");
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
  const auto it = ledger_.replica.entries.find(theirs.key);
  if (!account_.met || it == ledger_.replica.entries.end()) return false;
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
  Marks& marks = ledger_.journal[theirs.key];
  if (mine.deleted) {
    marks.members.clear();
    marks.removal = Mark{};
  } else {
    marks.removal.reset();
    for (const auto& [m, at] : mine.stamps) marks.members[m].sent.reset();
  }
  return true;
}

RoundOutcome Sync::finish(const RoundRequest& request, cloud::Outcome<cloud::Synced> result,
                          Now /*sent*/, Now now, model::Config& config) {
  // Signed out, or another account signed in, while the request travelled: its answer belongs
  // to nobody here.
  if (account_.token != request.token) {
    RoundOutcome out;
    out.message = "已退出账号登录";
    verify("finish");
    return out;
  }

  auto& r = round_;
  auto& acc = account_;
  r.running = false;
  if (!result) {
    RoundOutcome out = failed(result.error(), now.mono);
    verify("failure");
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
  const std::int64_t confirm = kConfirmMarginMs + 3 * setup_.timeout_ms;
  // Stamps taken before this run knew the account's time move to when they were really taken,
  // before anything is merged with them.
  if (first_reply) rebase(ledger_, met(), parked_, t, now.mono, setup_.boot);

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
    replica::Replica account;
    account.absorb(std::move(reply.items));
    replica::Meeting meeting = meet(ledger_, std::move(account), snapshot(config, acc.email), t,
                                    service_time, confirm, known_);
    meeting.at = now.wall / 1000;
    notes_.push_back(
        {common::EventLevel::info, "第一次同步,合并本机和账号的配置:" + meeting.describe()});
    acc.meeting = meeting;
  } else {
    std::optional<boost::json::value> their_settings;
    for (const auto& item : reply.items)
      if (item.key == settings_key() && item.data) their_settings = *item.data;
    const Before before = before_absorb(ledger_);
    replica::KeptByKey kept;
    replica::OwnEdits own;
    for (const auto& [key, marks] : ledger_.journal)
      for (const auto& [name, mark] : marks.members) own[key].insert(name);
    ledger_.replica.absorb(std::move(reply.items), &kept, &own);
    absorbed(ledger_, before, keys, kept, service_time, confirm);
    if (auto k = kept.find(settings_key()); k != kept.end() && their_settings)
      keep_their_order(ledger_, *their_settings, k->second);
  }

  // Nothing goes above the last time there is: the service keeps such a copy for good. This
  // device keeps what its members' times give it and stops offering its edits, and says so once
  // a run.
  for (const auto& key : frozen)
    if (ledger_.journal.erase(key) && frozen_.insert(key).second)
      notes_.push_back({common::EventLevel::warning,
                        "账号里有一项的修改时间被标成了最远的将来,任何设备都改不动它:"
                        "本机对它的修改只留在本机"});
  acc.version = std::move(reply.version);
  acc.met = true;
  acc.synced_at = now.wall / 1000;
  dirty_ = true;
  // What the account holds is this account's: nothing is parked for it once met.
  parked_.erase(parked_key(acc.email));

  // Applying the replica is no edit: it records nothing.
  const Snapshot before_apply = snapshot(config, acc.email);
  const Applied applied = apply_replica(ledger_.replica, config, before_apply, acc.email);
  bool config_changed = applied.changes > 0;
  if (complete_orders(ledger_.replica, config)) config_changed = true;
  settle(ledger_);

  r.oversize = before_apply.oversize.size() + applied.removed + applied.skipped;
  r.synced = r.begun;
  r.synced_mono = now.mono;
  r.synced_service = service_time;
  r.error.clear();
  r.failures = 0;
  r.retry_at = 0;
  r.expired = false;

  RoundOutcome out;
  out.config_changed = config_changed;
  const bool unsent = has_unsent(ledger_.journal);
  const bool wants_write = !request.write && (unsent || r.writing);
  // The read took in what the account holds: what this device has for it goes up at once.
  if (wants_write) {
    r.running = true;
    r.writing = false;
    out.write = true;
  } else {
    r.writing = false;
    if (!unsent) {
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
  verify(request.write ? "write reply" : "read reply");
  return out;
}

// ---- sign-in and sign-out --------------------------------------------------------------------

void Sync::park_account(bool keep) {
  if (signed_in()) {
    // The configuration keeps the account's values: edits of them made from now on replace them.
    // Before the first merge the ledger holds this device's own edits of the account's items,
    // whose stamps are as much what it knows of their age: a first merge with another account
    // that removed one later leaves it removed.
    for (const auto& [key, e] : ledger_.replica.entries) {
      if (!e.live()) continue;
      // A stamp still to be re-based says nothing of when it was taken.
      const auto marks = ledger_.journal.find(key);
      const auto provisional = [&](const std::string& m) {
        const Mark* mark = marks == ledger_.journal.end() ? nullptr : marks->second.find(m);
        return mark && mark->provisional;
      };
      std::int64_t latest = replica::kNever;
      for (const auto& [m, at] : e.stamps)
        if (!provisional(m)) latest = std::max(latest, at);
      if (latest == replica::kNever) continue;
      auto& k = known_[key];
      k = std::max(k, latest);
    }
  }
  if (signed_in() && keep) {
    // The edits are the account's: they wait for it, not for whichever account is signed in next,
    // and reach it when it is.
    Ledger& parked = parked_[parked_key(account_.email)];
    join(parked, met() ? edits_of(ledger_) : ledger_);
    if (parked.empty()) parked_.erase(parked_key(account_.email));
  }
  if (signed_in()) ledger_ = Ledger{};
}

void Sync::sign_in(std::string email, std::string token) {
  // Edits made signed out are for the account signed in next.
  Ledger signed_out = signed_in() ? Ledger{} : sealed(ledger_, email);
  park_account(true);
  account_ = AccountState{};
  account_.email = std::move(email);
  account_.token = std::move(token);
  // Its parked edits and those made signed out join the first round's meeting.
  ledger_ = Ledger{};
  if (auto parked = parked_.find(parked_key(account_.email)); parked != parked_.end()) {
    ledger_ = std::move(parked->second);
    parked_.erase(parked);
  }
  join(ledger_, signed_out);
  round_ = Round{};
  round_.requested = true;
  dirty_ = true;
  verify("sign-in");
}

void Sync::sign_out(bool keep) {
  if (!signed_in()) return;
  park_account(keep);
  account_ = AccountState{};
  round_ = Round{};
  dirty_ = true;
  verify(keep ? "sign-out" : "account deletion");
}

// ---- access codes ----------------------------------------------------------------------------

bool Sync::settled_for_publishing() const {
  const auto& r = round_;
  return met() && !r.running && !has_unsent(ledger_.journal) && !r.expired && r.error.empty() &&
         !r.changed_at;
}

namespace {

// Holders keep the last bundle until a new one comes. With nothing left to publish, the key of a
// provider deleted since would stay with them for good: only revoking the code takes it away. A
// provider that is only switched off, or lost its models, is still the owner's to share again, and
// so is one too large to sync, which this device's `config` still holds.
bool holds_deleted_key(const shares::ShareView& row, const model::Config& config,
                       const replica::Replica& account) {
  const auto& settings = row.config;
  if (settings.bundle_providers.empty() && settings.all) {
    // An earlier version's publication for every provider names none of them. With none left at
    // all, one it shared is gone; else any removal the account holds from after the publication
    // may have been one of them (a removal does not say whether it was a provider's or a route's).
    if (config.providers.empty()) return true;
    return std::any_of(account.entries.begin(), account.entries.end(), [&](const auto& kv) {
      return kv.second.deleted && kv.second.edited_at > row.updated_at &&
             kv.second.edited_at != std::numeric_limits<std::int64_t>::max();
    });
  }
  // A publication of an earlier version names no providers: those the settings chose stand in.
  const auto& shared =
      settings.bundle_providers.empty() ? settings.providers : settings.bundle_providers;
  return std::any_of(shared.begin(), shared.end(), [&](const std::string& id) {
    return std::none_of(config.providers.begin(), config.providers.end(),
                        [&](const model::Provider& p) { return p.id == id; });
  });
}

}  // namespace

std::vector<Owed> Sync::owed(const std::vector<shares::ShareView>& rows,
                             const model::Config& config) {
  std::vector<Owed> out;
  if (!met()) return out;
  const model::Config synced = shareable(config);
  bool read_first = false;
  for (const auto& row : rows) {
    if (!row.readable || row.state == "revoked") continue;
    std::string fp = row.config.fingerprint(synced);
    if (fp == row.config.bundle_fp) continue;
    // Nothing to publish: the holders keep their bundle until the code shares something again,
    // and nothing is asked of the service meanwhile.
    const bool nothing = row.config.bundle(synced).providers.empty();
    const bool revoke = nothing && holds_deleted_key(row, config, ledger_.replica);
    if (nothing && !revoke) continue;
    // What this device holds may be older than what the publication was made from, or miss an
    // edit still on its way: the account as read after both decides.
    if (!settled_for_publishing() || !round_.synced_service ||
        *round_.synced_service <= row.updated_at) {
      read_first = true;
      continue;
    }
    out.push_back(Owed{row, std::move(fp), revoke});
  }
  if (read_first && !round_.running) round_.reread = true;
  verify("publishing pass");
  return out;
}

model::Config Sync::shareable(const model::Config& config,
                              std::vector<shares::TooLarge>* too_large) const {
  model::Config out = with_account_copies(config, ledger_.replica, account_.email, too_large);
  const auto frozen = [&](std::string_view prefix, const std::string& id) {
    const auto e = ledger_.replica.entries.find(item_key(std::string(prefix) + id));
    return e != ledger_.replica.entries.end() &&
           e->second.edited_at == std::numeric_limits<std::int64_t>::max();
  };
  std::erase_if(out.providers, [&](const model::Provider& p) { return frozen("provider:", p.id); });
  std::erase_if(out.routes, [&](const model::Route& r) { return frozen("route:", r.id); });
  if (frozen("", "settings")) {
    // Each device keeps its own settings, the orders among them: none of them is shared.
    out.settings.fallback_model.clear();
    const auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
    std::stable_sort(out.providers.begin(), out.providers.end(), by_id);
    std::stable_sort(out.routes.begin(), out.routes.end(), by_id);
  }
  return out;
}

// ---- saving and views ------------------------------------------------------------------------

Saved Sync::save(const model::Config& config) {
  dirty_ = false;
  return saved(config);
}

Saved Sync::saved(const model::Config& config) const {
  Saved out;
  out.account.config_digest = synced_digest(config);
  out.account.ledger = ledger_;
  out.account.parked = parked_;
  out.account.known = known_;
  if (!met()) out.account.config_outline = outline(config);
  out.account.stale_config_digest = stale_digest_;
  if (signed_in()) out.account.account = account_;
  // Signed out with nothing kept for any account, the device holds no account file at all.
  out.keep = signed_in() || !ledger_.empty() || !parked_.empty() || !known_.empty();
  out.drop_replica = old_replica_;
  return out;
}

void Sync::save_failed() { dirty_ = true; }

std::optional<Saved> Sync::closing(const model::Config& config) const {
  Saved out = saved(config);
  if (dirty_ || !out.keep || out.drop_replica) return std::nullopt;
  out.account.closed = true;
  return out;
}

std::vector<FileWrite> Saved::writes() const {
  std::vector<FileWrite> out;
  out.push_back({"account.json", keep ? std::optional(account.to_pretty()) : std::nullopt});
  // An earlier version's replica goes once its content is in the account file.
  if (drop_replica) out.push_back({"replica.json", std::nullopt});
  return out;
}

bool Sync::pending() const { return has_unsent(ledger_.journal) || round_.changed_at.has_value(); }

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

std::optional<std::string> Sync::broken_rule() const {
  if (!signed_in()) {
    if (account_.met) return "signed out and met";
    if (round_.running) return "signed out with a round running";
  }
  if (auto broken = check(ledger_, met())) return broken;
  if (signed_in() && parked_.contains(parked_key(account_.email)) && account_.met)
    return "a parked ledger of the account signed in after its first merge";
  for (const auto& [key, parked] : parked_) {
    if (parked.empty()) return "an empty parked ledger";
    if (auto broken = check(parked, false)) return "parked: " + *broken;
  }
  // Provisional marks wait for the run's first reply; after it none is left, anywhere.
  if (clock_.anchored) {
    const auto provisional = [](const Ledger& l) {
      return std::any_of(l.journal.begin(), l.journal.end(), [](const auto& kv) {
        const Marks& m = kv.second;
        return (m.removal && m.removal->provisional) ||
               std::any_of(m.members.begin(), m.members.end(),
                           [](const auto& x) { return x.second.provisional.has_value(); });
      });
    };
    if (provisional(ledger_)) return "a provisional mark after the first reply";
    for (const auto& [key, parked] : parked_)
      if (provisional(parked)) return "a parked provisional mark after the first reply";
  }
  return std::nullopt;
}

void Sync::verify(std::string_view event) {
  auto broken = broken_rule();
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
