#pragma once

// The one owner of what settings sync keeps. Every change to it is one of the events below; after
// each one the rules that tie its records together are checked, in every build. A broken rule is
// logged with the event, the next write to the service is held back (a device must not publish a
// state it cannot vouch for), and `violations()` counts it, so every test fails on it.
//
// The records, each fact in one of them only:
// - `account_`: who is signed in (e-mail, session), whether this device has met that account (its
//   first merge), the account's sync version, the clock skew of its last reply, when it last synced
//   and the summary of the first merge.
// - `ledger_`: once met, the account's items as this device last merged them, with its own edits
//   made in them (`replica`), and marks on the members (or removals) among them that are this
//   device's edits the account has not confirmed (`journal`). Before the first merge, and while
//   signed out, it holds this device's edited items alone, each with its marks (for the account
//   signed in, or, signed out, for whichever is signed in next). A value and its stamp live only in
//   an entry; a mark says only that the entry's member is this device's unconfirmed edit, when a
//   write carried it, and, while its run has not heard the service's time, how far it may move.
// - `parked_`: for each account not signed in, by parked_key, a ledger of edits alone: what that
//   account has not confirmed of this device's, kept for its next sign-in.
// - `known_`: by item key, the latest stamp this device knew of each item of an account it left;
//   the configuration still holds those values, and an edit made of them afterwards (signed out,
//   or before the next first merge) is stamped above it, as an edit above what it replaced.
// - `clock_`: the account's time, anchored at this run's last reply.
// - `round_`: the bookkeeping of the rounds of this run, on the monotonic clock.
//
// The rules (`broken_rule`):
// - every mark is on an entry of its ledger that holds it: a marked member in a live entry, a
//   marked removal on a tombstone; no member is stamped later than its entry; a provisional mark is
//   no lower than its floor;
// - a ledger of edits alone (`ledger_` before the first merge, every parked one) holds no entry
//   that no mark is on, and no parked ledger is empty;
// - once the run has heard the service's time, no mark anywhere is provisional;
// - signed out: nothing met, no round running; the account signed in has no parked ledger.
//
// All of it is saved in "account.json", in one atomic replacement: a crash leaves the whole of an
// earlier save or the whole of a later one, never a replica of one account beside the edits of
// another. Beside it the file holds, for start alone: the digest of the configuration it was
// written with (which "config.json" carries too once written), before the first merge and signed
// out what that configuration held member by member (a met device has its replica for that), and,
// written by the last save of a run that quit with both files on the disk, that it did.
//
// Which record wins:
// - Between two values of one member, a member and its item's removal, or two removals of one
//   item, the later stamp, on every device alike (replica.hpp): an edit is stamped above every
//   stamp of its item this device holds, has parked or knew (`known_`), so it replaces what it was
//   made over. A member whose stamp a copy stamped far ahead took away counts as the earliest edit:
//   this device's own unconfirmed edit beats it, an older copy of the account's value (the item it
//   came in is the later) does not.
// - Between "account.json" and a "config.json" that does not carry its digest: the account file,
//   when the run before may have died between writing the two (a crash, a disk that refused the
//   second); "config.json", when that run quit with both on the disk (a copy put back, an edit by
//   hand since): what it holds beyond what the account file gives is an edit of this start.
// - Between "config.json" changed by hand and the values the ledger holds: the file, as an edit of
//   this start (provisional, so that it is later than everything the device held).
// - At a first merge, between this device's items and the account's: the account's live items,
//   but a marked member or removal of this device's that is later; a local item the account lacks
//   goes up, one it removed comes back only when this device edited it later, or knows nothing of
//   its age (it never held it from an account, or lost its sync file).
// - An earlier version's file: whatever of it reads as edits (parked removals without values
//   included); what does not read as edits (listed access codes) is dropped.
//
// Not thread-safe: the engine calls it under its state lock. Times are milliseconds; `Now` carries
// both clocks of a moment.

#include "cloud/failure.hpp"
#include "cloud/records.hpp"
#include "common/events.hpp"
#include "engine/account/items.hpp"
#include "engine/account/journal.hpp"
#include "engine/account/round.hpp"
#include "engine/account/state.hpp"
#include "engine/account/views.hpp"
#include "engine/shares/views.hpp"
#include "model/config.hpp"
#include "replica/replica.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::account {

// One moment on both clocks: the wall clock (Unix) and the monotonic clock, which counts from the
// machine's boot through its sleeps.
struct Now {
  std::int64_t wall = 0;
  std::int64_t mono = 0;
};

// What start found of one state file.
enum class FileState : std::uint8_t {
  read,        // read and understood
  missing,     // not there
  set_aside,   // there but not understood: renamed to .bad
  unreadable,  // there but could not be read, or not set aside
};

