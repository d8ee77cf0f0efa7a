#pragma once

// Feedback: toasts, copying to the clipboard, and confirmations before destructive or disruptive
// actions. All of them need a kit root in the window: `Root` wraps a window's content and hosts
// the toast layer and the dialogs. Without one a toast is logged as a warning and a confirmation
// as an error under "zirozuru_ui::kit", and nothing is shown.
//
// Thread safety: UI thread only.

#include "kit/text.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QPushButton;
class QVBoxLayout;

namespace zirozuru_ui::kit {

enum class Style : std::uint8_t;

// The kinds of toast; the value is what a toast's "kind" property carries. A type of its own, so
// neither a tone nor a bare number passes for one.
enum class ToastKind : std::uint8_t { success = 2, failure = 4 };
// The names the program uses.
inline constexpr ToastKind kSuccess = ToastKind::success;
inline constexpr ToastKind kFailure = ToastKind::failure;
inline constexpr int kToastMillis = 2600;
// A failure is read, not glanced at: its toast stays at least this long, longer texts longer.
inline constexpr int kFailureToastMillis = 6000;
inline constexpr int kFailureToastMaxMillis = 12000;
// How long a toast of `kind` with `text` stays.
int toast_millis(ToastKind kind, const QString& text);

// The root of a window's content: the theme's background, the content filling it, toasts in a
// layer above the content (stacked at the bottom centre, or at the top centre when that would
// cover the control that has focus, the button just clicked), and the dialogs opened on the
// window.
class Root : public QWidget {
  Q_OBJECT
 public:
  explicit Root(QWidget* content = nullptr, QWidget* parent = nullptr);
  // Replaces the content; the old content is deleted.
  void set_content(QWidget* content);
  QWidget* content() const { return content_; }

  // The toasts being shown, oldest first.
  QList<QWidget*> toasts() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend void toast(QWidget*, ToastKind, Text);
  void show_toast(ToastKind kind, const QString& text);
  void place_toasts();

  QVBoxLayout* layout_;
  QPointer<QWidget> content_;
  QWidget* toast_layer_;
};

// The kit root that `widget`'s window holds (or is); null when there is none.
Root* root_of(QWidget* widget);

// Shows a toast of `kind` with `text` without a close button, for 2.6 s, a failure for as long as
// `toast_millis` says: a widget named "toast" with the properties "kind", "text" and
// "duration_ms". A toast is as wide as the window allows before it wraps, and it does not break a
// file name or an address at its hyphens, dots or slashes.
void toast(QWidget* window, ToastKind kind, Text text);

// Puts `text` on the clipboard as plain text and confirms with the toast "已复制<label>".
void copy(QWidget* window, Text text, Text label);

// What a confirmation's action receives: the window it was asked in.
using ConfirmAction = std::function<void(QWidget* window)>;

// What confirming a question costs, which decides the button it opens on.
enum class Risk : std::uint8_t {
  // Nothing is lost (a copy, this device signed out): it opens on the confirm button.
  none,
  // What is there now is put back or written over (a restore, an import): it opens on "取消".
  replaces,
  // Something is deleted, reset or discarded: it opens on "取消", its confirm button in red.
  destroys,
};

// Asks before an action: a window-modal dialog with `title`, `body`, "dialog-cancel" ("取消") and
// "dialog-ok" (`confirm_label`, in red when `risk` destroys). It opens with the keyboard on
// "dialog-ok", or on "取消" when confirming replaces or destroys something: a key pressed by
// mistake then loses nothing. Escape or "取消" closes it without running the action; Enter
// presses the button the keyboard is on; "dialog-ok" runs the action once, while the dialog is
// still open, then closes it. A confirmation opened while another is open stacks above it.
void confirm(QWidget* window, Text title, Text body, Text confirm_label, Risk risk,
             ConfirmAction action);

// A footer button of a confirmation dialog: a click does exactly what Enter (confirm) or Escape
// (cancel) does.
QPushButton* dialog_button(std::string_view id, Text caption, Style style, bool confirms);

// The open confirmation dialog (objectName "confirm-dialog").
class ConfirmDialog : public QDialog {
  Q_OBJECT
 public:
  ConfirmDialog(QWidget* parent, QWidget* window, const QString& title, const QString& body,
                const QString& confirm_label, Risk risk, ConfirmAction action);
  // The button the keyboard starts on, and Enter presses while it is on neither.
  QPushButton* opening_button() const { return opening_; }
  // Runs the action (once per dialog) and closes.
  void confirm();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPointer<QWidget> window_;
  ConfirmAction action_;
  QPushButton* cancel_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* opening_ = nullptr;
  bool done_ = false;
};

// The confirmation dialogs open on `window`, lowest first.
QList<ConfirmDialog*> open_confirms(QWidget* window);

// Test seam: the next confirmation is answered without being shown: true runs its action at
// once, false drops it. Answers queue up in order.
void answer_next_confirm(bool confirm);
// The texts of the last confirmation the seam answered.
struct SeenConfirm {
  QString title;
  QString body;
  QString confirm_label;
  Risk risk = Risk::none;
  // Drawn in red: the risk destroys.
  bool danger = false;
};
std::optional<SeenConfirm> last_answered_confirm();

}  // namespace zirozuru_ui::kit
