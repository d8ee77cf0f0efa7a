/*
 * Builds the light and dark themes, keeps the installed one in a function-local static and pushes
 * it into Qt as palette, style sheet and, once, base style and font. `sync` turns the appearance
 * choice and the appearance source into a mode, and goes on to `build` and `install` when the
 * installed mode differs. `on_appearance` runs that path again each time the source reports a
 * change. `install` stores the theme before it touches Qt and emits the notifier's signal last, so
 * paint code and slots that ask for the installed theme get the new one.
 */
#include "theme/theme.hpp"

#include "theme/style.hpp"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zirozuru_ui::theme {
namespace {

// Converts 0xRRGGBB to HSL with each part scaled to 0 to 1 and alpha 1. For 0x5B5BD6 the channels
// are 0.357, 0.357 and 0.839, so d is 0.482, l is 0.598, s is 0.482 / 0.804 = 0.6, and the blue
// branch gives h = 4 / 6 = 0.667.
Hsla from_rgb(std::uint32_t rgb) {
  const float r = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
  const float g = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
  const float b = static_cast<float>(rgb & 0xFF) / 255.0f;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  const float d = max - min;
  const float l = (max + min) / 2.0f;
  float s = 0;
  // Pure black and pure white would make a divisor zero, so they keep saturation 0.
  if (l != 0.0f && l != 1.0f) s = l < 0.5f ? d / (2.0f * l) : d / (2.0f - 2.0f * l);
  float h = 0;
  if (d != 0.0f) {
    // Tested in this order, so a tie between red and another channel takes the red formula.
    if (max == r) {
      // fmod keeps the sign of its first argument, so a red with more blue than green comes out
      // negative and is moved up one turn: 0xFF0080 gives -0.502, then 5.498, and a hue of 0.916.
      float m = std::fmod((g - b) / d, 6.0f);
      if (m < 0) m += 6.0f;
      h = m / 6.0f;
    } else if (max == g) {
      h = ((b - r) / d + 2.0f) / 6.0f;
    } else {
      h = ((r - g) / d + 4.0f) / 6.0f;
    }
  }
  return {h, s, l, 1.0f};
}

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// The neutral base: greys, a red destructive family, a translucent black overlay and shadow.
Theme neutral(bool dark) {
  Theme t;
  t.dark = dark;
  auto set = [&](Role r, Hsla light, Hsla dark_value) { t[r] = dark ? dark_value : light; };
  set(Role::background, {0, 0, 1.0f, 1}, {0, 0, 0.039f, 1});
  set(Role::foreground, {0, 0, 0.039f, 1}, {0, 0, 0.98f, 1});
  set(Role::card, {0, 0, 1.0f, 1}, {0, 0, 0.039f, 1});
  set(Role::card_foreground, {0, 0, 0.039f, 1}, {0, 0, 0.98f, 1});
  set(Role::primary, {0, 0, 0.09f, 1}, {0, 0, 0.98f, 1});
  set(Role::primary_foreground, {0, 0, 0.98f, 1}, {0, 0, 0.09f, 1});
  set(Role::primary_hover, {0, 0, 0.2f, 1}, {0, 0, 0.9f, 1});
  set(Role::primary_active, {0, 0, 0.25f, 1}, {0, 0, 0.85f, 1});
  set(Role::secondary, {0, 0, 0.961f, 1}, {0, 0, 0.149f, 1});
  set(Role::secondary_foreground, {0, 0, 0.09f, 1}, {0, 0, 0.98f, 1});
  set(Role::secondary_hover, {0, 0, 0.92f, 1}, {0, 0, 0.2f, 1});
  set(Role::secondary_active, {0, 0, 0.88f, 1}, {0, 0, 0.25f, 1});
  set(Role::muted, {0, 0, 0.961f, 1}, {0, 0, 0.149f, 1});
  set(Role::muted_foreground, {0, 0, 0.451f, 1}, {0, 0, 0.639f, 1});
  set(Role::accent, {0, 0, 0.961f, 1}, {0, 0, 0.149f, 1});
  set(Role::accent_foreground, {0, 0, 0.09f, 1}, {0, 0, 0.98f, 1});
  set(Role::destructive, {0, 0.842f, 0.602f, 1}, {0, 0.906f, 0.708f, 1});
  set(Role::destructive_foreground, {0, 0, 0.98f, 1}, {0, 0, 0.09f, 1});
  set(Role::destructive_hover, {0, 0.842f, 0.55f, 1}, {0, 0.906f, 0.65f, 1});
  set(Role::destructive_active, {0, 0.842f, 0.5f, 1}, {0, 0.906f, 0.6f, 1});
  set(Role::border, {0, 0, 0.898f, 1}, {0, 0, 0.149f, 1});
  set(Role::input, {0, 0, 0.898f, 1}, {0, 0, 0.149f, 1});
  set(Role::ring, {0, 0, 0.639f, 1}, {0, 0, 0.831f, 1});
  set(Role::overlay, {0, 0, 0, 0.5f}, {0, 0, 0, 0.6f});
  set(Role::selection, {0, 0, 0.09f, 0.2f}, {0, 0, 0.98f, 0.2f});
  set(Role::shadow, {0, 0, 0, 0.1f}, {0, 0, 0, 0.4f});
  return t;
}

// `theme` is null and `generation` 0 until the first install. The record owns the theme that
// `installed()` points to.
struct Installed {
  std::unique_ptr<Theme> theme;
  std::uint64_t generation = 0;
};
Installed& state() {
  static Installed s;
  return s;
}

// Returns the slot itself, so that `appearance()` can fill it on first use and `set_appearance`
// can replace what it holds.
std::unique_ptr<AppearanceSource>& source_slot() {
  static std::unique_ptr<AppearanceSource> s;
  return s;
}

}  // namespace