// What the state files held at start.
struct Loaded {
  FileState config = FileState::missing;
  std::optional<std::string> config_digest;  // the digest config.json carried
  FileState account_file = FileState::missing;
  std::optional<AccountFile> account;
  // "replica.json", which only an earlier version wrote.
  FileState replica_file = FileState::missing;
  std::optional<ReplicaFile> replica;
};

// What stays fixed for one run of the engine.
struct Setup {
  // The boot the monotonic clock counts from; empty when unknown.
  std::string boot;
  // How long one exchange with the service may take.
  std::int64_t timeout_ms = 15'000;
};

// The round's bookkeeping. Its times are on the monotonic clock, so that a wall clock set back
// neither holds rounds back nor hurries them.
struct Round {
  std::string error;
  std::int64_t retry_at = 0;  // no automatic round before it
  // When the last round of this run that took the account's items in ended; none before the first.
  std::optional<std::int64_t> synced_mono;
  // The service's time of that round's last answer: the account as this device holds it is no
  // older.
  std::optional<std::int64_t> synced_service;
  // When the configuration was last committed and no round has begun since.
  std::optional<std::int64_t> changed_at;
  std::uint64_t oversize = 0;
  std::uint32_t failures = 0;
  std::uint32_t follow_ups = 0;
  bool running = false;
  // The next round writes the replica even without edits waiting (asked by the user, or the
  // replica was written by an earlier version); `writing` carries that over from its read.
  bool requested = false;
  bool writing = false;
  bool expired = false;
  // A read is due (past the retry time) even with nothing waiting: a request failed, so what it
  // carried may not have stayed; or an access code's publication is newer than this device's read.
  bool reread = false;
  // Rounds begun, and the number of the last one that ended with the account's items taken in.
  std::uint64_t begun = 0;
  std::uint64_t synced = 0;

  friend bool operator==(const Round&, const Round&) = default;
};

// An access code whose holders get a new bundle, with that bundle's fingerprint; or the code to
// revoke instead.
struct Owed {
  shares::ShareView row;
  std::string fp;
  bool revoke = false;
};

// Something the user should read in the event log (category "账号").
struct Note {
  common::EventLevel level = common::EventLevel::info;
  std::string text;
};

// One state file a save writes (its text) or removes (none).
struct FileWrite {
  std::string name;
  std::optional<std::string> text;
};

// What a save writes: "account.json", whole, or its removal when nothing is kept; and the removal
// of an earlier version's "replica.json" once its content is in it.
struct Saved {
  AccountFile account;
  bool keep = false;  // anything to keep at all
  bool drop_replica = false;

  // The files, in the order the save writes them.
  std::vector<FileWrite> writes() const;
};

class Sync {
 public:
  // Signed out, nothing kept: a device that never signed in.
  Sync() = default;

  // ---- events ------------------------------------------------------------------------------

  // Start: takes in what the state files held. `config` is the configuration read (the default
  // one when config.json was not read). True when the configuration changed and must be written.
  bool start(Loaded files, model::Config& config, Now now, Setup setup);

  // A commit changed the configuration from `before` to `after`: every synced value it changed is
  // an edit of this moment, kept until the account has it. True when anything was recorded.
  bool edit(const model::Config& before, const model::Config& after, Now now);

  // The user asked for a round. False when signed out.
  bool ask();
  // The window came back to the foreground.
  void foreground(Now now);
  // A cloud call was refused as an expired session.
  void refused();

  // The round's read; none when signed out or a round is already running.
  std::optional<RoundRequest> begin_read(Now now, std::string device, const model::Config& config);
  // The round's write, after a read whose outcome asked for it; none when the round ended
  // meanwhile (a sign-out, another account) or a broken rule holds it back. `on_disk`: the state
  // it carries was saved just before; a write the disk would not take ends the round as failed.
  std::optional<RoundRequest> begin_write(Now now, std::string device, bool on_disk = true);
  // The answer to a read or a write (a reply, or the failure) as it arrives `now`; `sent` is when
  // it went out, which the account's clock does not use: a wall clock stepped while the request
  // travelled would move it. Takes the account's items into the replica and the configuration.
  RoundOutcome finish(const RoundRequest& request, cloud::Outcome<cloud::Synced> result, Now sent,
                      Now now, model::Config& config);

  // A sign-in to `email` with a new session `token`: the account signed in before (if any) is
  // parked with what it still has coming; what the new one has parked, and the edits made signed
  // out, join its first merge.
  void sign_in(std::string email, std::string token);
  // The local sign-out: what the account has coming is parked for it. `keep` false: the account is
  // gone (deleted), and nothing is kept for it.
  void sign_out(bool keep = true);

  // The publishing pass over the share list `rows`: the codes whose holders' bundle is not what
  // the account's configuration `config` gives now, to publish anew (or to revoke, when it shares
  // nothing and a provider it shared is gone; a code that only has nothing to share is owed
  // nothing, and its holders keep their bundle). What holders get is a function of the account's
  // items and the code's settings alone, so any device of the account may publish it; only one that
  // has read the account later than the code's last publication, with nothing of its own waiting,
  // does: a device that has not asks for a read first, and the revision check decides between two
  // devices at once.
  std::vector<Owed> owed(const std::vector<shares::ShareView>& rows, const model::Config& config);

