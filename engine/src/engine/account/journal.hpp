#pragma once

// Edits as durable facts: the steps the owner of the sync state (sync.hpp) takes a ledger through.
// Every change of synced configuration outside a sync round is recorded when it is made, member by
// member, stamped on the account's clock: its value and stamp into the ledger's entry of the item,
// and a mark on that member (or on the removal) into the ledger's journal, which lists what the
// account has not yet confirmed. A device that has met its account keeps the account's items in
// its ledger and edits them in place; one that has not (or is signed out) keeps its own edited
// items only, as does every record kept for an account not signed in. The ledgers live in
// "account.json", so a restart, a crash, a sign-out or an account switch keeps every edit the
// account lacks.
//
// Pure functions of their arguments; only the owner calls them, under the engine's state lock.

#include "engine/account/items.hpp"
#include "engine/account/state.hpp"
#include "model/config.hpp"
#include "replica/replica.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine::account {

// The clock an edit is stamped with: the account's time, and, before the run heard the service,
// what makes the stamp provisional.
struct Stamping {
  std::int64_t now = 0;
  bool provisional = false;
  std::int64_t mono = 0;  // the monotonic clock now
  std::string boot{};
};

// Records the synced difference between two configurations as edits made at `at.now`. `email`
// seals secrets (empty while signed out: they stay plain). Members of an item changed together
// share one stamp, above every earlier stamp of the item on this device, in `parked` ledgers and
// among the stamps it `known` of items it held from an account it left, too;
// an added item marks all its members, a removed one its removal; an item too large to sync
// records nothing. With `met`, a changed order of providers (routes) keeps the ids of the account's
// order that this device lacks. True when anything was recorded.
bool record_edits(Ledger& ledger, bool met, std::string_view email, const model::Config& before,
                  const model::Config& after, const Stamping& at,
                  const std::map<std::string, Ledger>* parked = nullptr,
                  const std::map<std::string, std::int64_t>* known = nullptr);

// A write carrying `items` goes out at `at` (the account's clock): the marks it carries are sent.
void mark_sent(Journal& journal, const std::vector<replica::WireItem>& items, std::int64_t at);

// What the marked members and removals of a met ledger held before an absorb: their stamps and
// values, against which the absorb's outcome is read.
struct Before {
  struct Held {
    std::int64_t at = replica::kNever;
    std::optional<boost::json::value> value;
  };
  std::map<std::string, std::map<std::string, Held>> marks;  // by key, by member ("" removal)
};
Before before_absorb(const Ledger& ledger);

// After the account's items for `keys` were absorbed into a met ledger, `time` being the service's
// time of the reply: what of this device's entry won (`kept`) is marked again, unsent, so that it
// goes up; a mark the account holds exactly is confirmed once `time` is `confirm_ms` past its
// sending; a mark whose member the account holds something else of is done. Marks of keys the
// reply lacks were not taken: they are unsent again.
void absorbed(Ledger& ledger, const Before& before, const std::vector<std::string>& keys,
              const replica::KeptByKey& kept, std::int64_t time, std::int64_t confirm_ms);

// Drops the marks a met ledger's replica can no longer carry: of keys it does not hold (an
// unusable item taken out, a tombstone forgotten), member marks of removed items, removals of live
// ones, marks of members the entry lacks.
void settle(Ledger& ledger);

// Joins `from` into `into`, two ledgers of edits alone (before a first merge, or parked), sealed
// alike: a member goes to the later mark (a tie to `into`), a removal later than every mark of its
// item in `into` removes it, an earlier one was undone by them.
void join(Ledger& into, const Ledger& from);

// The part of a met ledger that holds edits: the entries its journal marks, with their marks.
Ledger edits_of(const Ledger& met);

// A ledger of edits alone with its values sealed under `email` (made while signed out, plain);
// entries that do not read as items of their kind are left out.
Ledger sealed(const Ledger& plain, std::string_view email);

// The first merge of a device with its account: `own`, this device's ledger of edits alone (sealed
// for the account), becomes the met ledger of the account whose items `account` holds (absorbed
// just before). The local items the account does not hold live are written whole (counted in the
// meeting, which `meeting` returns), their members at their edit's stamp or at no time at all
// (nothing this device knows edited them): a value nobody edited never beats an edit another
// device made. For a key the account holds live, a marked member later than the account's keeps
// its value, a removal later than every member of the account's item removes it; earlier ones
// are done. An item added whole that the account lacks comes back, when later than its removal
// there. A local item the account removed comes back unless this device knows (`known`) an older
// stamp of it than the removal and has not edited it since. `now` stamps what is written; `time`
// and `confirm_ms` as for absorbed.
replica::Meeting meet(Ledger& own, replica::Replica account, const Snapshot& local,
                      std::int64_t now, std::int64_t time, std::int64_t confirm_ms,
                      const std::map<std::string, std::int64_t>& known = {});

