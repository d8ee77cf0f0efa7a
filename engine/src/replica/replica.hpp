#pragma once

// The device's copy of the account's synced items ("replica.json"), one item as it travels on the
// sync wire, and the summary of a device's first sync with its account. Plain values.
//
// The replica never looks inside item values: it stores them, compares them as JSON values (1 and
// 1.0 differ, member order does not matter) and counts them. Times are Unix milliseconds on the
// account's clock (the device clock plus the account's skew).

#include "common/result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace replica {

struct Entry {
  std::int64_t edited_at = 0;  // Unix milliseconds on the service clock
  bool deleted = false;        // a tombstone, kept so the removal reaches other devices
  std::optional<boost::json::value> data;  // never null: a null reads as absent

  // Field index of a key ("edited_at" 0, "deleted" 1, "data" 2), compared byte for byte; 3 for
  // any other key, which readers ignore.
  static std::size_t field_index(std::string_view key);

  // Not deleted and holding data.
  bool live() const { return !deleted && data.has_value(); }

  friend bool operator==(const Entry&, const Entry&) = default;
};

// An entry with its key, flattened to one level on the wire.
struct WireItem {
  std::string key;
  std::int64_t edited_at = 0;
  bool deleted = false;
  std::optional<boost::json::value> data;

  boost::json::value to_value() const;
  // Only from an object; "key" and "edited_at" are required.
  static common::Result<WireItem> from_value(const boost::json::value& v);

  friend bool operator==(const WireItem&, const WireItem&) = default;
};

// The items of a sync reply that read as wire items, in order; the others are dropped.
std::vector<WireItem> entries_from_values(const boost::json::array& values);

// What a device's first sync with its account did. Every field is required in the file.
struct Meeting {
  std::int64_t at = 0;  // Unix seconds, local clock
  std::uint64_t account_had = 0;
  std::uint64_t device_had = 0;
  std::uint64_t same = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t restored = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;

  // The one sentence the account view shows about the merge.
  std::string describe() const;

  friend bool operator==(const Meeting&, const Meeting&) = default;
};

// Local items of a round: item key → canonical value.
using Items = std::map<std::string, boost::json::value>;

struct Replica {
  std::map<std::string, Entry> entries;  // item key → entry, ascending byte order

  // The bytes of "replica.json".
  std::string to_pretty() const;
  // One JSON object of entries; a key given twice keeps the later entry.
  static common::Result<Replica> from_json(std::string_view text);

  // Stamps local edits: an item that is new or differs from its live entry gets a fresh stamp,
  // and every entry that is not yet a tombstone, whose key is neither a local item nor oversize,
  // becomes one. True when anything changed.
  bool reconcile(const Items& local, const std::set<std::string>& oversize, std::int64_t now);
  // Takes received items in, the later stamp winning; an older item equal to the entry moves the
  // entry's stamp back to it. True when anything changed.
  bool absorb(std::vector<WireItem> items);
  // Forgets tombstones older than 170 days. True when one was removed.
  bool prune(std::int64_t now);
  // The first merge of this device with the account whose items were absorbed just before: the
  // account's live items win, local items under other keys are added (reviving tombstones). The
  // flag is true when a local item was written; the meeting's `at` is left 0.
  std::pair<bool, Meeting> meet(const Items& local, std::int64_t now);

  friend bool operator==(const Replica&, const Replica&) = default;
};

// An item value in the form every device files it under: floating-point numbers that are whole
// and below 9e15 in magnitude become integers, so 2.0 written by one JSON library and 2 by another
// compare equal. Member order is kept.
boost::json::value canonical(boost::json::value v);

}  // namespace replica

namespace codec {
class In;
}

namespace replica {
// Codecs of the records above, for the records that hold them.
boost::json::value write_json(const Entry& e);
common::Status read_json(const codec::In& in, Entry& e);
boost::json::value write_json(const Meeting& m);
common::Status read_json(const codec::In& in, Meeting& m);
}  // namespace replica
