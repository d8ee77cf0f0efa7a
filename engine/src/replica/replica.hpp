#pragma once

// The device's copy of the account's synced items ("replica.json"), one item as it travels on the
// sync wire, and the summary of a device's first sync with its account. Plain values.
//
// Item values are compared as JSON values (1 and 1.0 differ, member order does not matter). Two
// live items of one key are merged member by member: every member carries the time it was last
// edited, so an edit of one member on one device and of another on a second device both hold.
// Times are Unix milliseconds on the account's clock.

#include "common/result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace replica {

// When each member of an item was last edited, by member name.
using Stamps = std::map<std::string, std::int64_t>;
// A member stamped later than its item would outlast every later edit of the item: such a stamp
// is read as the item's own time.
void hold_stamps(Stamps& stamps, std::int64_t edited_at);

// Tombstones are kept this long so that a device offline for months still learns of a deletion.
inline constexpr std::int64_t kTombstoneLifeMs = 170LL * 24 * 3600 * 1000;

// The stamp of a member that was never edited: any edit is later.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

// The time a member stamped too far ahead is taken to have: any edit beats it, while it still
// beats what no edit made (a value that met the account before any edit carries 0). Two such
// members no longer tell which was the later: the later item's is.
inline constexpr std::int64_t kEarliestEdit = 1;

struct Entry {
  std::int64_t edited_at = 0;              // Unix milliseconds on the service clock
  bool deleted = false;                    // a tombstone, kept so the removal reaches other devices
  std::optional<boost::json::value> data;  // never null: a null reads as absent
  // A member named here but missing from `data` was edited to absent. Empty: every member was
  // last edited at `edited_at` (an entry from before members had stamps).
  Stamps stamps{};

  // Field index of a key ("edited_at" 0, "deleted" 1, "data" 2), compared byte for byte; 3 for
  // any other key, which the entry's own reader ignores ("stamps" is read apart from them).
  static std::size_t field_index(std::string_view key);

  // Not deleted and holding data.
  bool live() const { return !deleted && data.has_value(); }
  // When a member was last edited: its stamp; `edited_at` for one in `data` without a stamp, or
  // for every member when there are no stamps; kNever for one missing from both.
  std::int64_t stamp(const std::string& member) const;
  // Gives every member of `data` its stamp explicitly, so that `edited_at` can move on alone.
  void fill_stamps();

  friend bool operator==(const Entry&, const Entry&) = default;
};

// An entry with its key, flattened to one level on the wire. The member stamps travel inside the
// data, as its member "stamps": a reader that does not know them ignores the member, as it ignores
// every member it does not know.
struct WireItem {
  std::string key;
  std::int64_t edited_at = 0;
  bool deleted = false;
  std::optional<boost::json::value> data;  // without "stamps"
  Stamps stamps{};

  boost::json::value to_value() const;
  // Only from an object; "key" and "edited_at" are required. A "stamps" member of the data is
  // taken out of it; one that is not an object of integers gives no stamps. Data holding a number
  // beyond a double's range (read as infinity) is refused.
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

// What of this device's entry won over a different item of the account in an absorb, and so has
// still to reach the account: members whose value won, or the removal.
struct Kept {
  std::vector<std::string> members{};
  bool removal = false;
  friend bool operator==(const Kept&, const Kept&) = default;
};
using KeptByKey = std::map<std::string, Kept>;
// Members this device still has edits of that the account has not confirmed, by item key.
using OwnEdits = std::map<std::string, std::set<std::string>>;

struct Replica {
  std::map<std::string, Entry> entries;  // item key → entry, ascending byte order

  // The bytes of "replica.json".
  std::string to_pretty() const;
  // One JSON object of entries; a key given twice makes the text unreadable.
  static common::Result<Replica> from_json(std::string_view text);

  // Stamps local edits: an item that is new or differs from its live entry gets a fresh stamp,
  // and every entry that is not yet a tombstone, whose key is neither a local item nor oversize,
  // becomes one. True when anything changed.
  bool reconcile(const Items& local, const std::set<std::string>& oversize, std::int64_t now);
  // Takes received items in. A tombstone against a live item, and two tombstones, go by the whole
  // item: the later stamp wins, at the same stamp any difference wins, and an older item equal to
  // the entry moves the entry's stamp back to it, but for an older tombstone against this
  // device's: the later removal stays, and `kept` names it. Two live items of one kind merge
  // member by member: the later stamp wins, equal stamps go to the larger value (so every device
  // picks the same). A merge equal to the received item, stamps and all, takes it as it is;
  // otherwise the entry holds the merge, and `kept` (when given) names what of this device's won:
  // a member whose value won, or one both hold alike that this device edited later (its stamp
  // must still beat an edit another device made in between). A merge invents no time: every
  // member keeps the stamp it won with, and the entry is as late as its latest member, or just
  // later than the received item when that is later still (so that the merge replaces it at a
  // service that keeps the later item). A received member at kEarliestEdit lost its stamp to a
  // copy stamped far ahead, and the item it came in is later than this device's: when `own` is
  // given, a value of this device's other than one it names is only an older copy of the
  // account's, which the account has since replaced, and gives way; only an edit of this device's
  // beats it. True when anything changed.
  bool absorb(std::vector<WireItem> items, KeptByKey* kept = nullptr,
              const OwnEdits* own = nullptr);
  // Forgets tombstones older than 170 days. True when one was removed.
  bool prune(std::int64_t now);
  // The first merge of this device with the account whose items were absorbed just before: the
  // account's live items win, local items under other keys are added (reviving tombstones). The
  // flag is true when a local item was written; the meeting's `at` is left 0.
  std::pair<bool, Meeting> meet(const Items& local, std::int64_t now);

  friend bool operator==(const Replica&, const Replica&) = default;
};

// The members of an item value by name, pointing into it: every member of the object but "type";
// the "mask" and "system" objects of a policies item are groups, whose members are members of the
// item ("mask.words"), so two devices can change two lists of one group. None when not an object.
std::map<std::string, const boost::json::value*> members_of(const boost::json::value& item);
// One member by name; nullptr when absent.
const boost::json::value* member_of(const boost::json::value& item, const std::string& name);
// Sets a member of an item object; nullptr removes it (an emptied group stays, as an object).
void set_member(boost::json::value& item, const std::string& name, const boost::json::value* v);

// Between two different values of a member stamped alike: whether `a` wins, by the larger compact
// text (absent lowest), so that every device decides alike whichever side it stands on.
bool larger(const boost::json::value* a, const boost::json::value* b);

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
