#pragma once

// A place on a page whose content is rebuilt at every render (a list, a notice, a preview), while
// the text fields around it stay as they are. The old content is hidden at once, so lookups no
// longer find it, and deleted once control returns to the event loop, since the click that asked
// for the render may still be running in one of its controls.
//
// Thread safety: UI thread only.

#include <initializer_list>
#include <vector>

class QWidget;

namespace zirozuru_ui::kit {
class Label;
}

namespace zirozuru::pages {

// A text cut with "…" that sits among other items of a line: it takes its natural width while
// there is room and gives way when there is not (kit::ellipsis alone only fills a free width).
zirozuru_ui::kit::Label* cut(zirozuru_ui::kit::Label* label);

// An empty column with `gap` between its items; hidden while it holds nothing.
QWidget* slot(float gap = 16);

// Replaces everything in the slot by `content` (null entries are skipped).
void refill(QWidget* slot, const std::vector<QWidget*>& content);

}  // namespace zirozuru::pages
