#pragma once

// Replacing the part of a page that is drawn afresh on every render. The old children are hidden
// at once and deleted once control is back in the event loop, so a click handler running inside
// one of them is never cut short, and lookups of visible widgets no longer see them.
//
// Thread safety: UI thread only.

#include "kit/blocks.hpp"

#include <QLayout>
#include <QWidget>

#include <vector>

namespace zirozuru::pages {

inline void refill(QWidget* box, const std::vector<QWidget*>& items) {
  QLayout* layout = box->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (QWidget* w : items) zirozuru_ui::kit::add(box, w);
}

}  // namespace zirozuru::pages
