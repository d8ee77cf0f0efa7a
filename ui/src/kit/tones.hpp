#pragma once

// The tones of badges and notices by name. Free of Qt, so the pages' text functions can say which
// tone a text is shown in.

#include <cstdint>

namespace zirozuru_ui::kit {

// A value outside these reads as muted.
enum class Tone : std::uint8_t {
  success = 0,  // green
  warning = 1,  // amber
  danger = 2,   // red
  accent = 3,   // the application's accent (the theme's primary)
  muted = 4,    // the theme's muted fill and muted text
};

// The "tone" property value the style sheet matches: "0" to "3", "n" for muted.
constexpr const char* tone_key(Tone tone) {
  switch (tone) {
    case Tone::success:
      return "0";
    case Tone::warning:
      return "1";
    case Tone::danger:
      return "2";
    case Tone::accent:
      return "3";
    default:
      return "n";
  }
}

}  // namespace zirozuru_ui::kit
