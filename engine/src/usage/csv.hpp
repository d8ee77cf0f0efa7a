#pragma once

// CSV exports for spreadsheets: UTF-8 without a byte-order mark, comma-separated, every line ended
// by one line feed. Every field that carries text (the date and time columns too) passes through
// csv_field, which also keeps spreadsheets from reading a field as a formula.

#include "model/request_record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace usage {

inline constexpr std::string_view kUsageCsvHeader =
    "日期,服务商,模型,请求,失败,输入,输出,缓存读,缓存写,估算费用(USD)";
inline constexpr std::string_view kRequestsCsvHeader =
    "时间,工具,访问密钥,模型,服务商,上游模型,状态,流式,输入,输出,缓存读,缓存写,首字节毫秒,"
    "总耗时毫秒,尝试次数,错误";

// The text made safe for one field: an apostrophe before a leading = + - @ TAB or CR; then, when
// it holds a quote, comma, LF or CR, quotes doubled and the whole enclosed in quotes.
std::string csv_field(std::string_view text);

// The request export, one row per record walking the list from its last element to its first (the
// log's newest-first list thus comes out oldest first).
std::string requests_csv(const std::vector<gateway::RequestRecord>& records);

// "%Y-%m-%d %H:%M:%S" in local time; an instant the calendar cannot hold counts as the epoch.
std::string local_time_text(std::int64_t ts_ms);

}  // namespace usage
