#pragma once

// The tints of badges and notices.

#include "kit/tones.hpp"
#include "theme/theme.hpp"

namespace zirozuru_ui::kit {

struct ToneColours {
  theme::Hsla background;
  theme::Hsla text;
};

ToneColours tone_colours(const theme::Theme& theme, Tone tone);

}  // namespace zirozuru_ui::kit
