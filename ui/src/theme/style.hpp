#pragma once

// What a theme turns into for Qt: the application palette and the style sheet that styles every
// kit block by its properties ("zz" for the block kind, "tone", "zz_button", "zz_size"). Internal
// to the toolkit.

#include "theme/theme.hpp"

#include <QPalette>
#include <QString>

#include <memory>

namespace zirozuru_ui::theme {

QPalette palette_for(const Theme& theme);
QString style_sheet_for(const Theme& theme);

// The platform's appearance source: the settings portal on a Linux desktop, light otherwise.
std::unique_ptr<AppearanceSource> platform_appearance();

// "rgba(r, g, b, a)" for a style sheet.
QString css(const Hsla& c);

}  // namespace zirozuru_ui::theme
