#include "pages/slot.hpp"

#include "kit/blocks.hpp"

#include <QLayout>
#include <QWidget>

namespace zirozuru::pages {

zirozuru_ui::kit::Label* cut(zirozuru_ui::kit::Label* label) {
  zirozuru_ui::kit::ellipsis(label);
  label->setSizePolicy(QSizePolicy::Preferred, label->sizePolicy().verticalPolicy());
  return label;
}

QWidget* slot(float gap) {
  QWidget* s = zirozuru_ui::kit::column(gap);
  s->layout()->setContentsMargins(0, 0, 0, 0);
  s->setVisible(false);
  return s;
}

void refill(QWidget* s, const std::vector<QWidget*>& content) {
  QLayout* layout = s->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  bool any = false;
  for (QWidget* w : content) {
    if (w == nullptr) continue;
    zirozuru_ui::kit::add(s, w);
    any = true;
  }
  s->setVisible(any);
  // Shown now rather than when the layout's queued show comes round, so that what a render
  // drew is there for the very next look (a click, a test) — unless it was hidden on purpose.
  for (QWidget* w : content)
    if (w != nullptr && !(w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->isHidden())) w->show();
}

}  // namespace zirozuru::pages
