#pragma once

// The about card of the "我的" page: the version, the update check, the web site and the engine's
// event log (newest first, keyed rows; a hidden log is neither read nor updated).
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "engine/engine.hpp"
#include "kit/update.hpp"
#include "pages/me/card.hpp"
#include "shell/shell.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

class QPushButton;

namespace zirozuru::pages::me {

class AboutCard : public Card {
 public:
  // `nav` gives the shell's clock and platform services.
  AboutCard(shell::Nav nav, QWidget* page, QWidget* window, std::function<void()> render);

  void render();

  void check_update();
  void open_site();
  void toggle_events();

 private:
  shell::Nav nav_;

  // An event log entry as its line shows it; `repeat` tells identical entries apart. The hint of
  // an empty log is a row of its own (`none`), so the log holds rows only.
  struct EventKey {
    bool none = false;
    std::int64_t time = 0;
    std::string category{};
    common::EventLevel level = common::EventLevel::info;
    std::string text{};
    std::size_t repeat = 0;
    friend auto operator<=>(const EventKey&, const EventKey&) = default;
  };

  static QWidget* event_line(const EventKey& entry);
  void on_update_reply(common::Result<std::optional<update::Release>> result);

  bool show_events_ = false;
  bool checking_update_ = false;

  QPushButton* update_ = nullptr;
  QPushButton* events_ = nullptr;
  QWidget* event_log_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<EventKey, std::monostate>> event_rows_;
};

}  // namespace zirozuru::pages::me
