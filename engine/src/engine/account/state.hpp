#pragma once

// The device's account records: the sign-in and sync state ("account.json") and the synced
// "settings" item.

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

}  // namespace engine::account
