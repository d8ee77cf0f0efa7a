#pragma once

// The one owner of what settings sync keeps: the account's sign-in and sync state, the journal of
// edits the account has not yet confirmed, the records parked for accounts not signed in, the
// account's clock, the replica, the round's bookkeeping and what this device saw of the account's
// access codes. Every change to them is one of the events below; after each one the rules that tie
// these records together are checked, in every build. A broken rule is logged with the event, the
// next write to the service is held back (a device must not publish a state it cannot vouch for),
// and `violations()` counts it, so every test fails on it.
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

// "replica.json": the replica with the account it belongs to, which it carries as an entry
// "account" that a reader of the replica alone takes for a long-forgotten removal (and forgets).
struct ReplicaFile {
  replica::Replica replica;
  std::optional<std::string> account;  // parked_key of its account; none from an earlier version
  // The synced digest of the configuration the same save wrote (see AccountFile::config_digest).
  std::optional<std::string> config_digest;

  std::string to_pretty() const;
  static common::Result<ReplicaFile> from_json(std::string_view text);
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
  std::optional<std::string> config_digest;     // the digest config.json carried
  std::optional<std::int64_t> config_modified;  // when config.json was last written (wall ms)
  FileState account_file = FileState::missing;
  std::optional<AccountFile> account;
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
  // carried may not have stayed; or an access code changed under this device.
  bool reread = false;
  // When the running round's read went out: its write follows only while that is recent.
  std::int64_t read_at = 0;
  // Rounds begun, and the number of the last one that ended with the account's items taken in.
  std::uint64_t begun = 0;
  std::uint64_t synced = 0;

  friend bool operator==(const Round&, const Round&) = default;
};

// An access code whose holders this device owes a new bundle, with that bundle's fingerprint; or
// the code to revoke instead.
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

// What "account.json" and "replica.json" get at a save.
struct Saved {
  bool signed_in = false;
  AccountFile account;
  ReplicaFile replica;  // meaningful only when signed in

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
  // meanwhile (a sign-out, another account) or a broken rule holds it back.
  std::optional<RoundRequest> begin_write(Now now, std::string device);
  // The answer to a read or a write (a reply, or the failure) as it arrives `now`; `sent` is when
  // it went out, which the account's clock does not use: a wall clock stepped while the request
  // travelled would move it. Takes the account's items into the replica and the configuration.
  RoundOutcome finish(const RoundRequest& request, cloud::Outcome<cloud::Synced> result, Now sent,
                      Now now, model::Config& config);

  // A sign-in to `email` with a new session `token`: the account signed in before (if any) is
  // parked with what it still has coming.
  void sign_in(std::string email, std::string token, const model::Config& config);
  // The local sign-out: what the account has coming is parked for it. `keep` false: the account is
  // gone (deleted), and nothing is kept for it.
  void sign_out(const model::Config& config, bool keep = true);

  // A fresh list of the signed-in account's access codes (of `email`). True when the seen records
  // changed.
  bool listed(const std::vector<shares::ShareView>& rows, std::string_view email,
              const model::Config& config);
  // This device published code `id` at revision `rev`, with the bundle `fp` of the providers
  // `providers` (of `email`'s account).
  void published(std::string_view email, const std::string& id, std::int64_t rev, std::string fp,
                 std::vector<std::string> providers);
  // The service refused a publication of `email`'s code as stale: another device published it
  // since. What this device owes its holders is published once a read has taken in the account.
  void publish_refused(std::string_view email);

  // What the events since the last call have to tell the user.
  std::vector<Note> take_notes() { return std::exchange(notes_, {}); }

  // A save copies what the files get; `failed` marks them to be written again.
  Saved save(const model::Config& config);
  void save_failed();

  // ---- queries -----------------------------------------------------------------------------

  const AccountState& account() const { return account_; }
  bool signed_in() const { return !account_.token.empty(); }
  const Round& round() const { return round_; }
  // Whether the loop starts a round now.
  bool due(Now now) const;
  // The account's clock now.
  std::int64_t clock(Now now) const;
  // Whether the account files have changes to write.
  bool dirty() const { return dirty_; }
  // Whether local changes wait for the account.
  bool pending() const;
  AccountView view() const;
  // Whether a bundle built now would hold all the account holds: no edit waiting for it, no round
  // running or failed since, and nothing committed since the last round.
  bool settled_for_publishing() const;
  // The codes of `rows` whose holders this device owes a new bundle under `config`.
  std::vector<Owed> owed(const std::vector<shares::ShareView>& rows,
                         const model::Config& config) const;

  // Broken rules seen so far in this process, by every owner.
  static std::uint64_t violations();

 private:
  // The checks run after every event; the first broken rule in words.
  std::optional<std::string> broken_rule(Now now) const;
  void verify(std::string_view event, Now now);

  RoundOutcome failed(const cloud::Failure& f, std::int64_t mono);
  // An item of the account stamped far ahead, whose removal (or whose item, against this device's
  // removal) is no later in real time than this device's copy: this device's copy stays and goes
  // up above it. True when it does.
  bool stands_above(const replica::WireItem& theirs, std::int64_t now);
  // Sets the signed-in account's journal and seen codes aside for it (or drops them when `keep` is
  // false), leaving both empty.
  void park_account(const model::Config& config, bool keep);
  void note_own_change(const model::Config& before, const model::Config& after);
  bool record(const model::Config& before, const model::Config& after, Now now);
  Stamping stamping(Now now) const;

  AccountState account_;
  Journal edits_;
  std::map<std::string, Parked> parked_;
  AccountClock clock_;
  replica::Replica replica_;
  Round round_;
  // By code id: the rounds begun when this session first listed the code's current publication.
  std::map<std::string, std::uint64_t> seen_at_round_;
  // The owner's settings of each readable code of the last listing.
  std::map<std::string, share::bundle::ShareConfig> codes_;
  std::vector<Note> notes_;
  // Items the service holds at the last time there is, told about once a run.
  std::set<std::string> frozen_;
  Setup setup_;
  bool dirty_ = false;
  bool broken_ = false;
  std::string last_broken_;

  friend class SyncTesting;
};

// Reaches inside an owner, for tests that seed a scenario the events would take long to build.
class SyncTesting {
 public:
  static AccountState& account(Sync& s) { return s.account_; }
  static Journal& journal(Sync& s) { return s.edits_; }
  static std::map<std::string, Parked>& parked(Sync& s) { return s.parked_; }
  static const std::map<std::string, Parked>& parked(const Sync& s) { return s.parked_; }
  static AccountClock& clock(Sync& s) { return s.clock_; }
  static replica::Replica& replica(Sync& s) { return s.replica_; }
  static Round& round(Sync& s) { return s.round_; }
  static bool& dirty(Sync& s) { return s.dirty_; }
  static std::map<std::string, std::uint64_t>& seen_at_round(Sync& s) { return s.seen_at_round_; }
  static std::optional<std::string> broken_rule(const Sync& s, Now now) {
    return s.broken_rule(now);
  }
};

}  // namespace engine::account
