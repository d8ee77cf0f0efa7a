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

// The configuration as the account carries it: without the providers and routes whose items are
// too large to sync (secrets sealed under `email`), which only this device has. What an access
// code's holders get is built from it, so that every device of the account builds the same.
model::Config synced_only(const model::Config& config, std::string_view email);

// The digest of a configuration's synced content, which "config.json" carries as the extra member
// "synced_digest" (a reader of the configuration ignores it): a file whose content does not give
// the digest it carries was changed outside the application.
std::string synced_digest(const model::Config& config);
// What a configuration holds, member by member: by item key, by member name, a digest of the
// member's plain value; an item too large to sync by its key alone. What "config.json" held when
// it was last written, for a device that has not met its account (a met device has the account's
// items to compare the file with), to tell what was changed in it outside the application.
using Outline = std::map<std::string, std::map<std::string, std::string>>;
Outline outline(const model::Config& config);
// The text of "config.json": the configuration with its digest.
std::string config_text(const model::Config& config);
// The digest a "config.json" text carries; none without one, or when the text does not parse.
std::optional<std::string> digest_member(std::string_view text);

// The keys of the settings and the policies items.
const std::string& settings_key();
const std::string& policies_key();

// The item of one provider (secrets sealed under `email`; an empty `email` leaves them plain, for
// comparing two versions of a provider), route, settings or policies, in canonical form. The
// settings item lists the configuration's ids as its orders.
boost::json::value provider_item(const model::Provider& p, std::string_view email);
boost::json::value route_item(const model::Route& r);
boost::json::value settings_item(const model::Config& config, std::string_view email);
boost::json::value policies_item(const model::Policies& policies, std::string_view email);
// A plain item (secrets unsealed) with its secrets sealed under `email`; none when it does not read
// as an item of its kind.
std::optional<boost::json::value> sealed_item(const boost::json::value& plain,
                                              std::string_view email);
// Whether an item's compact text is too long to sync.
bool oversize(const boost::json::value& item);

// The members that this version reads in an item of a kind ("provider", "route", "settings",
// "policies"); empty for a kind it does not know.
const std::vector<std::string>& understood_members(std::string_view kind);

// How far ahead of the account's clock a stamp of the service may be and still count as one.
inline constexpr std::int64_t kFarAheadMs = 24LL * 3600 * 1000;
using replica::kEarliestEdit;

// An item of the account as this device keeps it: members this version does not read are dropped
// with their stamps (the account keeps them; this device has no use for them), and every member
// has a stamp, no later than the item's: one it did not bring is the item's `edited_at`, and an
// item without stamps has every member it reads, absent or not, at its `edited_at`. Items of a
// kind this version does not know stay as they are. Given the account's clock `now`, a member
// stamped more than kFarAheadMs ahead of it counts as edited at kEarliestEdit (a broken service's
// stamp, or a clock's far future, would outlast every later edit), while the item keeps its time,
// so that this device's next copy is stamped above it and a service that keeps the later item
// takes it.
// True when the item itself was stamped that far ahead.
bool understand(replica::WireItem& item, std::optional<std::int64_t> now = std::nullopt);

// This device's order of ids with the ids of the account's order that it does not have (a
// provider too large to sync on another device, one not yet arrived) kept right after the id they
// followed there; ids the replica holds as deleted are left out. `prefix` is "provider:" or
// "route:".
std::vector<std::string> merged_order(const std::vector<std::string>& local,
                                      const std::vector<std::string>& account,
                                      const replica::Replica& rep, std::string_view prefix);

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
  std::uint64_t skipped = 0;  // members of usable items that could not be taken in
  friend bool operator==(const Applied&, const Applied&) = default;
};

// Writes the replica's items into the configuration. `snap` is the configuration's snapshot taken
// just before, so items the configuration already holds change nothing. An item of the right kind
// and key that does not read or pass the checks as a whole is taken in member by member: a member
// that cannot be used keeps this device's value and is counted in `skipped`, and the replica keeps
// the account's item as it is. Items that cannot be used at all (of another kind or no kind, a key
// not made from their id, a secret that does not open) leave the replica.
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
