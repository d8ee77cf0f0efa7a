#pragma once

// The tints of badges and notices. Tones: 0 success (green), 1 warning (amber), 2 danger (red),
// 3 the accent; any other value is neutral (the muted fill and muted text, as they are).

#include "theme/theme.hpp"

#include <cstdint>

namespace zirozuru_ui::kit {

struct ToneColours {
  theme::Hsla background;
  theme::Hsla text;
};

ToneColours tone_colours(const theme::Theme& theme, std::uint8_t tone);

}  // namespace zirozuru_ui::kit
