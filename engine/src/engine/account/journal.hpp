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
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine::account {

// Records the synced difference between two configurations as edits made at `now` on the
// account's clock. `email` seals secrets. Members of an item changed together share one stamp,
// above every earlier stamp of the item on this device; an added item records all its members, a
// removed one its removal; an item too large to sync records nothing. A changed order of providers
// (routes) keeps the ids of the account's order that this device lacks. True when anything was
// recorded.
bool record_edits(Journal& journal, replica::Replica& rep, bool met, std::string_view email,
                  const model::Config& before, const model::Config& after, std::int64_t now);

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
void meet(Journal& journal, replica::Replica& rep, const Snapshot& local,
          const std::set<std::string>& written, std::int64_t now);

// After an absorb in which this device's order of providers (routes) won over the account's
// `theirs` (the account's settings item): the ids of the account's order that this device's lacks
// are kept after the id they followed there, as an edit at `now`, so that providers added on two
// devices at once keep the order each was given. True when it recorded one.
bool keep_their_order(Journal& journal, replica::Replica& rep, const boost::json::value& theirs,
                      const replica::Kept& kept, std::int64_t now);

// After an apply: when the configuration holds providers (routes) the replica holds live that
// the synced order does not list, the completed order, with the missing ones after the listed in
// the order they were created, is recorded as an edit at `now` and put into effect, so every
// device ends with one order. True when it recorded one.
bool complete_orders(Journal& journal, replica::Replica& rep, model::Config& config,
                     std::int64_t now);

// At start, for a device that has met its account: a journaled edit whose value the replica lacks
// (its file was not written after the journal's) is taken from the configuration when that holds
// another value than the replica, and forgotten otherwise (it never reached the disk).
void restore(Journal& journal, replica::Replica& rep, const model::Config& config,
             std::string_view email);

// Entries of an earlier version, without stamps, get every member they read stamped at their
// `edited_at`. True when there was one.
bool upgrade(replica::Replica& rep);

// Forgets removals as old as the tombstones the replica forgets.
void prune(Journal& journal, std::int64_t now);

}  // namespace engine::account
