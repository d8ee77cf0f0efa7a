#include "pages/me/card.hpp"

#include "kit/feedback.hpp"

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

Card::Card(QWidget* page, QWidget* window, std::function<void()> render)
    : QObject(page), window_(window), render_(std::move(render)) {}

void Card::toast_error(const std::string& text) const { kit::toast(window_, kit::kFailure, text); }

QWidget* heading_card(std::string_view title) { return kit::card({kit::heading(title)}); }

}  // namespace zirozuru::pages::me
