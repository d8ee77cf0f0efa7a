#pragma once

// The device's account records: the sign-in and sync state and the journal of unsent edits
// ("account.json"), the account's clock, and the synced "settings" item.

#include "common/result.hpp"
#include "engine/shares/seen.hpp"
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

// The whole of "account.json". The default is the signed-out state.
struct AccountState {
  std::string email;
  std::string token;  // session token; empty when signed out
  bool met = false;   // the first sync with the account has happened
  std::string version;
  std::int64_t skew_ms = 0;    // service clock minus local clock
  std::int64_t synced_at = 0;  // Unix seconds, local clock; 0: never
  std::optional<replica::Meeting> meeting;
  // What this device saw of each access code, by code id; kept through a sign-out for the next
  // sign-in.
  std::map<std::string, shares::Seen> seen_shares;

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

  friend bool operator==(const Provisional&, const Provisional&) = default;
};

// The edits of one item that the account has not yet confirmed: the stamp of each member's last
// edit, or of the item's removal. A mark is named by its member, "" standing for the removal.
struct JournalEntry {
  std::map<std::string, std::int64_t> members{};
  std::optional<std::int64_t> removed{};
  // Marks a write carried, with the account's time it went out: they wait for a read to show the
  // account holding them (or something later) long enough after it, so that no write of another
  // device that read before it can still undo them.
  std::map<std::string, std::int64_t> sent{};
  // Marks taken before their run heard the service's time.
  std::map<std::string, Provisional> provisional{};
  // Before the device has met its account: the item as the edits left it, plain, so that what the
  // journal says was edited keeps its value whatever becomes of "config.json" (once met, the
  // replica holds it).
  std::optional<boost::json::value> value{};

  bool empty() const { return members.empty() && !removed; }
  // The latest stamp; replica::kNever when none.
  std::int64_t last() const;
  // Some mark no write has carried yet.
  bool unsent() const;
  // The stamp of a mark; none when there is no such mark.
  std::optional<std::int64_t> mark(const std::string& name) const;
  // Forgets what it knows of marks it no longer has.
  void tidy();

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};
// By item key.
using Journal = std::map<std::string, JournalEntry>;

// What one account that is not signed in still has coming from this device: the edits it has
// not acknowledged, with the replica's entries of their items as they were then (the values the
// edits were made with, sealed for that account), and what this device saw of its access codes.
struct Parked {
  Journal edits;
  std::map<std::string, replica::Entry> values;  // by item key
  std::map<std::string, shares::Seen> seen_shares;

  bool empty() const { return edits.empty() && seen_shares.empty(); }

  friend bool operator==(const Parked&, const Parked&) = default;
};

boost::json::value write_json(const Parked& p);
common::Status read_json(const codec::In& in, Parked& p);

// The name parked records are filed under: a digest of the account's e-mail, so that a signed-out
// device's files do not name the accounts it was signed in to.
std::string parked_key(std::string_view email);

// "account.json" as a whole: the account state with, while edits wait for the account, the
// journal as the extra member "edits", what other accounts have coming as "parked" by parked_key,
// and "config_digest" (a reader that knows only the account state ignores them).
struct AccountFile {
  AccountState account;
  Journal edits;
  std::map<std::string, Parked> parked;
  // The synced digest of the configuration when the file was written, which "config.json" carries
  // too once written in the same save: when they differ, one of the two is left from a save a
  // crash cut short, and the configuration cannot vouch for the journal's values.
  std::optional<std::string> config_digest;

  std::string to_pretty() const;
  static common::Result<AccountFile> from_json(std::string_view text);

  friend bool operator==(const AccountFile&, const AccountFile&) = default;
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

// Whether a journal has marks no write has carried yet.
bool has_unsent(const Journal& journal);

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
