#pragma once

// The kit's controls. Every control carries its element id as objectName and its visible text or
// label as accessible name; tests and the accessibility tree find it by them. A handler given
// here runs on user actions only: a refresh that sets a control's state programmatically
// (setChecked, set_selected, setValue) does not call it.
//
// Thread safety: UI thread only.

#include "kit/text.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class QButtonGroup;
class QProgressBar;
class QWheelEvent;

namespace zirozuru_ui::kit {

enum class Style : std::uint8_t {
  standard,   // the default look: a quiet secondary fill
  primary,    // a card's main action, in the accent
  ghost,      // no fill until hovered; goes with the small size
  danger,     // destructive, in red
  secondary,  // the dialog's cancel button
};
enum class Size : std::uint8_t { normal, small };

// The kit's push button (kit::button and the segments build it). Assistive technology reads it
// as what it shows now, also after a page's own setText, and its press or toggle action is a
// click: the same handler runs as for the mouse.
class Button : public QPushButton {
  Q_OBJECT
 public:
  explicit Button(const QString& label);
};

// A chip: a small ghost button for one item of a wrapping list (a model's name). It asks for its
// whole label, and where its line is narrower it is cut with "…" at its end rather than at both
// sides; the whole label is then its tooltip, and always what assistive technology reads. Its
// minimum keeps only the label's first few characters, so a long label never makes its row
// wider than the page.
class Chip : public Button {
  Q_OBJECT
 public:
  explicit Chip(const QString& label);
  QSize minimumSizeHint() const override;
  // The label as it is drawn at the chip's width: whole, or cut with "…".
  QString shown() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
// A chip ("id-index") for a list that wraps (kit::flow).
QPushButton* chip(std::string_view id, std::uint64_t index, Text label);

// A button with an element id and a label. Never a dialog's default button: Enter goes where the
// kit says, not to whichever button had focus last.
QPushButton* button(std::string_view id, Text label, Style style = Style::standard,
                    Size size = Size::normal);
// For buttons repeated in a list: the id gets "-<index>" ("model-chip-0").
QPushButton* button(std::string_view id, std::uint64_t index, Text label,
                    Style style = Style::standard, Size size = Size::normal);
// Restyles an existing button (a refresh that changes its role).
void set_style(QPushButton* button, Style style, Size size = Size::normal);

// "id-index".
QString indexed(std::string_view id, std::uint64_t index);

// Set on a control whose accessible name was given on purpose (`set_name`), which assistive
// technology then reads instead of the label it shows.
inline constexpr const char* kNamed = "zz_named";
// Whose a control repeated on every row or card is (`set_whose`): assistive technology reads it
// after the label the control shows ("写入配置 Codex").
inline constexpr const char* kWhose = "zz_whose";

// An on/off switch with its label to the right; painted from the installed theme. Its accessible
// toggle action is a click, so `on_change` runs for it as for the mouse. A label longer than the
// room its line leaves (a provider's name) is cut with "…"; the whole label is then its tooltip.
// It never grows wider than its label: a click beside it does nothing.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  Switch(std::string_view id, Text label);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
// `on_change` receives the new state when the user flips it.
Switch* toggle(std::string_view id, Text label, bool on, std::function<void(bool)> on_change);

// A segmented control: one exclusive choice among a few labels. Segment i has the id
// "<id>-<i>"; `on_pick` receives the position the user picked. The segments stand on one line,
// and wrap onto more in a window too narrow for them.
//
// It is one stop of the Tab order, on the selected segment; the arrow keys pick the segment
// beside it, as they do in a group of radio buttons.
class Segmented : public QFrame {
  Q_OBJECT
 public:
  Segmented(std::string_view id, const std::vector<Text>& items, int selected,
            std::function<void(int)> on_pick);
  int selected() const;
  void set_selected(int position);
  // What the choice is about ("密钥与凭据"), when the page holds more than one such control: it
  // names the control, and every segment reads it after its label ("遮蔽 密钥与凭据").
  void set_whose(const Text& whose);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Only the selected segment is a Tab stop; the others take the focus from the pointer.
  void follow_selection();

  QButtonGroup* group_;
};

// The select of the forms (form::select builds it): a combo box that draws its own chevron in
// the theme's muted text colour, since the style sheet replaces the platform's arrow. Its width
// is its column's, never its longest option's: the chosen option is cut with "…" where it does
// not fit (and is then its tooltip); the open list is as wide as its options need. It changes
// only when the user chooses: opened and chosen from, or from the keyboard. The wheel over it
// scrolls the page, focused or not (a select clicked and closed again keeps the focus, and the
// next notch would change it unseen). Assistive technology names it by its accessible name (the
// caption above it) and reads the choice as its value and its text.
class Select : public QComboBox {
  Q_OBJECT
 public:
  explicit Select(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
};

// A thin progress bar; `value` from 0 to 1 (clamped). Assistive technology names it `label`: what
// it measures, as the text beside it says.
QProgressBar* progress(std::string_view id, Text label, double value);
void set_progress(QProgressBar* bar, double value);

// A scroll area whose content is resized with it and whose vertical scroll bar stands exactly when
// the content is taller than the area at the area's full width. QScrollArea decides at the width
// the content has at that moment: content that fits at the full width but not beside the bar is
// then kept in whichever of its two layouts it happened to reach first, which the order of events
// decides. Here the sizes alone decide, so a page settles one layout whatever the timing.
class Scroll : public QScrollArea {
  Q_OBJECT
 public:
  explicit Scroll(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void settle_bar();
};

// A frameless scroll area on the window's background around `content`, vertical only.
QScrollArea* scroll(std::string_view id, QWidget* content);

// Runs `fn` after the current event (an update, a click handler) has finished, unless `context`
// is gone by then.
void defer(QObject* context, std::function<void()> fn);

}  // namespace zirozuru_ui::kit