// QColor::fromHslF gives an invalid colour for a part outside 0 to 1, hence the clamping.
QColor to_qcolor(const Hsla& c) {
  return QColor::fromHslF(clamp01(c.h), clamp01(c.s), clamp01(c.l), clamp01(c.a));
}

Accent Accent::rgb(std::uint32_t light, std::uint32_t dark) {
  return {from_rgb(light), from_rgb(dark)};
}

Accent app_accent() { return Accent::rgb(0x5B5BD6, 0x9494F2); }

// Starts from the neutral theme and overrides only the tinted and accent roles. The destructive
// family, overlay, shadow and the foregrounds other than the primary one keep their neutral
// values.
Theme build(bool dark, const Accent& accent) {
  Theme t = neutral(dark);
  const Hsla a = dark ? accent.dark : accent.light;
  const float ch = clamp01(a.h);
  const float cs = clamp01(a.s);
  auto set = [&](Role r, Hsla light, Hsla dark_value) { t[r] = dark ? dark_value : light; };
  set(Role::background, {0.61f, 0.2f, 0.962f, 1}, {0.64f, 0.12f, 0.075f, 1});
  set(Role::card, {0, 0, 1.0f, 1}, {0.64f, 0.1f, 0.115f, 1});
  t[Role::primary] = a;
  set(Role::primary_foreground, {0, 0, 1.0f, 1}, {0, 0, 0.07f, 1});
  // Light: the accent darkens on hover and press; dark: it lightens.
  const float step = dark ? 0.06f : -0.05f;
  // With the application's accent, the light l of 0.598 goes to 0.548 on hover and 0.498 on press,
  // and the dark 0.765 to 0.825 and 0.885. The clamp stops an accent close to white or black from
  // leaving the range.
  t[Role::primary_hover] = {ch, cs, clamp01(a.l + step), 1};
  t[Role::primary_active] = {ch, cs, clamp01(a.l + 2 * step), 1};
  set(Role::secondary, {0.61f, 0.16f, 0.935f, 1}, {0.64f, 0.09f, 0.17f, 1});
  set(Role::secondary_hover, {0.61f, 0.16f, 0.9f, 1}, {0.64f, 0.09f, 0.2f, 1});
  set(Role::secondary_active, {0.61f, 0.16f, 0.86f, 1}, {0.64f, 0.09f, 0.23f, 1});
  set(Role::muted, {0.61f, 0.16f, 0.945f, 1}, {0.64f, 0.09f, 0.15f, 1});
  set(Role::accent, {0.61f, 0.2f, 0.93f, 1}, {0.64f, 0.09f, 0.2f, 1});
  set(Role::border, {0.61f, 0.14f, 0.89f, 1}, {0.64f, 0.08f, 0.22f, 1});
  set(Role::input, {0.61f, 0.12f, 0.8f, 1}, {0.64f, 0.08f, 0.28f, 1});
  t[Role::ring] = {ch, cs, clamp01(a.l), 0.55f};
  t[Role::selection] = {ch, cs, clamp01(a.l), 0.3f};
  return t;
}

const Theme* installed() { return state().theme.get(); }

std::uint64_t generation() { return state().generation; }

// Replacing the stored theme frees the previous one, so a pointer taken earlier from `installed()`
// must not be kept across this call. Without a QApplication the theme is still stored, counted and
// announced; only the Qt part is skipped.
void install(const Theme& theme) {
  auto& s = state();
  s.theme = std::make_unique<Theme>(theme);
  ++s.generation;
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // Done on the first install only: the code below puts its families in front of the current
    // font's, so repeating it would lengthen the list with each theme change.
    if (s.generation == 1) {
      // Every block is styled by the sheet; Fusion draws the rest the same on every platform.
      if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
      QFont font = QApplication::font();
      QStringList families{QStringLiteral("PingFang SC"), QStringLiteral("Noto Sans CJK SC")};
      families << font.families();
      font.setFamilies(families);
      QApplication::setFont(font);
    }
    QApplication::setPalette(palette_for(theme));
    app->setStyleSheet(style_sheet_for(theme));
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
  }
  emit notifier().installed();
}

// An explicit light or dark choice decides by itself and never touches the appearance source, so
// it does not create the platform's one either.
void sync(QWidget* /*window*/, model::Theme choice, const Accent& accent) {
  const bool dark =
      choice == model::Theme::dark || (choice != model::Theme::light && appearance().dark());
  if (const Theme* t = installed(); t != nullptr && t->dark == dark) return;
  install(build(dark, accent));
}

AppearanceSource& appearance() {
  auto& slot = source_slot();
  if (!slot) slot = platform_appearance();
  return *slot;
}

// Passing null empties the slot, and the next `appearance()` makes the platform's source again.
// References obtained from `appearance()` before this call are dead afterwards.
void set_appearance(std::unique_ptr<AppearanceSource> source) { source_slot() = std::move(source); }

// The new value is stored before the signal goes out, because a slot such as the one in
// `on_appearance` reads `dark()` while it runs.
void FixedAppearance::set_dark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  emit changed();
}

// `choice` is kept in the connection and called at each change, so whatever it captures has to
// stay valid as long as the window and the source are both there.
void on_appearance(QWidget* window, std::function<model::Theme()> choice) {
  QPointer<QWidget> w(window);
  // Connected to the window, so the observer goes with it; a replaced source takes its
  // connections with it, so tests install theirs before the window is built.
  QObject::connect(&appearance(), &AppearanceSource::changed, window,
                   [w, choice = std::move(choice)] {
                     if (w) sync(w, choice(), app_accent());
                   });
}

Notifier& notifier() {
  static Notifier* n = new Notifier;  // lives as long as the process
  return *n;
}

}  // namespace zirozuru_ui::theme
