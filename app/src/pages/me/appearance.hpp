#pragma once

// The appearance card of the "我的" page: follow the system, light or dark.
//
// Thread safety: UI thread only.

#include "model/config.hpp"
#include "pages/me/card.hpp"

#include <functional>
#include <optional>
#include <string>

namespace zirozuru_ui::kit {
class Segmented;
}

namespace zirozuru::pages::me {

class AppearanceCard : public Card {
 public:
  AppearanceCard(QWidget* page, QWidget* window, std::function<void()> render);

  void render(const model::Settings& settings);

  // The settings edit; returns its refusal.
  static std::optional<std::string> set_theme(model::Theme theme);

 private:
  zirozuru_ui::kit::Segmented* theme_ = nullptr;
};

}  // namespace zirozuru::pages::me
