#pragma once

// The application's look: a light and a dark variant of 26 colour roles, built from a neutral
// grey base tinted blue-grey and from the application's accent. One theme is installed for the
// whole application at a time; installing one regenerates the application's style sheet and
// palette (which style every kit block by its role, tone or style property) and repaints every
// window. Painted parts (switches, bars) read `installed()` when they paint.
//
// Thread safety: UI thread only.

#include "model/enums.hpp"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class QColor;
class QWidget;

namespace zirozuru_ui::theme {

// Hue, saturation, lightness and alpha, each 0 to 1 (hue 1 = 360°).
struct Hsla {
  float h = 0;
  float s = 0;
  float l = 0;
  float a = 1;
  friend bool operator==(const Hsla&, const Hsla&) = default;
};

QColor to_qcolor(const Hsla& c);

struct Accent {
  Hsla light;
  Hsla dark;
  // From two colours 0xRRGGBB (the top byte is ignored).
  static Accent rgb(std::uint32_t light, std::uint32_t dark);
};

// The application's accent pair.
Accent app_accent();

enum class Role : std::uint8_t {
  background,
  foreground,
  card,
  card_foreground,
  primary,
  primary_foreground,
  primary_hover,
  primary_active,
  secondary,
  secondary_foreground,
  secondary_hover,
  secondary_active,
  muted,
  muted_foreground,
  accent,
  accent_foreground,
  destructive,
  destructive_foreground,
  destructive_hover,
  destructive_active,
  border,
  input,
  ring,
  overlay,
  selection,
  shadow,
};
inline constexpr std::size_t kRoleCount = 26;

struct Theme {
  bool dark = false;
  std::array<Hsla, kRoleCount> roles{};
  const Hsla& operator[](Role r) const { return roles[static_cast<std::size_t>(r)]; }
  Hsla& operator[](Role r) { return roles[static_cast<std::size_t>(r)]; }
};

// The complete theme for a mode.
Theme build(bool dark, const Accent& accent);

// The installed theme; null before the first sync.
const Theme* installed();

// Installs a theme now, whatever is installed: style sheet, palette, repaint of every window.
void install(const Theme& theme);

// Counts installs since start; a sync that finds the right mode installed leaves it unchanged.
std::uint64_t generation();

// Installs the theme that the appearance choice (a value outside the three follows the system) and
// the system appearance ask for, unless it is installed already. A different
// accent alone does not rebuild. `window` is the window whose appearance is followed; the system
// appearance is the same for every window here.
void sync(QWidget* window, model::Theme choice, const Accent& accent);

// The system's light or dark preference and its changes. Qt 6.4 reports no colour scheme: on a
// Linux desktop the freedesktop settings portal is asked over D-Bus; on the offscreen platform,
// or without a session bus, it is light. Tests install their own.
class AppearanceSource : public QObject {
  Q_OBJECT
 public:
  virtual bool dark() const = 0;
 signals:
  void changed();
};

// The source in use (the platform's, made on first use).
AppearanceSource& appearance();
// Replaces the source (tests); the old one is deleted.
void set_appearance(std::unique_ptr<AppearanceSource> source);

// A source whose answer is set by hand; set_dark emits changed when it differs.
class FixedAppearance : public AppearanceSource {
  Q_OBJECT
 public:
  explicit FixedAppearance(bool dark = false) : dark_(dark) {}
  bool dark() const override { return dark_; }
  void set_dark(bool dark);

 private:
  bool dark_;
};

// Re-syncs `window`'s theme whenever the system appearance changes, with the appearance choice
// `choice` reads then and the application's accent, for as long as the window lives.
void on_appearance(QWidget* window, std::function<model::Theme()> choice);

// Emits installed() after every install (on the UI thread).
class Notifier : public QObject {
  Q_OBJECT
 signals:
  void installed();
};
Notifier& notifier();

}  // namespace zirozuru_ui::theme