// After an absorb in which this device's order of providers (routes) won over the account's
// `theirs` (the account's settings item): the ids of the account's order that this device's lacks
// are kept after the id they followed there, at the stamp the order won with, so that providers
// added on two devices at once keep the order each was given. True when it changed one.
bool keep_their_order(Ledger& ledger, const boost::json::value& theirs, const replica::Kept& kept);

// After an apply: providers (routes) of the configuration that the synced order does not list
// take their places after the listed ones, in the order they were created (the stamp of their
// id), then those that do not sync. Every device holding the same replica comes to the same
// order, so this is no edit: nothing is stamped or marked, and any move a user makes beats it.
// True when the configuration's order changed.
bool complete_orders(const replica::Replica& rep, model::Config& config);

// The configuration as a met replica gives it: its items applied, its orders completed. True when
// that changed it.
bool apply_met(replica::Replica& rep, model::Config& config, std::string_view email);

// At start, for a ledger of edits alone whose "config.json" was lost or left behind by a crash: the
// configuration takes the values of the marked members and the removals. True when it changed.
bool restore_edits(const Ledger& own, model::Config& config, std::string_view email);

// At start, for a met device whose "config.json" was changed outside the application (edited by
// hand, or by an earlier version): what the configuration holds beyond what the replica gives it
// is recorded as edits, stamped above every stamp this device holds of the item in `parked` and
// `known` too. True when anything was recorded.
bool record_outside_edits(Ledger& ledger, std::string_view email, const model::Config& config,
                          const Stamping& at, const std::map<std::string, Ledger>* parked,
                          const std::map<std::string, std::int64_t>* known);
// At start, for a ledger of edits alone (signed out, or before the first merge) whose
// "config.json" was changed outside the application since it was written as `was` outlines it:
// what changed is recorded as edits made at `at`, as record_edits records a commit (sealed under
// `email`, plain while signed out). True when anything was recorded.
bool record_outline_edits(Ledger& ledger, std::string_view email, const Outline& was,
                          const model::Config& config, const Stamping& at,
                          const std::map<std::string, Ledger>* parked = nullptr,
                          const std::map<std::string, std::int64_t>* known = nullptr);
// The synced items in which `config` differs from `expected`, in the user's words ("服务商「x」",
// "设置", …); empty when none.
std::vector<std::string> changed_items(const model::Config& config, const model::Config& expected);

// Entries of an earlier version, without stamps, get every member they read stamped at their
// `edited_at` (an item of a kind not known here, the members it holds). True when there was one
// of a known kind.
bool upgrade(replica::Replica& rep);

// A file of an earlier version taken over: its journal's marks on the replica it kept apart (met;
// marks the replica holds no value for are gone), or the items its journal kept the values of,
// else the configuration's `local` items (not met; sealed under `email`, plain while signed out).
void take_over(Ledger& ledger, const std::map<std::string, OldEntry>& old,
               const replica::Replica* kept_apart, bool met, std::string_view email,
               const Snapshot& local);

// The first reply of a run gave the account's time `service` at monotonic `mono` of boot `boot`:
// every provisional mark, in `ledger` and in every parked ledger, moves to the time it was really
// taken at when its run counted on this boot's clock, and otherwise to no later than now; never
// below its floor, and the marks of one item keep the order they were taken in. The entries'
// stamps are what moves. A stamp of the met ledger ahead of the service's time comes back to it.
void rebase(Ledger& ledger, bool met, std::map<std::string, Ledger>& parked, std::int64_t service,
            std::int64_t mono, const std::string& boot);

// Forgets tombstones older than the replica keeps them, with their removal marks; a met ledger
// prunes its replica alone.
void prune(Ledger& ledger, bool met, std::int64_t now);

// The rules that tie a ledger together: every mark is on an entry that holds it (a live entry
// holding a marked member, a tombstone for a removal), no member is stamped later than its entry,
// a provisional mark is no lower than its floor; a ledger of edits alone holds no entry without a
// mark. The first broken rule in words; none when all hold.
std::optional<std::string> check(const Ledger& ledger, bool met);

}  // namespace engine::account
