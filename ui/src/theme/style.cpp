#include "theme/style.hpp"

#include "kit/tone.hpp"

#include <QColor>
#include <QFontDatabase>

#include <algorithm>

namespace zirozuru_ui::kit {

ToneColours tone_colours(const theme::Theme& theme, Tone tone) {
  using theme::Role;
  float hue = 0;
  float saturation = 0;
  switch (tone) {
    case Tone::success:
      hue = 0.38f;
      saturation = 0.62f;
      break;
    case Tone::warning:
      hue = 0.10f;
      saturation = 0.85f;
      break;
    case Tone::danger:
      hue = 0.0f;
      saturation = 0.72f;
      break;
    case Tone::accent:
      hue = std::clamp(theme[Role::primary].h, 0.0f, 1.0f);
      saturation = std::clamp(theme[Role::primary].s, 0.0f, 1.0f);
      break;
    default:
      return {theme[Role::muted], theme[Role::muted_foreground]};
  }
  saturation = std::min(saturation, theme.dark ? 0.8f : 0.9f);
  if (theme.dark) return {{hue, saturation, 0.5f, 0.18f}, {hue, saturation, 0.74f, 1.0f}};
  return {{hue, saturation, 0.5f, 0.12f}, {hue, saturation, 0.3f, 1.0f}};
}

}  // namespace zirozuru_ui::kit

namespace zirozuru_ui::theme {

QString css(const Hsla& c) {
  const QColor q = to_qcolor(c);
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(q.red())
      .arg(q.green())
      .arg(q.blue())
      .arg(QString::number(q.alphaF(), 'f', 3));
}

QPalette palette_for(const Theme& t) {
  QPalette p;
  auto c = [&](Role r) { return to_qcolor(t[r]); };
  p.setColor(QPalette::Window, c(Role::background));
  p.setColor(QPalette::WindowText, c(Role::foreground));
  p.setColor(QPalette::Base, c(Role::card));
  p.setColor(QPalette::AlternateBase, c(Role::muted));
  p.setColor(QPalette::Text, c(Role::foreground));
  p.setColor(QPalette::Button, c(Role::secondary));
  p.setColor(QPalette::ButtonText, c(Role::secondary_foreground));
  p.setColor(QPalette::BrightText, c(Role::destructive));
  p.setColor(QPalette::Highlight, c(Role::primary));
  p.setColor(QPalette::HighlightedText, c(Role::primary_foreground));
  p.setColor(QPalette::Link, c(Role::primary));
  p.setColor(QPalette::LinkVisited, c(Role::primary));
  p.setColor(QPalette::PlaceholderText, c(Role::muted_foreground));
  p.setColor(QPalette::ToolTipBase, c(Role::card));
  p.setColor(QPalette::ToolTipText, c(Role::foreground));
  p.setColor(QPalette::Light, c(Role::card));
  p.setColor(QPalette::Midlight, c(Role::muted));
  p.setColor(QPalette::Mid, c(Role::border));
  p.setColor(QPalette::Dark, c(Role::input));
  p.setColor(QPalette::Shadow, c(Role::shadow));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, c(Role::muted_foreground));
  return p;
}

