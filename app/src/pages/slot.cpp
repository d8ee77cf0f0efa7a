/*
 * Applies the ellipsis first, then makes the width policy Preferred while keeping whatever
 * vertical policy the label has.
 */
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

}  // namespace zirozuru::pages
