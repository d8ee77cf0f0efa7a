#pragma once

// The device's account records: the sign-in and sync state, this device's edits the account has
// not confirmed with the items they are in, and what accounts not signed in have coming, all in
// "account.json"; the account's clock; and the synced "settings" item.

#include "common/result.hpp"
#include "model/synced_settings.hpp"
#include "replica/replica.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace codec {
class In;
}  // namespace codec

namespace engine::account {

// The account state of "account.json". The default is the signed-out state.
struct AccountState {
  std::string email;
  std::string token;  // session token; empty when signed out
  bool met = false;   // the first sync with the account has happened
  std::string version;
  std::int64_t skew_ms = 0;    // service clock minus local clock
  std::int64_t synced_at = 0;  // Unix seconds, local clock; 0: never
  std::optional<replica::Meeting> meeting;

  std::string to_pretty() const;
  static common::Result<AccountState> from_json(std::string_view text);

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// Where a stamp taken before its run heard the service's time may be moved once it does: that
// run's monotonic clock then, which tells how long ago it was taken while the machine has not
// restarted since, and the lowest it may go (just above the item's earlier stamps on this device).
struct Provisional {
  std::int64_t floor = 0;
  std::int64_t mono = 0;
  std::string boot;  // the boot `mono` counts from; empty when unknown
  // This device's clock when taken, where the stamp had to go above it (an item's stamps only
  // grow, and an earlier one came from a clock that was ahead): after a restart it is the better
  // guess of when.
  std::optional<std::int64_t> wall;

  friend bool operator==(const Provisional&, const Provisional&) = default;
};

// One edit of this device's that the account has not confirmed: of one member of an item, or of
// its removal. Its value and its stamp are the item's entry's, and nowhere else.
struct Mark {
  // When a write carried it (the account's clock): it waits for a read to show the account holding
  // it, or something later, long enough after that no write of another device that read before it
  // can still undo it.
  std::optional<std::int64_t> sent{};
  // Taken before its run heard the service's time.
  std::optional<Provisional> provisional{};

  friend bool operator==(const Mark&, const Mark&) = default;
};

// This device's marks on one item: by member, and on its removal (never both).
struct Marks {
  std::map<std::string, Mark> members{};
  std::optional<Mark> removal{};

  bool empty() const { return members.empty() && !removal; }
  // Some mark no write has carried yet.
  bool unsent() const;
  // A member's mark, or the removal's for "".
  Mark* find(const std::string& name);
  const Mark* find(const std::string& name) const;

  friend bool operator==(const Marks&, const Marks&) = default;
};
// By item key.
using Journal = std::map<std::string, Marks>;

// Items with this device's unconfirmed edits marked on them: the entries hold the values and the
// stamps, the journal which of them are this device's edits the account has not confirmed.
struct Ledger {
  replica::Replica replica;
  Journal journal;

  bool empty() const { return replica.entries.empty() && journal.empty(); }

  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// Whether a journal has marks no write has carried yet.
bool has_unsent(const Journal& journal);

// A provisional mark's floor above the stamp it is on would move the edit up when it is re-based,
// past what the entry holds, and whatever wrote the file (a hand, an earlier version) may have put
// it there: the floor is held at the stamp.
void hold_floors(Ledger& ledger);

// The name records of an account not signed in are filed under: a digest of the account's e-mail,
// so that a signed-out device's files do not name the accounts it was signed in to.
std::string parked_key(std::string_view email);

// A journal entry as an earlier version kept it: the stamps in the journal, and the values of a
// device that had not met its account in it too. Read only, to take such a file over.
struct OldEntry {
  std::map<std::string, std::int64_t> members;
  std::optional<std::int64_t> removed;
  std::map<std::string, std::int64_t> sent;
  std::map<std::string, Provisional> provisional;
  std::optional<boost::json::value> value;

  friend bool operator==(const OldEntry&, const OldEntry&) = default;
};

// The whole of "account.json": the account state with, as members a reader of the account state
// alone passes over, the ledger of the signed-in account ("replica" and the marks in "edits"), what
// other accounts have coming ("parked", by parked_key), and "config_digest". The replica's
// entries take the form of "replica.json", and the marks the form an earlier version kept its
// journal in (with the stamps, which the entries hold), so that it still reads the file.
struct AccountFile {
  AccountState account;
  Ledger ledger;
  std::map<std::string, Ledger> parked;
  // The synced digest of the configuration when the file was written, which "config.json" carries
  // too once written in the same save: when they differ, "config.json" is older, left by a save a
  // crash cut short.
  std::optional<std::string> config_digest;
  // By item key, the latest stamp this device knew of the item when it left the account it held it
  // from ("known").
  std::map<std::string, std::int64_t> known;
  // Before the first merge, and signed out: what "config.json" held, member by member, when
  // written with this file ("config_outline"); a met device has the replica to compare it with.
  std::optional<std::map<std::string, std::map<std::string, std::string>>> config_outline;
  // Written by the last save of a run that quit with both files on the disk ("closed"): a
  // "config.json" that differs from the digest above was then not left behind by a crash, but put
  // there since (a copy put back, an edit by hand).
  bool closed = false;
  // The digest "config.json" carried when this file was written, if its content was no longer
  // what the digest stands for (typed over by hand, not written by this application since):
  // a save can give both files that very digest again before "config.json" is written, and a
  // crash then would leave the typed-over file looking like the one written with this file
  // ("stale_config_digest").
  std::optional<std::string> stale_config_digest;
  // A file of an earlier version, which kept the replica in "replica.json" and the stamps (and,
  // before the first merge, the values) in the journal: its journal as written. Start takes it
  // over.
  std::optional<std::map<std::string, OldEntry>> old_edits;

  std::string to_pretty() const;
  static common::Result<AccountFile> from_json(std::string_view text);

  friend bool operator==(const AccountFile&, const AccountFile&) = default;
};

// "replica.json" of an earlier version: the replica, and the account it belongs to, which it
// carried as an entry "account". Read only, to take it over.
struct ReplicaFile {
  replica::Replica replica;
  std::optional<std::string> account;  // parked_key of its account
  std::optional<std::string> config_digest;

  static common::Result<ReplicaFile> from_json(std::string_view text);
};

// The account's clock: the service's time in a reply of this run, as the reply arrived, moved on by
// the monotonic clock (which counts through sleep) — never by the wall clock, which the user or a
// time service may step at any moment. Taken when the reply arrives, so never ahead of the
// service; it only moves forward. Before the first reply, the wall clock plus the skew. All in
// milliseconds.
struct AccountClock {
  bool anchored = false;
  std::int64_t service_ms = 0;
  std::int64_t mono_ms = 0;

  void anchor(std::int64_t service, std::int64_t mono);
  std::int64_t now(std::int64_t wall, std::int64_t mono, std::int64_t skew_ms) const;
};

// The content of the synced item named "settings": the synced settings flattened into the item,
// followed by the display order of providers and routes.
struct SettingsItem {
  model::SyncedSettings settings;
  std::vector<std::string> provider_order;
  std::vector<std::string> route_order;

  boost::json::value serialize() const;
  // Only from an object; keys it does not hold are dropped.
  static common::Result<SettingsItem> from_value(const boost::json::value& v);

  friend bool operator==(const SettingsItem&, const SettingsItem&) = default;
};

// The record's JSON form, for codec::to_value and codec::from_value in every file that reads or
// writes the item (not only the one that defines them).
boost::json::value write_json(const SettingsItem& item);
common::Status read_json(const codec::In& in, SettingsItem& item);

}  // namespace engine::account
