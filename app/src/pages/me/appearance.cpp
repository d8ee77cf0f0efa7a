#include "pages/me/appearance.hpp"

#include "kit/controls.hpp"
#include "link/engine_handle.hpp"
#include "pages/me_text.hpp"

#include <vector>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

AppearanceCard::AppearanceCard(QWidget* page, QWidget* window, std::function<void()> render)
    : Card(page, window, std::move(render)) {
  std::vector<kit::Text> items;
  for (auto t : kThemes) items.emplace_back(theme_label(t));
  theme_ = new kit::Segmented("me-theme", items, 0, [this](int position) {
    if (auto refusal = set_theme(theme_at(position))) toast_error(*refusal);
    render_page();
  });
  auto* holder = kit::packed(0, {theme_});
  widget_ = kit::card({kit::heading("外观"), holder});
}

void AppearanceCard::render(const model::Settings& s) {
  theme_->set_selected(theme_position(s.theme));
}

std::optional<std::string> AppearanceCard::set_theme(model::Theme theme) {
  return zirozuru::app_engine().edit_settings([theme](model::Settings& s) { s.theme = theme; });
}

}  // namespace zirozuru::pages::me
