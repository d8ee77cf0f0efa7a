#include "pages/slot.hpp"

#include "kit/blocks.hpp"

#include <QLayout>

namespace zirozuru::pages {

QWidget* slot(float gap) {
  QWidget* s = zirozuru_ui::kit::column(gap);
  s->layout()->setContentsMargins(0, 0, 0, 0);
  return s;
}

void refill(QWidget* slot, const std::vector<QWidget*>& items) {
  QLayout* layout = slot->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (QWidget* w : items) zirozuru_ui::kit::add(slot, w);
  // An empty place takes no room (and no gap) in the column around it.
  slot->setVisible(!items.empty());
}

}  // namespace zirozuru::pages
