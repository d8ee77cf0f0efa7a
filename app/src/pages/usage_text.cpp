/*
 * Turns the engine's totals, report days and request records into the strings and small rows the
 * usage tab draws. Nothing is kept between calls, so a caller passes in the config, cost or time a
 * text depends on. Shares are ordered before their fills are worked out, and chart points are
 * built before the hint that sums them up.
 */
#include "pages/usage_text.hpp"

#include "pages/figures_text.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace zirozuru::pages::usage_tab {
namespace {

using util::compact_number;

}  // namespace

std::vector<std::string> range_options() { return {"今天", "近 7 天", "近 30 天", "全部"}; }

std::string average_first_byte(const usage::Totals& total) {
  const auto& c = total.cell;
  // The counts are unsigned, so more errors than requests would wrap to a huge number; that case
  // counts as no successes. With 10 requests, 2 errors and 4000 in ttfb_ms, the average is 500.
  const std::uint64_t ok = c.errors > c.requests ? 0 : c.requests - c.errors;
  return zirozuru_ui::text::duration(ok == 0 ? 0 : c.ttfb_ms / ok);
}

std::string provider_label(std::string_view id, const model::Config& config) {
  if (id.empty()) return "没选到服务商(出错的请求)";
  for (const auto& p : config.providers)
    if (p.id == id) return p.name;
  return "已删除的服务商";
}

std::string model_label(std::string_view name) {
  if (name.empty()) return "没选到服务商(出错的请求)";
  return std::string(name);
}

std::vector<Point> chart_points(const usage::Report& report, bool cost) {
  std::vector<Point> out;
  out.reserve(report.days.size());
  for (std::size_t i = 0; i < report.days.size(); ++i) {
    const auto& [day, cell] = report.days[i];
    std::uint64_t value = cell.input + cell.output;
    // A day without a matching entry in day_costs is drawn as 0 instead of reading past the end.
    if (cost) value = i < report.day_costs.size() ? report.day_costs[i].first : 0;
    // "2027-01-31" becomes "01-31"; a label of five characters or fewer stays whole.
    out.push_back({day.size() > 5 ? day.substr(5) : day, value});
  }
  return out;
}

std::string chart_hint(const std::vector<Point>& points, bool cost) {
  std::uint64_t sum = 0;
  const Point* peak = nullptr;
  for (const auto& p : points) {
    sum += p.value;
    // With >= a later day wins a tie: for 5, 9, 9 the peak is the third day.
    if (peak == nullptr || p.value >= peak->value) peak = &p;
  }
  if (peak == nullptr || peak->value == 0) return "这段时间没有用量";
  const auto text = [cost](std::uint64_t v) { return cost ? util::money(v) : compact_number(v); };
  // An empty list has already returned, so the divisor is at least 1. Days with 0 count too: 5, 9,
  // 9 and 0 average 23 / 4 = 5.
  return fmt::format("峰值 {}({}) · 日均 {}", text(peak->value), peak->label,
                     text(sum / points.size()));
}

std::vector<Share> share_order(std::vector<Share> shares) {
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) {
    return a.group.totals.cell.input + a.group.totals.cell.output >
           b.group.totals.cell.input + b.group.totals.cell.output;
  });
  return shares;
}

std::string share_text(const usage::Totals& t) {
  return fmt::format("{} 次 · {} tokens · {}", compact_number(t.cell.requests),
                     compact_number(t.cell.input + t.cell.output), money_plus(t.cost, t.unpriced));
}

std::string request_title(const gateway::RequestRecord& r) {
  if (!r.upstream_model.empty() && r.upstream_model != r.model)
    return fmt::format("{} → {}", r.model, r.upstream_model);
  return r.model;
}

std::string request_line(const gateway::RequestRecord& r, std::optional<std::uint64_t> cost) {
  // A request that failed before a provider was chosen has none to name: no empty field.
  std::string line =
      fmt::format("输入 {} 输出 {} · {}", compact_number(r.input), compact_number(r.output),
                  zirozuru_ui::text::duration(r.latency_ms));
  // Provider, key and tool are each put in front, so the last one added, the tool, comes first in
  // the line.
  if (!r.provider_name.empty()) line = r.provider_name + " · " + line;
  if (cost) line += " · " + util::money(*cost);
  if (!r.key.empty()) line = r.key + " · " + line;
  if (!r.tool.empty()) line = r.tool + " · " + line;
  if (r.attempts > 1) line += fmt::format(" · 试了 {} 次", r.attempts);
  if (r.estimated) line += " · 估算";
  return line;
}

std::vector<gateway::RequestRecord> failed(const std::vector<gateway::RequestRecord>& records) {
  std::vector<gateway::RequestRecord> out;
  for (const auto& r : records) {
    // Stops at the first 50 matches, so newest-first input keeps its newest failures.
    if (out.size() == 50) break;
    if (r.status < 200 || r.status > 299) out.push_back(r);
  }
  return out;
}

std::string export_name(std::string_view what, std::time_t when) {
  std::tm tm{};
  // Fills a local tm, not the shared buffer of localtime, so threads can call this at once.
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("zirozuru-{}-{}.csv", what, stamp);
}

RequestRow request_row(const gateway::RequestRecord& r, std::optional<std::uint64_t> cost) {
  // Values go in by position: title, line and error are all strings, so a swapped pair would still
  // compile.
  return {zirozuru_ui::text::time_of_day(r.ts / 1000),
          request_title(r),
          !r.masked.empty(),
          r.status,
          request_line(r, cost),
          r.error};
}

}  // namespace zirozuru::pages::usage_tab
