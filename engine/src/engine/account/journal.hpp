#pragma once

// Edits as durable facts. Every change of synced configuration outside a sync round is recorded
// when it is made, member by member, stamped on the account's clock: into the replica at once
// (value and stamp) once the device has met its account, and always into the journal, which lists
// what the account has not yet acknowledged. The journal lives in "account.json", so a restart, a
// crash, a sign-out or an account switch keeps every unsent edit; the values of its members are in
// the replica once met, and in the configuration before.
//
// Pure functions of their arguments; the engine calls them under its state lock.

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

// A stamp taken before this run heard the service's time, on a clock that may be off by however
// far the device's clock moved while the application was closed: re-based at the first reply.
struct Provisional {
  std::string key;
  std::string member;  // empty for a removal
  std::int64_t stamp = 0;
  // The lowest it may be re-based to: just above the key's stamps before it, so that it still
  // follows every earlier edit of the item on this device.
  std::int64_t floor = replica::kNever;
  std::int64_t mono = 0;  // when it was taken, on the monotonic clock (ms)

  friend bool operator==(const Provisional&, const Provisional&) = default;
};

// Records the synced difference between two configurations as edits made at `now` on the
// account's clock. `email` seals secrets. Members of an item changed together share one stamp,
// above every earlier stamp of the item on this device; an added item records all its members, a
// removed one its removal; an item too large to sync records nothing. A changed order of providers
// (routes) keeps the ids of the account's order that this device lacks. Every stamp taken is
// appended to `provisional` when given (its `mono` left 0). True when anything was recorded.
bool record_edits(Journal& journal, replica::Replica& rep, bool met, std::string_view email,
                  const model::Config& before, const model::Config& after, std::int64_t now,
                  std::vector<Provisional>* provisional = nullptr);

// The first reply of a run gave the account's time `service` at monotonic `mono`: every
// provisional stamp still standing in the journal, the replica or a parked journal moves to the
// time it was really taken at (never below its floor). Empties `provisional`.
void rebase(std::vector<Provisional>& provisional, Journal& journal, replica::Replica& rep,
            std::map<std::string, Parked>& parked, std::int64_t service, std::int64_t mono);

// Takes out of the journal what a successful round's request carried: a member sent with a stamp
// at least the journal's, a removal sent as a tombstone at least as late.
void acknowledge(Journal& journal, const std::vector<replica::WireItem>& sent);

// After the account's items for `keys` were absorbed: what of this device's entry won (`kept`)
// stays in the journal at its stamps, so that it goes up; every other edit of those keys was
// superseded by a later one or is held by the account already.
void absorbed(Journal& journal, const std::vector<std::string>& keys,
              const replica::KeptByKey& kept, const replica::Replica& rep);

// Drops what the replica can no longer carry: edits of keys it does not hold (an unusable item
// taken out, a tombstone forgotten), member edits of removed items, removals of live ones.
void settle(Journal& journal, const replica::Replica& rep);

// The first merge with an account, after Replica::meet wrote the local items of `written` (keys
// the account did not hold live): those keep their journal stamps, the rest of their members are
// stamped with the merge, and all of them are journaled to go up. For a key the account holds
// live, a journaled member later than the account's keeps this device's value from `local`, a
// journaled removal later than the account's item keeps it removed; older ones leave the journal.
// `parked` (the edits this device made for the account while signed in to it before, with their
// values) joins in the same way, its values taken from it: the later of its stamp and the
// journal's decides a member; an item it made whole that the account lacks comes back.
void meet(Journal& journal, replica::Replica& rep, const Snapshot& local,
          const std::set<std::string>& written, const Parked* parked = nullptr);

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

// The rules that tie the journal to the replica of a device that has met its account, which the
// round relies on when it clears the journal: every journaled member is in the replica at a stamp
// at least the journal's, every journaled removal is a tombstone at least as late, and no
// journaled entry is earlier than a member of it. The first broken rule in words; none when all
// hold.
std::optional<std::string> check(const Journal& journal, const replica::Replica& rep);

// At start, for a device that has met its account: a journaled edit whose value the replica lacks
// (its file was not written after the journal's) is taken from the configuration when that holds
// another value than the replica, and forgotten otherwise (it never reached the disk).
void restore(Journal& journal, replica::Replica& rep, const model::Config& config,
             std::string_view email);

// At start, for a device that has met its account and whose "config.json" was changed outside the
// application (edited by hand, or by an earlier version): what the configuration holds beyond what
// the replica gives it is recorded as edits made at `now`. True when anything was recorded.
bool record_outside_edits(Journal& journal, replica::Replica& rep, std::string_view email,
                          const model::Config& config, std::int64_t now,
                          std::vector<Provisional>* provisional = nullptr);

// Entries of an earlier version, without stamps, get every member they read stamped at their
// `edited_at`. True when there was one.
bool upgrade(replica::Replica& rep);

// Forgets removals as old as the tombstones the replica forgets.
void prune(Journal& journal, std::int64_t now);

}  // namespace engine::account
