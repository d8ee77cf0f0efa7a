/*
 * Builds the two CSV exports as complete strings in memory, one from the ledger's day cells and
 * one from a list of request records. Both append field by field beneath a fixed header, so the
 * order of the calls must match the header's column order. Times are formatted first and then
 * escaped like any other text.
 */
#include "usage/csv.hpp"

#include "usage/ledger.hpp"

#include <fmt/format.h>

#include <ctime>

namespace usage {

namespace {

// The comma comes before the value, so a row's first column is written without these helpers.
// Digits need no escaping.
void put_num(std::string& out, std::uint64_t n) {
  out.push_back(',');
  fmt::format_to(std::back_inserter(out), "{}", n);
}

void put_text(std::string& out, std::string_view s) {
  out.push_back(',');
  out += csv_field(s);
}

}  // namespace

std::string csv_field(std::string_view text) {
  std::string s;
  if (!text.empty()) {
    const char c = text.front();
    // The apostrophe goes in before the quoting test and so ends up inside the quotes: =a"b
    // becomes "'=a""b".
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') s.push_back('\'');
  }
  s.append(text);
  if (s.find_first_of("\",\n\r") == std::string::npos) return s;
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  for (char c : s) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

std::string local_time_text(std::int64_t ts_ms) {
  // Floor division, so instants before 1970 fall in the right second.
  std::int64_t secs = ts_ms / 1000;
  // For -1500 ms the division gives -1 with remainder -500, so the second is -2.
  if (ts_ms % 1000 < 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Limiting the year to 0 through 9999 also keeps the text well within buf.
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    t = 0;
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string Ledger::csv(const Pricing& pricing,
                        const std::map<std::string, std::string>& names) const {
  std::string out(kUsageCsvHeader);
  out.push_back('\n');
  for (const auto& [day, cells] : days) {
    for (const auto& [key, c] : cells) {
      auto [provider, model] = split_cell_key(key);
      auto name = names.find(std::string(provider));
      out += csv_field(day);
      // A provider without an entry in names appears under its id from the cell key.
      put_text(out, name == names.end() ? provider : std::string_view(name->second));
      put_text(out, model);
      put_num(out, c.requests);
      put_num(out, c.errors);
      put_num(out, c.input);
      put_num(out, c.output);
      put_num(out, c.cached);
      put_num(out, c.cache_write);
      // The comma is written even when no price is known, so the row keeps its ten columns with
      // the last one empty. Costs are in millionths: 1234567 prints as 1.234567.
      out.push_back(',');
      if (auto price = pricing.price(provider, model))
        fmt::format_to(std::back_inserter(out), "{:.6f}",
                       static_cast<double>(cell_cost(c, *price)) / 1000000.0);
      out.push_back('\n');
    }
  }
  return out;
}

std::string requests_csv(const std::vector<gateway::RequestRecord>& records) {
  std::string out(kRequestsCsvHeader);
  out.push_back('\n');
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto& r = *it;
    out += csv_field(local_time_text(r.ts));
    put_text(out, r.tool);
    put_text(out, r.key);
    put_text(out, r.model);
    put_text(out, r.provider_name);
    put_text(out, r.upstream_model);
    put_num(out, r.status);
    put_text(out, r.stream ? "是" : "否");
    put_num(out, r.input);
    put_num(out, r.output);
    put_num(out, r.cached);
    put_num(out, r.cache_write);
    put_num(out, r.ttfb_ms);
    put_num(out, r.latency_ms);
    put_num(out, r.attempts);
    put_text(out, r.error);
    out.push_back('\n');
  }
  return out;
}

}  // namespace usage
