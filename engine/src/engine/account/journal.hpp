#pragma once

// Edits as durable facts: the steps the owner of the sync state (sync.hpp) takes them through.
// Every change of synced configuration outside a sync round is recorded when it is made, member
// by member, stamped on the account's clock: into the replica at once (value and stamp) once the
// device has met its account, and always into the journal, which lists what the account has not yet
// confirmed. The journal lives in "account.json", so a restart, a crash, a sign-out or an account
// switch keeps every edit the account lacks; the values of its members are in the replica once met,
// and in the configuration before.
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
  std::string boot;
};

// Records the synced difference between two configurations as edits made at `at.now`. `email`
// seals secrets. Members of an item changed together share one stamp, above every earlier stamp of
// the item's members on this device, parked ones (`parked`) too; an added item records all its
// members, a removed one its removal; an item too large to sync records nothing. A changed order
// of providers (routes) keeps the ids of the account's order that this device lacks. True when
// anything was recorded.
bool record_edits(Journal& journal, replica::Replica& rep, bool met, std::string_view email,
                  const model::Config& before, const model::Config& after, const Stamping& at,
                  const std::map<std::string, Parked>* parked = nullptr);

// The first reply of a run gave the account's time `service` at monotonic `mono` of boot `boot`:
// every provisional mark, in the journal and in every parked journal, moves to the time it was
// really taken at when its run counted on this boot's clock, and otherwise to no later than now;
// never below its floor. The replica's and the parked values' stamps move with them.
void rebase(Journal& journal, replica::Replica& rep, std::map<std::string, Parked>& parked,
            std::int64_t service, std::int64_t mono, const std::string& boot);

// A write carrying `items` goes out at `at` (the account's clock): the marks it carries are sent.
void mark_sent(Journal& journal, const std::vector<replica::WireItem>& items, std::int64_t at);

// After the account's items for `keys` were absorbed, `time` being the service's time of the reply:
// what of this device's entry won (`kept`) is unsent again, at its stamps, so that it goes up; a
// mark the account holds exactly is confirmed once `time` is `confirm_ms` past its sending, and a
// mark the account holds something else of (later, or the same value earlier) is done. Marks of
// keys the reply lacks were not taken: they are unsent again.
void absorbed(Journal& journal, const std::vector<std::string>& keys,
              const replica::KeptByKey& kept, const replica::Replica& rep, std::int64_t time,
              std::int64_t confirm_ms);

// Drops what the replica can no longer carry: edits of keys it does not hold (an unusable item
// taken out, a tombstone forgotten), member edits of removed items, removals of live ones.
void settle(Journal& journal, const replica::Replica& rep);

// The journal this device brings to its first round with an account: its own (values in the
// configuration) and the one parked for the account (values parked with it), the later mark of a
// member deciding whose; a removal later than every member mark of its item removes it.
struct Offered {
  Journal journal;
  // By key, the members whose value comes from the parked record.
  std::map<std::string, std::set<std::string>> from_parked;
};
Offered offer(const Journal& own, const Parked* parked);

// The first merge with an account, after the account's items were absorbed and Replica::meet
// wrote the local items of `written` (keys the account did not hold live; `tombstones` the stamps
// of those it held as removed). A written item's members take their journal stamps, or no time at
// all (nothing this device knows edited them): a local value nobody edited never beats an edit
// another device made. It is journaled whole, to go up. For a key the account holds live, an
// offered member later than the account's keeps its value, an offered removal later than the
// account's item removes it; earlier ones are done. An item the parked journal added whole that
// the account lacks comes back. `time` and `confirm_ms` as for absorbed.
void meet(Journal& journal, replica::Replica& rep, const Snapshot& local,
          const std::set<std::string>& written,
          const std::map<std::string, std::int64_t>& tombstones, const Offered& offered,
          const Parked* parked, std::string_view email, std::int64_t time, std::int64_t confirm_ms);

// After an absorb in which this device's order of providers (routes) won over the account's
// `theirs` (the account's settings item): the ids of the account's order that this device's lacks
// are kept after the id they followed there, at the stamp the order won with, so that providers
// added on two devices at once keep the order each was given. True when it changed one.
bool keep_their_order(Journal& journal, replica::Replica& rep, const boost::json::value& theirs,
                      const replica::Kept& kept);

// After an apply: providers (routes) of the configuration that the synced order does not list
// take their places after the listed ones, in the order they were created (the stamp of their
// id), then those that do not sync. Every device holding the same replica comes to the same
// order, so this is no edit: nothing is stamped or journaled, and any move a user makes beats it.
// True when the configuration's order changed.
bool complete_orders(const replica::Replica& rep, model::Config& config);

// Sets the account's journal aside for a sign-out or another account's sign-in: its edits with the
// values they were made with (from the replica once met, else from the configuration's items
// sealed for `email`), joined with what was set aside for the account before (the later stamp of
// a member wins).
void park(Parked& into, const Journal& journal, const replica::Replica& rep, bool met,
          const model::Config& config, std::string_view email);

// The rules that tie the journal to the replica of a device that has met its account: every
// journaled member is in the replica at a stamp at least the journal's, every journaled removal is
// a tombstone at least as late, no member is stamped later than its entry. The first broken rule in
// words; none when all hold.
std::optional<std::string> check(const Journal& journal, const replica::Replica& rep);
// The rules of every journal: what it knows of a mark belongs to a mark it has, and a provisional
// mark is no lower than its floor.
std::optional<std::string> check_marks(const Journal& journal);
// The rules of a parked record: every parked member has a live parked value at least as late, a
// parked removal has none, and no value is parked without an edit.
std::optional<std::string> check_parked(const Parked& parked);

// At start, for a device that has met its account: a journaled edit whose value the replica lacks
// (its file was not written after the journal's) is taken from the configuration when that holds
// another value than the replica, and forgotten otherwise (it never reached the disk). No
// configuration (none read, or one a crash left older than the journal): every such edit is
// forgotten, a removal is kept.
void restore(Journal& journal, replica::Replica& rep, const model::Config* config,
             std::string_view email);

// At start, for a device that has not met its account: the configuration takes the values its
// journal kept for its edits, which a "config.json" lost, or left behind by a crash, lacks. True when
// the configuration changed.
bool restore_unmet(const Journal& journal, model::Config& config);

// At start, for a device that has met its account and whose "config.json" was changed outside the
// application (edited by hand, or by an earlier version): what the configuration holds beyond what
// the replica gives it is recorded as edits. True when anything was recorded.
bool record_outside_edits(Journal& journal, replica::Replica& rep, std::string_view email,
                          const model::Config& config, const Stamping& at);

// Entries of an earlier version, without stamps, get every member they read stamped at their
// `edited_at`. True when there was one.
bool upgrade(replica::Replica& rep);

// Forgets removals as old as the tombstones the replica forgets.
void prune(Journal& journal, std::int64_t now);

}  // namespace engine::account
