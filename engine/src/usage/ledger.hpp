#pragma once

// The usage ledger: finished gateway requests tallied by local calendar day and by (provider,
// upstream model). Costs are never stored: they are recomputed from the billable counts with the
// prices current when asked.
//
// Not synchronised: the engine calls every operation with its state lock held.

#include "common/result.hpp"
#include "model/enums.hpp"
#include "model/request_record.hpp"
#include "usage/pricing.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace codec {
class In;
}

namespace usage {

// Separates the provider id from the upstream model in a cell key.
inline constexpr char kCellSep = '\x01';

// Counters never wrap: a sum that would pass the largest value stays there.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The tally of one day and one (provider, upstream model).
struct Cell {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;  // status 0 or 400 and above
  std::uint64_t input = 0;   // cache reads and writes included
  std::uint64_t output = 0;
  std::uint64_t cached = 0;       // read from a prompt cache
  std::uint64_t cache_write = 0;  // written to a prompt cache
  std::uint64_t charged = 0;      // billable tokens: (input + output) × the served model's rate
  std::uint64_t ttfb_ms = 0;      // first-byte times of the successful requests

  void add(const Cell& o);
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The answer of a spending query.
struct Totals {
  Cell cell;
  std::uint64_t cost = 0;      // millionths of a US dollar
  std::uint64_t unpriced = 0;  // successful requests of cells without a price

  void add(const Totals& o);
  friend bool operator==(const Totals&, const Totals&) = default;
};

// Cost of a cell in millionths of a dollar at a price given per million tokens. Cache reads are
// clamped to the input and cache writes to what remains; a result that is not finite and positive
// costs 0.
std::uint64_t cell_cost(const Cell& cell, const model::Price& price);

// Provider id and model of a cell key; a key without the separator is all provider id.
std::pair<std::string_view, std::string_view> split_cell_key(std::string_view key);
std::string cell_key(std::string_view provider_id, std::string_view model);

// Successful requests of a cell (errors never make it negative).
inline std::uint64_t successes(const Cell& c) {
  return c.requests > c.errors ? c.requests - c.errors : 0;
}

struct Group {
  std::string name;  // a provider id or an upstream model name
  Totals totals;
  friend bool operator==(const Group&, const Group&) = default;
};

struct Report {
  std::vector<std::pair<std::string, Cell>> days;                  // oldest first
  std::vector<std::pair<std::uint64_t, std::uint64_t>> day_costs;  // (cost, unpriced) per day
  std::vector<Group> providers;
  std::vector<Group> models;
  Totals total;
};

// The days a report covers; the series of the first three always ends today, that of `all` has
// only the stored days.
enum class Range : std::uint8_t {
  today = 0,
  week = 1,   // the last 7 days
  month = 2,  // the last 30 days
  all = 3,
};

struct Ledger {
  // Day key ("%Y-%m-%d", local) to cell key to tally; both in byte order.
  std::map<std::string, std::map<std::string, Cell>> days;

  // Returns the key of the day the record went to.
  const std::string& add(const gateway::RequestRecord& r);
  Cell day(std::string_view day_key) const;
  // Sums of every day whose key is byte-wise at or after the given key.
  Cell since(std::string_view day_key) const;
  Cell this_month(std::int64_t now_ms) const;
  // Spending within the period that contains now; with a provider id, only its cells (exact
  // comparison).
  Totals spent(model::Period period, std::optional<std::string_view> provider_id,
               const Pricing& pricing, std::int64_t now_ms) const;
  void clear() { days.clear(); }
  // Keeps today and the 400 days before it.
  void prune(std::int64_t now_ms);

  Report report(Range range, const Pricing& pricing, std::int64_t now_ms) const;

  // The usage export: one row per day and cell, with its cost at current prices. `names` maps
  // provider ids to display names.
  std::string csv(const Pricing& pricing, const std::map<std::string, std::string>& names) const;

  // "usage.json": pretty text, and its reader (duplicate keys refused).
  std::string to_pretty() const;
  static common::Result<Ledger> from_text(std::string_view text);

  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// One ledger per access key id.
struct KeyUsage {
  std::map<std::string, Ledger> ledgers;

  // Records under the record's key_id; a record without one changes nothing.
  void add(const gateway::RequestRecord& r);
  // Prunes every ledger and drops those left empty.
  void prune(std::int64_t now_ms);

  // "keys.json".
  std::string to_pretty() const;
  static common::Result<KeyUsage> from_text(std::string_view text);

  friend bool operator==(const KeyUsage&, const KeyUsage&) = default;
};

// Record codecs of the stored forms (found by argument-dependent lookup).
boost::json::value write_json(const Cell& c);
common::Status read_json(const codec::In& in, Cell& c);
boost::json::value write_json(const Ledger& l);
common::Status read_json(const codec::In& in, Ledger& l);
boost::json::value write_json(const KeyUsage& k);
common::Status read_json(const codec::In& in, KeyUsage& k);

}  // namespace usage
