#pragma once

// A place on a page whose content is drawn anew on every render (a list, a result, a notice),
// while the fields around it are made once and keep the user's edits.
//
// Thread safety: UI thread only.

#include <QWidget>

#include <vector>

namespace zirozuru::pages {

// An empty column (gap `gap`) to refill.
QWidget* slot(float gap);

// Replaces what `slot` holds by `items`. The old widgets are hidden at once and deleted once
// control returns to the event loop, so a click handler running inside one of them finishes safely.
void refill(QWidget* slot, const std::vector<QWidget*>& items);

}  // namespace zirozuru::pages
