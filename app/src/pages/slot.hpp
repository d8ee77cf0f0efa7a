#pragma once

// A small layout helper the pages share.
//
// Thread safety: UI thread only.

namespace zirozuru_ui::kit {
class Label;
}

namespace zirozuru::pages {

// A text cut with "…" that sits among other items of a line: it takes its natural width while
// there is room and gives way when there is not (kit::ellipsis alone only fills a free width).
zirozuru_ui::kit::Label* cut(zirozuru_ui::kit::Label* label);


}  // namespace zirozuru::pages
