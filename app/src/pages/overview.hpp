#pragma once

// The first tab: whether the local gateway serves and what clients need to reach it, a self-test
// of the whole chain, today's and this month's figures, the privacy state, the keys that cool
// down, the served models and ready-to-paste setup snippets, with the engine's notice and the
// update banner on top. The widgets are built once; every render reads the engine afresh and
// changes only what differs, so a render leaves focus, a text selection and hover alone.
//
// Thread safety: UI thread only (the text functions: any thread).

#include "engine/config/test_result.hpp"
#include "engine/engine.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "kit/update.hpp"
#include "pages/figures.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirozuru::pages::overview {

using pages::Badge;

// "已关闭" muted, "出错" red, "运行中" green, else "启动中" amber.
Badge gateway_badge(const engine::GatewayStatus& gateway);

// The red notice of a failed start: "网关没能启动:" and the cause (once, when the cause carries it).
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
std::vector<Cooling> cooling(const std::vector<gateway::route::KeyHealth>& health, const model::Config& config,
                             std::int64_t now_ms);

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

class Overview : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  Overview(shell::Nav nav, QWidget* window);

  void refresh();
  void self_test();
  // The settings edit with the gateway switch set to `on`; a refusal is logged and shown.
  void set_gateway_on(bool on);

 private:
  void build();
  QWidget* gateway_card();
  QWidget* model_card();
  QWidget* snippet_card();
  QWidget* snippet_row(std::size_t index, const Snippet& snippet);

  std::optional<engine::config::TestResult> last_test_;
  shell::Nav nav_;
  QPointer<QWidget> window_;
  bool testing_ = false;

  // What the copy buttons hand out: the values of the last render, so a copy matches what is
  // on screen.
  std::string base_;
  std::string local_key_;
  std::string release_url_;
  std::vector<std::string> snippet_texts_;

  // The widgets a render changes.
  QWidget* notice_box_ = nullptr;
  QLabel* notice_text_ = nullptr;
  QWidget* release_box_ = nullptr;
  QLabel* release_text_ = nullptr;
  QLabel* gateway_badge_ = nullptr;
  QAbstractButton* gateway_switch_ = nullptr;
  QLabel* gateway_error_ = nullptr;
  QLabel* base_text_ = nullptr;
  QLabel* key_text_ = nullptr;
  QLabel* lan_hint_ = nullptr;
  QPushButton* test_button_ = nullptr;
  QLabel* test_result_ = nullptr;
  zirozuru_ui::kit::Stat* today_requests_ = nullptr;
  zirozuru_ui::kit::Stat* today_tokens_ = nullptr;
  zirozuru_ui::kit::Stat* today_cost_ = nullptr;
  zirozuru_ui::kit::Stat* month_tokens_ = nullptr;
  QLabel* privacy_badge_ = nullptr;
  QLabel* privacy_text_ = nullptr;
  QWidget* import_card_ = nullptr;
  QWidget* cooling_card_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<std::size_t, Cooling>> cooling_rows_;
  QWidget* no_models_ = nullptr;
  QWidget* chips_ = nullptr;
  QWidget* chips_hint_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<std::pair<std::string, std::size_t>, std::size_t>> chip_rows_;
  std::optional<zirozuru_ui::kit::Keyed<std::size_t, Snippet>> snippet_rows_;
};

}  // namespace zirozuru::pages::overview
