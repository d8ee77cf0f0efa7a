#include "pages/me/card.hpp"

#include "kit/feedback.hpp"
#include "pages/me.hpp"

#include <QBoxLayout>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

Card::Card(QWidget* page, QWidget* window, std::function<void()> render)
    : QObject(page), window_(window), render_(std::move(render)) {}

const shell::Seams& Card::seams() const { return static_cast<const MePage*>(parent())->seams(); }

void Card::toast_error(const std::string& text) const { kit::toast(window_, kit::kFailure, text); }

QWidget* shrinking(QWidget* w) {
  w->setMinimumWidth(0);
  w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return w;
}

QWidget* split_row(float gap, QWidget* left, QWidget* right) {
  auto* r = kit::line(gap);
  qobject_cast<QBoxLayout*>(r->layout())->addWidget(shrinking(left), 1);
  if (right != nullptr) kit::add(r, right);
  return r;
}

QWidget* heading_card(std::string_view title) { return kit::card({kit::heading(title)}); }

}  // namespace zirozuru::pages::me
