#pragma once

// What the overview shows, as plain functions of the engine's state: the gateway's badge, its
// start error and address, the self-test's verdict, the keys that cool down, the setup snippets
// with the key masked, and which release addresses may be opened.
//
// Thread safety: any thread.

#include "engine/config/test_result.hpp"
#include "engine/engine.hpp"
#include "model/config.hpp"
#include "pages/figures_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::pages::overview {

using pages::Badge;

// "已关闭" muted, "出错" red, "运行中" green, else "启动中" amber.
Badge gateway_badge(const engine::GatewayStatus& gateway);

// The red notice of a failed start: "网关没能启动:" and the cause (once, when the cause carries
// it).
std::string start_error(std::string_view cause);

// "http://127.0.0.1:{port}".
std::string base_address(std::uint16_t port);

// A passed self-test in green as "{message}({elapsed})", a failed one in red as "没有通:{message}".
Badge test_notice(const engine::config::TestResult& result);

// One key cooling down: "{provider} · Key {n}" and "冷却 {left} · {error}".
struct Cooling {
  std::string label;
  std::string text;
  friend bool operator==(const Cooling&, const Cooling&) = default;
};
// The keys whose cool-down ends after `now_ms`, in the health list's order; a provider that is
// gone is named "已删除的服务商".
std::vector<Cooling> cooling(const std::vector<gateway::route::KeyHealth>& health,
                             const model::Config& config, std::int64_t now_ms);

// The snippet as shown: every occurrence of the key in its masked form.
std::string masked_snippet(std::string text, std::string_view key);

// Whether a release's download address may be handed to the system: an absolute https address.
// The feed arrives unsigned, so nothing else is opened.
bool openable_release(std::string_view url);

// One setup snippet as the page shows it: its title and the text with the key masked.
struct Snippet {
  std::string title;
  std::string shown;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

}  // namespace zirozuru::pages::overview
