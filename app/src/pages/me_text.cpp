#include "pages/me_text.hpp"

#include "common/utf8.hpp"
#include "text/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

namespace zirozuru::pages::me {
namespace {

// Digits after at most one "+"; none for anything else or a value beyond 64 bits.
std::optional<std::uint64_t> whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string import_result_text(const engine::config::ImportSummary& s) {
  std::vector<std::string> parts;
  if (s.providers_added != 0 || s.providers_updated != 0)
    parts.push_back(
        fmt::format("服务商 新增 {} 个、更新 {} 个", s.providers_added, s.providers_updated));
  if (s.routes_added != 0 || s.routes_updated != 0)
    parts.push_back(fmt::format("路由 新增 {} 条、更新 {} 条", s.routes_added, s.routes_updated));
  if (s.routes_skipped != 0)
    parts.push_back(fmt::format("跳过 {} 条路由(它的服务商不在导入的内容里)", s.routes_skipped));
  if (s.policies_replaced) parts.emplace_back("隐私遮蔽与请求改写的设置已换成导入的");
  if (parts.empty()) return "里面没有可以导入的内容";
  return fmt::format("已导入:{}", fmt::join(parts, ";"));
}

common::Result<std::uint64_t> parse_count(std::string_view text, std::string_view label) {
  if (auto v = whole(text)) return *v;
  return common::err(fmt::format("{}要填整数", label));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto v = whole(text);
  if (!v || *v < 1024 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::string> login_email(std::string_view typed) {
  std::string email(common::utf8::trim(typed));
  for (char& c : email)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (email.find('@') == std::string::npos || email.size() <= 4) return std::nullopt;
  return email;
}

Badge sync_badge(const engine::account::AccountView& a, std::int64_t now_secs) {
  if (a.syncing) return {"同步中", Tone::accent};
  // What the user can act on first: a round that waits for the disk fails meanwhile.
  if (!a.unsaved.empty()) return {"改动没存进磁盘", Tone::danger};
  if (!a.error.empty() || a.expired) return {"同步失败", Tone::danger};
  if (a.pending) return {"有改动待同步", Tone::warning};
  return {fmt::format("已同步 · {}", zirozuru_ui::text::ago(a.synced_at, now_secs)), Tone::success};
}

std::optional<std::string> sync_notice(const engine::account::AccountView& a) {
  if (a.expired) return std::nullopt;
  // The round's own failure is the disk's, or comes second to it: the edit is what to act on.
  if (!a.unsaved.empty())
    return fmt::format("改动还没存进磁盘{}:{}", a.error.empty() ? "" : ",同步也停下了", a.unsaved);
  if (!a.error.empty()) return a.error;
  return std::nullopt;
}

std::string send_code_label(bool sending, std::optional<std::chrono::milliseconds> left,
                            bool code_sent) {
  if (sending) return "发送中…";
  // Whole seconds rounded up: a fresh 60-second wait reads 60, its last second 1.
  if (left && left->count() > 0) return fmt::format("{} 秒后可重发", (left->count() + 999) / 1000);
  return code_sent ? "重新发送" : "发送验证码";
}

std::string rewrite_status(const model::Policies& p) {
  return fmt::format("系统提示词{} · 压最大输出{}", p.system.on ? "已加" : "没加",
                     p.clamp_output ? "已开" : "没开");
}

std::string keys_status(std::size_t keys) {
  if (keys == 0) return "给别的设备或工具用的独立密钥,可限额";
  return fmt::format("{} 个", keys);
}

std::string prices_status(std::size_t unpriced, std::size_t builtin, std::size_t overlay) {
  if (unpriced > 0) return fmt::format("有 {} 个模型没有价格,费用没算它们", unpriced);
  return fmt::format("价格表里有 {} 个模型{}", builtin, overlay > 0 ? "(已联网更新)" : "");
}

std::string awake_hint(bool keeping_awake, std::string_view problem) {
  if (keeping_awake) return "现在正在阻止休眠。网关停止或退出应用就会恢复(合上盖子仍会休眠)。";
  if (!problem.empty()) return fmt::format("没能阻止休眠:{}", problem);
  return "合上盖子仍会休眠。网关停止或退出应用时自动恢复,这个选项只属于这台设备。";
}

Badge tool_badge(bool read, bool found, bool applied) {
  if (!read) return {"读取中…", Tone::muted};
  if (applied) return {"已接入", Tone::success};
  if (found) return {"未接入", Tone::muted};
  return {"没找到", Tone::muted};
}

std::string_view theme_label(model::Theme theme) {
  switch (theme) {
    case model::Theme::system:
      return "跟随系统";
    case model::Theme::light:
      return "浅色";
    case model::Theme::dark:
      return "深色";
  }
  return "跟随系统";
}

model::Theme theme_at(int position) {
  if (position < 0 || position >= static_cast<int>(kThemes.size())) return model::Theme::system;
  return kThemes[static_cast<std::size_t>(position)];
}

int theme_position(model::Theme theme) {
  for (std::size_t i = 0; i < kThemes.size(); ++i)
    if (kThemes[i] == theme) return static_cast<int>(i);
  return 0;
}

Tone event_tone(common::EventLevel level) {
  switch (level) {
    case common::EventLevel::warning:
      return Tone::warning;
    case common::EventLevel::error:
      return Tone::danger;
    case common::EventLevel::info:
      break;
  }
  return Tone::muted;
}

}  // namespace zirozuru::pages::me
