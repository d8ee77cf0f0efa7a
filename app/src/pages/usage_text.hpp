#pragma once

// What the usage tab shows, as plain functions of the engine's figures and records: the range
// choices, the average first byte, provider and model names, the daily chart's points and hint,
// the share lists, the request rows and the export file's name.
//
// Thread safety: any thread.

#include "engine/engine.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::pages::usage_tab {

// The ranges the page sums over: the engine's report ranges, whose values are the items'
// positions in "usage-range".
using Range = ::usage::Range;
// The items of "usage-range", in `Range` order.
std::vector<std::string> range_options();

// The average time to the first byte of the successful requests: "0 ms" without any.
std::string average_first_byte(const usage::Totals& total);

// A provider id as the lists name it: its configured name, "已删除的服务商", or for the empty id
// (requests that failed before a provider was chosen) "没选到服务商(出错的请求)".
std::string provider_label(std::string_view id, const model::Config& config);
// A model as the lists name it; the empty name (the same failed requests) as the provider list
// does.
std::string model_label(std::string_view name);

// One bar of the daily chart: "MM-DD" and the day's tokens, or its cost when `cost` is set.
struct Point {
  std::string label;
  std::uint64_t value = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
std::vector<Point> chart_points(const usage::Report& report, bool cost);
// "这段时间没有用量", or "峰值 {}({}) · 日均 {}": the largest value with its latest day and the
// whole-number average, as compact counts or, for cost, money.
std::string chart_hint(const std::vector<Point>& points, bool cost);

// One row of a share list.
struct Share {
  std::string label;
  usage::Group group;
};
// Largest input + output first; equal sums keep their order.
std::vector<Share> share_order(std::vector<Share> shares);
// "{} 次 · {} tokens · {}" with the money and "+" when some requests had no price.
std::string share_text(const usage::Totals& totals);

// A request row's title: the model, or "{asked} → {upstream}" when the upstream name differs.
std::string request_title(const gateway::RequestRecord& record);
// A request row's detail line: tool · key · provider · tokens · time · cost · attempts · estimate.
std::string request_line(const gateway::RequestRecord& record, std::optional<std::uint64_t> cost);
// The failed records (status outside 200 to 299) among `records`, in order, at most 50.
std::vector<gateway::RequestRecord> failed(const std::vector<gateway::RequestRecord>& records);

// "zirozuru-{what}-%Y%m%d-%H%M%S.csv" in local time.
std::string export_name(std::string_view what, std::time_t when);

// One request row as the list shows it.
struct RequestRow {
  std::string time;
  std::string title;
  bool masked = false;
  std::uint16_t status = 0;
  std::string line;
  std::string error;
  friend bool operator==(const RequestRow&, const RequestRow&) = default;
};
RequestRow request_row(const gateway::RequestRecord& record, std::optional<std::uint64_t> cost);

// One row of a share list as shown: the name, its figures and its bar's fill (0 to 1).
struct ShareRow {
  std::string label;
  std::string text;
  double fill = 0;
  friend bool operator==(const ShareRow&, const ShareRow&) = default;
};

}  // namespace zirozuru::pages::usage_tab
