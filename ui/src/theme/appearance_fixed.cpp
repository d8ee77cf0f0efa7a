// Where Qt has no D-Bus module the system appearance cannot be asked: light.

#include "theme/style.hpp"

namespace zirozuru_ui::theme {

std::unique_ptr<AppearanceSource> platform_appearance() {
  return std::make_unique<FixedAppearance>(false);
}

}  // namespace zirozuru_ui::theme
