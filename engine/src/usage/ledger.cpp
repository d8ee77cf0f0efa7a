/*
 * Folds finished requests into counters per day and cell, and answers spending questions from
 * them. Ledger::add takes the day from the record's timestamp and the cell from its provider and
 * upstream model, while KeyUsage routes records to one ledger per access key. Queries walk forward
 * from a start day, relying on day keys sorting by date as text, and ask Pricing for a price cell
 * by cell. Pruning drops old days, and the codecs near the end turn the nested maps into JSON and
 * back.
 */
#include "usage/ledger.hpp"

#include "codec/codec.hpp"
#include "util/clock.hpp"

#include <cmath>

namespace usage {

namespace {

// Halves away from zero, saturating at the largest unsigned value; only for finite x > 0.
std::uint64_t round_saturating(double x) {
  const double r = std::round(x);
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  // Here r is below 2^64; converting a larger double to an unsigned integer would be undefined
  // behaviour.
  return static_cast<std::uint64_t>(r);
}

// Today and the 400 days before it stay.
constexpr int kKeepDays = 400;

}  // namespace

// Each counter saturates on its own, so one that has reached the maximum does not disturb the
// others.
void Cell::add(const Cell& o) {
  requests = sat_add(requests, o.requests);
  errors = sat_add(errors, o.errors);
  input = sat_add(input, o.input);
  output = sat_add(output, o.output);
  cached = sat_add(cached, o.cached);
  cache_write = sat_add(cache_write, o.cache_write);
  charged = sat_add(charged, o.charged);
  ttfb_ms = sat_add(ttfb_ms, o.ttfb_ms);
}

void Totals::add(const Totals& o) {
  cell.add(o.cell);
  cost = sat_add(cost, o.cost);
  unpriced = sat_add(unpriced, o.unpriced);
}

// Splits the input into three disjoint parts so that no token is billed twice. With input 1000,
// cached 300 and cache_write 900, cached stays 300, cache_write is cut to 700 and plain is 0. The
// clamps also keep the unsigned subtractions from wrapping. Dollars per million tokens times
// tokens gives millionths of a dollar directly: 1000 plain tokens at 3.0 cost 3000.
std::uint64_t cell_cost(const Cell& c, const model::Price& p) {
  const std::uint64_t cached = std::min(c.cached, c.input);
  const std::uint64_t cache_write = std::min(c.cache_write, c.input - cached);
  const std::uint64_t plain = c.input - cached - cache_write;
  // The order of evaluation is fixed so every caller gets the same rounding.
  double x = p.input * static_cast<double>(plain);
  x = p.cache_read * static_cast<double>(cached) + x;
  x = p.cache_write * static_cast<double>(cache_write) + x;
  x = p.output * static_cast<double>(c.output) + x;
  // This test must come before rounding, which expects a finite positive value; a NaN from a bad
  // price ends here as 0.
  if (!std::isfinite(x) || x <= 0.0) return 0;
  return round_saturating(x);
}

// Both views point into the caller's key, so they must not outlive it. The split is at the first
// separator; a later one would stay in the model part.
std::pair<std::string_view, std::string_view> split_cell_key(std::string_view key) {
  auto sep = key.find(kCellSep);
  if (sep == std::string_view::npos) return {key, {}};
  return {key.substr(0, sep), key.substr(sep + 1)};
}

std::string cell_key(std::string_view provider_id, std::string_view model) {
  std::string k;
  k.reserve(provider_id.size() + 1 + model.size());
  k.append(provider_id);
  k.push_back(kCellSep);
  k.append(model);
  return k;
}

// The returned reference is the map's own key: it stays valid while other days are added, but not
// once prune or clear removes that day.
const std::string& Ledger::add(const gateway::RequestRecord& r) {
  auto day = days.try_emplace(util::local_day(r.ts)).first;
  auto& cells = day->second;
  std::string key = cell_key(r.provider_id, r.upstream_model);
  auto it = cells.find(key);
  // The key is moved into the map only when the cell is new.
  if (it == cells.end()) it = cells.emplace(std::move(key), Cell{}).first;
  Cell& c = it->second;
  c.requests = sat_add(c.requests, 1);
  // First-byte time is summed for successes only, so dividing ttfb_ms by successes() gives their
  // mean.
  if (r.status == 0 || r.status >= 400) {
    c.errors = sat_add(c.errors, 1);
  } else {
    c.ttfb_ms = sat_add(c.ttfb_ms, r.ttfb_ms);
  }
  // Token counts are added whatever the status, so a failed request that used tokens still counts
  // towards cost.
  c.input = sat_add(c.input, r.input);
  c.output = sat_add(c.output, r.output);
  c.cached = sat_add(c.cached, r.cached);
  c.cache_write = sat_add(c.cache_write, r.cache_write);
  c.charged = sat_add(c.charged, r.charged);
  return day->first;
}

Cell Ledger::day(std::string_view day_key) const {
  Cell sum;
  auto it = days.find(std::string(day_key));
  if (it == days.end()) return sum;
  for (const auto& [k, c] : it->second) sum.add(c);
  return sum;
}

// Byte order equals date order because the year comes first and month and day are zero-padded.
// There is no upper bound, so days after today would be included too.
Cell Ledger::since(std::string_view day_key) const {
  Cell sum;
  for (auto it = days.lower_bound(std::string(day_key)); it != days.end(); ++it)
    for (const auto& [k, c] : it->second) sum.add(c);
  return sum;
}

Cell Ledger::this_month(std::int64_t now_ms) const {
  const std::string today = util::local_day(now_ms);
  // Keeps the year and month: "2024-05-17" becomes "2024-05" and then "2024-05-01".
  return since(today.substr(0, 7) + "-01");
}

// Each cell is priced and rounded by itself before summing, as in report, so both reach the same
// cost over the same cells. Two cells worth 0.4 millionths each therefore add up to 0, not 1.
Totals Ledger::spent(model::Period period, std::optional<std::string_view> provider_id,
                     const Pricing& pricing, std::int64_t now_ms) const {
  Totals t;
  const std::string start = util::period_start(period, util::local_day(now_ms));
  for (auto it = days.lower_bound(start); it != days.end(); ++it) {
    for (const auto& [key, c] : it->second) {
      auto [provider, model] = split_cell_key(key);
      // Without a provider id every cell counts.
      if (provider_id && *provider_id != provider) continue;
      t.cell.add(c);
      if (auto price = pricing.price(provider, model)) {
        t.cost = sat_add(t.cost, cell_cost(c, *price));
      } else {
        // Tokens of an unpriced cell are still in t.cell; only its cost is missing, and this count
        // tells the reader that the cost is incomplete.
        t.unpriced = sat_add(t.unpriced, successes(c));
      }
    }
  }
  return t;
}

void Ledger::prune(std::int64_t now_ms) {
  const std::string cutoff = util::shift_day(util::local_day(now_ms), -kKeepDays);
  // The end of the erased range is exclusive, so the cutoff day itself is kept.
  days.erase(days.begin(), days.lower_bound(cutoff));
}

void KeyUsage::add(const gateway::RequestRecord& r) {
  if (r.key_id.empty()) return;
  // The first record of a key creates its ledger.
  ledgers[r.key_id].add(r);
}

void KeyUsage::prune(std::int64_t now_ms) {
  for (auto it = ledgers.begin(); it != ledgers.end();) {
    it->second.prune(now_ms);
    if (it->second.days.empty()) {
      // Erasing invalidates the iterator, so the loop continues from the one erase returns and
      // advances by hand only when nothing was removed.
      it = ledgers.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- stored form -----------------------------------------------------------------------------

boost::json::value write_json(const Cell& c) {
  // These names are the stored format: changing one here without its counterpart in read_json
  // breaks the round trip with saved files.
  return codec::ObjectOut()
      .put("requests", c.requests)
      .put("errors", c.errors)
      .put("input", c.input)
      .put("output", c.output)
      .put("cached", c.cached)
      .put("cache_write", c.cache_write)
      .put("charged", c.charged)
      .put("ttfb_ms", c.ttfb_ms)
      .done();
}

common::Status read_json(const codec::In& in, Cell& c) {
  // Each name is bound to the field it fills, so a new counter has to be listed here, in
  // write_json and in Cell::add.
  return codec::read_struct(
      in, "Cell",
      {codec::field("requests", c.requests), codec::field("errors", c.errors),
       codec::field("input", c.input), codec::field("output", c.output),
       codec::field("cached", c.cached), codec::field("cache_write", c.cache_write),
       codec::field("charged", c.charged), codec::field("ttfb_ms", c.ttfb_ms)});
}

boost::json::value write_json(const Ledger& l) {
  // Only the day map is stored, since a ledger has no other state; the cells inside are written by
  // the Cell overload above.
  return codec::ObjectOut().put("days", l.days).done();
}

common::Status read_json(const codec::In& in, Ledger& l) {
  return codec::read_struct(in, "Ledger", {codec::field("days", l.days)});
}

boost::json::value write_json(const KeyUsage& k) {
  return codec::ObjectOut().put("ledgers", k.ledgers).done();
}

common::Status read_json(const codec::In& in, KeyUsage& k) {
  return codec::read_struct(in, "KeyUsage", {codec::field("ledgers", k.ledgers)});
}

std::string Ledger::to_pretty() const { return codec::to_pretty(*this); }
// Goes through read_json above; bad text comes back as an error in the result, not as a partly
// filled ledger.
common::Result<Ledger> Ledger::from_text(std::string_view text) {
  return codec::from_text<Ledger>(text);
}

std::string KeyUsage::to_pretty() const { return codec::to_pretty(*this); }
common::Result<KeyUsage> KeyUsage::from_text(std::string_view text) {
  return codec::from_text<KeyUsage>(text);
}

}  // namespace usage
