#pragma once

// The first tab: whether the local gateway serves and what clients need to reach it, a self-test
// of the whole chain, today's and this month's figures, the privacy state, the keys that cool
// down, the served models and ready-to-paste setup snippets, with the engine's notice and the
// update banner on top. The widgets are built once; every render reads the engine afresh and
// changes only what differs, so a render leaves focus, a text selection and hover alone.
//
// Thread safety: UI thread only.

#include "engine/config/test_result.hpp"
#include "engine/engine.hpp"
#include "kit/update.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "pages/overview_text.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirozuru::pages::overview {

class OverviewPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  OverviewPage(shell::Nav nav, QWidget* window);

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
  std::optional<zirozuru_ui::kit::Keyed<std::pair<std::string, std::size_t>, std::size_t>>
      chip_rows_;
  std::optional<zirozuru_ui::kit::Keyed<std::size_t, Snippet>> snippet_rows_;
};

}  // namespace zirozuru::pages::overview
