/*
 * Turns engine state into the words and tones the overview page displays. Each function works from
 * its arguments alone, `cooling` even takes the clock as `now_ms`, so nothing is shared between
 * calls and they may come in any order.
 */
#include "pages/overview_text.hpp"

#include "text/text.hpp"
#include "util/web_url.hpp"

#include <fmt/format.h>

namespace zirozuru::pages::overview {

Badge gateway_badge(const engine::GatewayStatus& gateway) {
  // The order ranks the states: a switched-off gateway reads as off even with an error text left,
  // and an error outranks `running`.
  if (!gateway.gateway_on) return {"已关闭", Tone::muted};
  if (!gateway.text.empty()) return {"出错", Tone::danger};
  if (gateway.running) return {"运行中", Tone::success};
  return {"启动中", Tone::warning};
}

std::string start_error(std::string_view cause) {
  constexpr std::string_view kHead = "网关没能启动:";
  if (cause.starts_with(kHead)) return std::string(cause);
  return std::string(kHead) + std::string(cause);
}

std::string base_address(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

Badge test_notice(const engine::config::TestResult& result) {
  if (result.ok)
    return {fmt::format("{}({})", result.message, zirozuru_ui::text::duration(result.elapsed_ms)),
            Tone::success};
  return {"没有通:" + result.message, Tone::danger};
}

std::vector<Cooling> cooling(const std::vector<gateway::route::KeyHealth>& health,
                             const model::Config& config, std::int64_t now_ms) {
  std::vector<Cooling> out;
  for (const auto& h : health) {
    // A cool-down ending exactly at `now_ms` is already over.
    if (static_cast<std::int64_t>(h.until_ms) <= now_ms) continue;
    std::string name = "已删除的服务商";
    for (const auto& p : config.providers)
      if (p.id == h.provider_id) {
        name = p.name;
        break;
      }
    // `key_index` counts from 0, so index 0 is shown as Key 1.
    out.push_back(
        {fmt::format("{} · Key {}", name, h.key_index + 1),
         fmt::format("冷却 {} · {}",
                     zirozuru_ui::text::cooldown(static_cast<std::int64_t>(h.until_ms), now_ms),
                     h.message)});
  }
  return out;
}

std::string masked_snippet(std::string text, std::string_view key) {
  // An empty key matches at every position, so the loop below would never end.
  if (key.empty()) return text;
  const std::string masked = zirozuru_ui::text::mask(key);
  // The search resumes behind the inserted mask, so masked text is never searched again.
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + masked.size()))
    text.replace(at, key.size(), masked);
  return text;
}

bool openable_release(std::string_view url) {
  const auto parsed = util::parse_web_url(url);
  return parsed && parsed->scheme == "https" && parsed->has_host && !parsed->host.empty();
}

}  // namespace zirozuru::pages::overview
