#pragma once

// The gateway card of the "我的" page: the port (told once the gateway has tried a saved one), LAN
// access, the request log, starting at login (the login item is written first, off the UI thread)
// and keeping the computer awake.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "form/form.hpp"
#include "kit/blocks.hpp"
#include "model/config.hpp"
#include "pages/me/card.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zirozuru_ui::kit {
class Switch;
}

namespace zirozuru::pages::me {

class GatewayCard : public Card {
 public:
  // `nav` gives the shell's clock and platform services.
  GatewayCard(shell::Nav nav, QWidget* page, QWidget* window, std::function<void()> render);

  void render(const model::Settings& settings);
  // Writes the stored port into "me-port".
  void fill(std::uint16_t port);

  // Settings edits; each returns the settings edit's refusal.
  static std::optional<std::string> set_lan(bool on);
  static std::optional<std::string> set_log_requests(bool on);
  static std::optional<std::string> set_launch_at_login(bool on);
  static std::optional<std::string> set_keep_awake(bool on);
  static std::optional<std::string> set_port(std::uint16_t port);
  void save_port();

 private:
  shell::Nav nav_;

  void toggle_launch(bool on);
  void on_login_item(bool on, bool before, common::Status written);
  void switched(std::optional<std::string> refusal);
  // Tells how the gateway took the saved port once its task has tried it.
  void tell_port();

  // A saved port whose gateway start has not been told yet.
  std::optional<std::uint16_t> port_saved_;
  // The login item's state being written; none when no write runs.
  std::optional<bool> launch_pending_;

  zirozuru_ui::form::Field port_;

  zirozuru_ui::kit::Switch* lan_ = nullptr;
  zirozuru_ui::kit::Switch* log_ = nullptr;
  zirozuru_ui::kit::Switch* launch_ = nullptr;
  zirozuru_ui::kit::Switch* awake_ = nullptr;
  zirozuru_ui::kit::Label* awake_hint_ = nullptr;
};

}  // namespace zirozuru::pages::me