QString style_sheet_for(const Theme& t) {
  auto c = [&](Role r) { return css(t[r]); };
  QString s;
  // Selectors and bodies come as literals (UTF-8) or as built strings.
  auto rule = [&](QAnyStringView selector, QAnyStringView body) {
    s += selector.toString() + QStringLiteral(" { ") + body.toString() + QStringLiteral(" }\n");
  };
  const QString mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();

  rule("QWidget", QStringLiteral("color: %1; font-size: 14px;").arg(c(Role::foreground)));
  rule("QWidget[zz=\"root\"], QDialog, QScrollArea[zz=\"scroll\"] > QWidget > QWidget[zz=\"page\"]",
       QStringLiteral("background: %1;").arg(c(Role::background)));
  rule("QScrollArea[zz=\"scroll\"], QScrollArea[zz=\"scroll\"] > QWidget",
       "background: transparent; border: none;");

  // Text styles.
  rule("QLabel[zz=\"text\"]", "font-size: 14px;");
  rule("QLabel[zz=\"mono\"]",
       QStringLiteral("font-size: 13px; font-family: \"Menlo\", \"DejaVu Sans Mono\", \"%1\";")
           .arg(mono));
  rule("QLabel[zz=\"hint\"], QLabel[zz=\"row-label\"], QLabel[zz=\"section-text\"]",
       QStringLiteral("color: %1;").arg(c(Role::muted_foreground)));
  rule("QLabel[zz=\"hint\"]", "font-size: 12px;");
  rule("QLabel[zz=\"strong\"]", "font-size: 14px; font-weight: 600;");
  rule("QLabel[zz=\"heading\"], QLabel[zz=\"section-title\"]",
       "font-size: 16px; font-weight: 600;");
  rule("QLabel[zz=\"figure\"]", "font-size: 22px; font-weight: 700;");
  rule("QLabel[zz=\"stat-value\"]", "font-size: 24px; font-weight: 700;");

  // Badges and notices by tone.
  using kit::Tone;
  for (Tone tone : {Tone::success, Tone::warning, Tone::danger, Tone::accent, Tone::muted}) {
    const auto colours = kit::tone_colours(t, tone);
    const QString key = QString::fromLatin1(kit::tone_key(tone));
    rule(QStringLiteral("QLabel[zz=\"badge\"][tone=\"%1\"], QLabel[zz=\"notice\"][tone=\"%1\"], "
                        "QFrame[zz=\"notice-box\"][tone=\"%1\"]")
             .arg(key),
         QStringLiteral("background: %1; color: %2;")
             .arg(css(colours.background), css(colours.text)));
    rule(QStringLiteral("QFrame[zz=\"notice-box\"][tone=\"%1\"] QLabel").arg(key),
         QStringLiteral("background: transparent; color: %1; font-size: 14px;")
             .arg(css(colours.text)));
  }
  rule("QLabel[zz=\"badge\"]",
       "font-size: 12px; font-weight: 500; padding: 2px 8px; border-radius: 9px;");
  rule("QLabel[zz=\"notice\"]", "font-size: 14px; padding: 10px 12px; border-radius: 10px;");
  rule("QFrame[zz=\"notice-box\"]", "border: none; border-radius: 10px;");

  // Surfaces.
  rule("QFrame[zz=\"card\"]",
       QStringLiteral("background: %1; border: 1px solid %2; border-radius: 12px;")
           .arg(c(Role::card), c(Role::border)));
  // A card holds the focus only when the control that had it left and none of the card's own
  // could take it: the ring shows where the keyboard now stands.
  rule("QFrame[zz=\"card\"]:focus", QStringLiteral("border-color: %1;").arg(c(Role::ring)));
  rule("QLabel[zz=\"snippet\"], QFrame[zz=\"card\"] QLabel[zz=\"snippet\"]",
       QStringLiteral(
           "font-size: 13px; font-family: \"Menlo\", \"DejaVu Sans Mono\", \"%1\"; padding: 10px; "
           "border-radius: 8px; background: %2;")
           .arg(mono, c(Role::muted)));
  rule("QFrame[zz=\"well\"]",
       QStringLiteral("background: %1; border: none; border-radius: 8px;").arg(c(Role::muted)));
  rule("QFrame[zz=\"well\"] QLabel", "background: transparent;");
  rule("QFrame[zz=\"divider\"]",
       QStringLiteral("background: %1; border: none;").arg(c(Role::border)));

  // Buttons: default, primary, ghost, danger; small; disabled.
  const QString button_base = QStringLiteral(
      "border-radius: 8px; padding: 6px 14px; font-size: 14px; font-weight: 500; border: 1px solid %1;");
  rule("QPushButton", button_base.arg(c(Role::border)) +
                          QStringLiteral("background: %1; color: %2;")
                              .arg(c(Role::secondary), c(Role::secondary_foreground)));
  rule("QPushButton:hover", QStringLiteral("background: %1;").arg(c(Role::secondary_hover)));
  rule("QPushButton:pressed, QPushButton:checked",
       QStringLiteral("background: %1;").arg(c(Role::secondary_active)));
  rule("QPushButton[zz_button=\"primary\"]",
       QStringLiteral("background: %1; color: %2; border-color: %1;")
           .arg(c(Role::primary), c(Role::primary_foreground)));
  rule("QPushButton[zz_button=\"primary\"]:hover",
       QStringLiteral("background: %1; border-color: %1;").arg(c(Role::primary_hover)));
  rule("QPushButton[zz_button=\"primary\"]:pressed",
       QStringLiteral("background: %1; border-color: %1;").arg(c(Role::primary_active)));
  rule("QPushButton[zz_button=\"danger\"]",
       QStringLiteral("background: %1; color: %2; border-color: %1;")
           .arg(c(Role::destructive), c(Role::destructive_foreground)));
  rule("QPushButton[zz_button=\"danger\"]:hover",
       QStringLiteral("background: %1; border-color: %1;").arg(c(Role::destructive_hover)));
  rule("QPushButton[zz_button=\"danger\"]:pressed",
       QStringLiteral("background: %1; border-color: %1;").arg(c(Role::destructive_active)));
  rule("QPushButton[zz_button=\"ghost\"]",
       QStringLiteral("background: transparent; color: %1; border-color: transparent;")
           .arg(c(Role::foreground)));
  rule("QPushButton[zz_button=\"ghost\"]:hover",
       QStringLiteral("background: %1;").arg(c(Role::accent)));
  rule("QPushButton[zz_size=\"small\"]", "padding: 3px 8px; font-size: 13px; border-radius: 6px;");
  rule("QPushButton:focus", QStringLiteral("border: 1px solid %1;").arg(c(Role::ring)));
  rule("QPushButton:disabled, QPushButton[zz_button]:disabled",
       QStringLiteral("background: %1; color: %2; border-color: %1;")
           .arg(c(Role::muted), c(Role::muted_foreground)));
  rule("QPushButton[zz_button=\"ghost\"]:disabled",
       QStringLiteral("background: transparent; border-color: transparent;"));
  // A busy button looks as one that is off, whatever the pointer does, yet keeps the focus ring:
  // the keyboard is still on it.
  rule(
      "QPushButton[zz_button][zz_busy=\"true\"], QPushButton[zz_button][zz_busy=\"true\"]:hover, "
      "QPushButton[zz_button][zz_busy=\"true\"]:pressed",
      QStringLiteral("background: %1; color: %2; border-color: %1;")
          .arg(c(Role::muted), c(Role::muted_foreground)));
  rule(
      "QPushButton[zz_button=\"ghost\"][zz_busy=\"true\"], "
      "QPushButton[zz_button=\"ghost\"][zz_busy=\"true\"]:hover, "
      "QPushButton[zz_button=\"ghost\"][zz_busy=\"true\"]:pressed",
      QStringLiteral("background: transparent; border-color: transparent;"));
  rule("QPushButton[zz_button][zz_busy=\"true\"]:focus",
       QStringLiteral("border-color: %1;").arg(c(Role::ring)));

  // Segmented control.
  rule("QFrame[zz=\"segmented\"]",
       QStringLiteral("background: %1; border-radius: 8px;").arg(c(Role::muted)));
  rule("QFrame[zz=\"segmented\"] QPushButton",
       QStringLiteral("background: transparent; border: 1px solid transparent; color: %1; "
                      "padding: 4px 12px; border-radius: 6px;")
           .arg(c(Role::muted_foreground)));
  rule("QFrame[zz=\"segmented\"] QPushButton:hover",
       QStringLiteral("color: %1;").arg(c(Role::foreground)));
  rule("QFrame[zz=\"segmented\"] QPushButton:checked",
       QStringLiteral("background: %1; color: %2; border-color: %3;")
           .arg(c(Role::card), c(Role::foreground), c(Role::border)));

  // Text inputs and selects.
  const QString field =
      QStringLiteral(
          "background: %1; border: 1px solid %2; border-radius: 8px; padding: 5px 10px; "
          "selection-background-color: %3; selection-color: %4;")
          .arg(c(Role::card), c(Role::input), c(Role::selection), c(Role::foreground));
  rule("QLineEdit, QPlainTextEdit, QComboBox", field);
  rule("QPlainTextEdit", "padding: 3px 6px;");
  rule("QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus",
       QStringLiteral("border: 1px solid %1;").arg(c(Role::primary)));
  rule("QLineEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled",
       QStringLiteral("background: %1; color: %2;").arg(c(Role::muted), c(Role::muted_foreground)));
  rule("QComboBox::drop-down", "border: none; width: 22px;");
  rule("QComboBox QAbstractItemView",
       QStringLiteral("background: %1; border: 1px solid %2; selection-background-color: %3; "
                      "selection-color: %4; outline: none;")
           .arg(c(Role::card), c(Role::border), c(Role::accent), c(Role::accent_foreground)));

  // Progress bar.
  rule("QProgressBar",
       QStringLiteral("background: %1; border: none; border-radius: 3px; max-height: 6px; "
                      "min-height: 6px;")
           .arg(c(Role::muted)));
  rule("QProgressBar::chunk",
       QStringLiteral("background: %1; border-radius: 3px;").arg(c(Role::primary)));

  // Scroll bars: slim, no arrows.
  rule("QScrollBar:vertical", "background: transparent; width: 10px; margin: 2px;");
  rule("QScrollBar:horizontal", "background: transparent; height: 10px; margin: 2px;");
  rule("QScrollBar::handle",
       QStringLiteral("background: %1; border-radius: 3px; min-height: 24px; min-width: 24px;")
           .arg(c(Role::input)));
  rule("QScrollBar::add-line, QScrollBar::sub-line", "width: 0; height: 0;");
  rule("QScrollBar::add-page, QScrollBar::sub-page", "background: transparent;");

  // Toasts and dialogs.
  rule("QFrame[zz=\"toast\"]",
       QStringLiteral("background: %1; border: 1px solid %2; border-radius: 10px;")
           .arg(c(Role::card), c(Role::border)));
  rule("QFrame[zz=\"toast\"] QLabel", "background: transparent; border: none;");
  rule("QLabel[zz=\"toast-mark\"]", "font-size: 12px; font-weight: 700; border-radius: 9px;");
  for (Tone tone : {Tone::success, Tone::danger}) {
    const auto colours = kit::tone_colours(t, tone);
    const QString key = QString::fromLatin1(kit::tone_key(tone));
    rule(QStringLiteral("QLabel[zz=\"toast-mark\"][tone=\"%1\"]").arg(key),
         QStringLiteral("background: %1; color: %2;")
             .arg(css(colours.background), css(colours.text)));
  }
  rule("QDialog[zz=\"dialog\"]", QStringLiteral("background: %1;").arg(c(Role::card)));
  rule("QLabel[zz=\"dialog-title\"]", "font-size: 16px; font-weight: 600;");
  rule("QLabel[zz=\"dialog-body\"]", QStringLiteral("color: %1;").arg(c(Role::muted_foreground)));
  rule("QToolTip", QStringLiteral("background: %1; color: %2; border: 1px solid %3;")
                       .arg(c(Role::card), c(Role::foreground), c(Role::border)));
  return s;
}

}  // namespace zirozuru_ui::theme