  // What the events since the last call have to tell the user.
  std::vector<Note> take_notes() { return std::exchange(notes_, {}); }

  // A save copies what the files get; `failed` marks them to be written again.
  Saved save(const model::Config& config);
  void save_failed();
  // "config.json" was written as the configuration stands.
  void config_written() { stale_digest_.reset(); }
  // The last save of a run that quits, once "config.json" is on the disk as `config` holds it: the
  // account file again, saying so (none when there is no account file to keep, or an earlier
  // version's replica is still to be removed). Its failure leaves an account file that says
  // nothing of the kind, which is safe. None while the sync state has changes to write.
  std::optional<Saved> closing(const model::Config& config) const;

  // ---- queries -----------------------------------------------------------------------------

  const AccountState& account() const { return account_; }
  bool signed_in() const { return !account_.token.empty(); }
  const Round& round() const { return round_; }
  // Whether the loop starts a round now.
  bool due(Now now) const;
  // The account's clock now.
  std::int64_t clock(Now now) const;
  // Whether the account file has changes to write.
  bool dirty() const { return dirty_; }
  // Whether an earlier version's replica this start could not read holds values nothing else
  // does: the sync files are then left as they are until it can be read.
  bool waits_for_replica() const { return waits_for_replica_; }
  // Whether local changes wait for the account.
  bool pending() const;
  AccountView view() const;
  // Whether a bundle built now would hold all the account holds: no edit waiting for it, no round
  // running or failed since, and nothing committed since the last round.
  bool settled_for_publishing() const;
  // The configuration as access codes share it: what every device of the account holds alike.
  // The providers and routes this device holds too large to sync are the account's copies of them
  // (or left out without one; `too_large` lists such providers, when given); those the service
  // holds at the last time there is, of which each device keeps its own copy, are left out.
  model::Config shareable(const model::Config& config,
                          std::vector<shares::TooLarge>* too_large = nullptr) const;

  // Broken rules seen so far in this process, by every owner.
  static std::uint64_t violations();

 private:
  // The checks run after every event; the first broken rule in words.
  std::optional<std::string> broken_rule() const;
  void verify(std::string_view event);

  RoundOutcome failed(const cloud::Failure& f, std::int64_t mono);
  Saved saved(const model::Config& config) const;
  // Tells the user which items a start took back from the sync state over "config.json"
  // (`by_hand`: the file had been changed since it was written, not only left older).
  void tell_restored(const model::Config& was, const model::Config& now, bool by_hand);
  // An item of the account stamped far ahead, whose removal (or whose item, against this device's
  // removal) is no later in real time than this device's copy: this device's copy stays and goes
  // up above it. True when it does.
  bool stands_above(const replica::WireItem& theirs, std::int64_t now);
  // Sets the signed-in account's edits aside for it (or drops them when `keep` is false), leaving
  // an empty ledger of edits made signed out.
  void park_account(bool keep);
  Stamping stamping(Now now) const;
  bool met() const { return signed_in() && account_.met; }

  AccountState account_;
  Ledger ledger_;
  std::map<std::string, Ledger> parked_;
  std::map<std::string, std::int64_t> known_;
  AccountClock clock_;
  Round round_;
  std::vector<Note> notes_;
  // Items the service holds at the last time there is, told about once a run.
  std::set<std::string> frozen_;
  Setup setup_;
  bool dirty_ = false;
  // An earlier version's "replica.json" is on the disk; the next save removes it.
  bool old_replica_ = false;
  bool waits_for_replica_ = false;
  // The digest "config.json" on the disk carries over other content (typed over by hand), until
  // this run writes the file.
  std::optional<std::string> stale_digest_;
  bool broken_ = false;
  std::string last_broken_;

  friend class SyncTesting;
};

// Reaches inside an owner, for tests that seed a scenario the events would take long to build.
class SyncTesting {
 public:
  static AccountState& account(Sync& s) { return s.account_; }
  static Ledger& ledger(Sync& s) { return s.ledger_; }
  static const Ledger& ledger(const Sync& s) { return s.ledger_; }
  static std::map<std::string, Ledger>& parked(Sync& s) { return s.parked_; }
  static const std::map<std::string, Ledger>& parked(const Sync& s) { return s.parked_; }
  static AccountClock& clock(Sync& s) { return s.clock_; }
  static const AccountClock& clock(const Sync& s) { return s.clock_; }
  static Round& round(Sync& s) { return s.round_; }
  static bool& dirty(Sync& s) { return s.dirty_; }
  static std::optional<std::string> broken_rule(const Sync& s) { return s.broken_rule(); }
};

}  // namespace engine::account
