#pragma once

// The synced items of a configuration: one per provider, one per route, one for the synced
// settings with the order of providers and routes, one for the policies; and the way back from
// the replica's items into the configuration. Secrets travel sealed for the account (secrets.hpp).
//
// Item keys are digests of "provider:<id>", "route:<id>", "settings" and "policies", so the
// service never sees the ids. Pure functions of their inputs; the round calls them under the
// engine lock.

#include "model/config.hpp"
#include "replica/replica.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine::account {

// An item whose compact text is longer than this stays on the device.
inline constexpr std::size_t kMaxItemBytes = 49152;

// The local entity behind a provider or route item.
struct ItemRef {
  enum class Kind : std::uint8_t { provider, route };
  Kind kind = Kind::provider;
  std::string id;

  static ItemRef provider(std::string id) { return {Kind::provider, std::move(id)}; }
  static ItemRef route(std::string id) { return {Kind::route, std::move(id)}; }

  friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

// The local side of a round.
struct Snapshot {
  replica::Items items;                 // key → canonical value, each at most kMaxItemBytes
  std::set<std::string> oversize;       // keys of items too large to sync
  std::map<std::string, ItemRef> refs;  // every provider and route item, oversize ones too

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The 32 hexadecimal characters of the first 16 bytes of the SHA-256 digest of `text`.
std::string item_key(std::string_view text);

// The configuration's items, secrets sealed under `email`.
Snapshot snapshot(const model::Config& config, std::string_view email);

// The same, with the settings item taken relative to the account's settings item in `rep`: only
// what this device changed differs from it. A setting counts as changed when the configuration
// does not hold what applying the account's item would give; an order counts as changed when the
// configuration's providers (routes) are not in the account's order, ids this device does not
// have playing no part.
Snapshot snapshot(const model::Config& config, std::string_view email,
                  const replica::Replica& rep);

// The key of the settings item.
const std::string& settings_key();

// A member of the settings item this device changed, and the values it held before on this
// device (the account's value it replaced, then this device's own earlier edits); kept until the
// account's item shows the change was taken in, or overridden by a later edit elsewhere.
struct SettingsEdit {
  std::vector<boost::json::value> before;
  boost::json::value mine;
  friend bool operator==(const SettingsEdit&, const SettingsEdit&) = default;
};
using SettingsEdits = std::map<std::string, SettingsEdit>;  // by member name

// Notes the members in which the settings item `after` (just stamped by this device) differs from
// `before` (the replica's item until then; none when there was none).
void note_settings_edits(SettingsEdits& edits, const boost::json::value* before,
                         const boost::json::value& after);

// After another device's settings item `theirs` replaced this device's: the item with every edit
// of this device put back that `theirs` was made without (the member still holds a value the
// edit replaced); none when nothing is put back. Edits the item took in, or overrode with a value
// of its own, are forgotten.
std::optional<boost::json::value> settings_merge(SettingsEdits& edits,
                                                 const boost::json::value& theirs);

// An object gets the member "type" set to `kind` (in its place when present, else last); any
// other value is returned as it is.
boost::json::value with_type(boost::json::value v, std::string_view kind);

// Files one item: its reference (when given) replaces any earlier one; the canonical value
// replaces an earlier item under the key, or, when its compact text is over kMaxItemBytes, the
// key is marked oversize instead.
void add_item(Snapshot& snap, const std::string& key, boost::json::value value,
              std::optional<ItemRef> ref);

struct Applied {
  std::uint64_t changes = 0;  // providers and routes removed, replaced or added; settings; policies
  std::uint64_t removed = 0;  // unusable items taken out of the replica
  friend bool operator==(const Applied&, const Applied&) = default;
};

// Writes the replica's items into the configuration. `snap` is the configuration's snapshot taken
// just before, so items the configuration already holds change nothing. Items that cannot be used
// (unreadable, a secret that does not open, a key that does not match its id or kind) leave the
// replica.
Applied apply_replica(replica::Replica& rep, model::Config& config, const Snapshot& snap,
                      std::string_view email);

// The policies of an item with every sealed text opened; none when it does not read or a sealed
// text does not open.
std::optional<model::Policies> open_policies(const boost::json::value& v, std::string_view email);

// Sorts stably by the position of each id's first occurrence in `order`; ids not listed go after
// every listed one.
void apply_order(std::vector<model::Provider>& providers, const std::vector<std::string>& order);
void apply_order(std::vector<model::Route>& routes, const std::vector<std::string>& order);

}  // namespace engine::account
