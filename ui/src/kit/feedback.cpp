#include "kit/feedback.hpp"

#include "common/log.hpp"
#include "kit/blocks.hpp"
#include "kit/controls.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::kit {
namespace {

constexpr int kToastGap = 8;
constexpr int kToastMargin = 20;
constexpr int kToastMaxText = 640;
// The toast's margins, mark and spacing around its text.
constexpr int kToastChrome = 12 + 18 + 10 + 14;

bool is_wide(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) ||
         (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF) || c.isSurrogate();
}

// The text as the toast draws it: a word joiner after each "-", ".", "_" or "/" that stands
// between two letters or digits of a run, so that a file name or an address wraps as a whole
// (before or after it), not in the middle.
QString unbroken_runs(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    out += c;
    const bool joint = c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_') ||
                       c == QLatin1Char('/');
    if (joint && i > 0 && i + 1 < text.size()) {
      const QChar before = text[i - 1];
      const QChar after = text[i + 1];
      const auto in_run = [](QChar x) { return x.isLetterOrNumber() && !is_wide(x); };
      if (in_run(before) && in_run(after)) out += QChar(0x2060);
    }
  }
  return out;
}

auto log() { return common::logger_for("zirozuru_ui::kit"); }

bool is_toast(const QObject* o) {
  return o->objectName() == QLatin1String("toast") &&
         o->property("zz").toString() == QLatin1String("toast");
}

// A toast is an alert to assistive technology: it is announced when it shows, as a dialog would be.
QAccessibleInterface* toast_accessible(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String("QFrame") || !is_toast(object)) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::AlertMessage);
}

std::deque<bool>& seam_answers() {
  static std::deque<bool> answers;
  return answers;
}

std::optional<SeenConfirm>& seam_seen() {
  static std::optional<SeenConfirm> seen;
  return seen;
}

}  // namespace

int toast_millis(ToastKind kind, const QString& text) {
  if (kind != kFailure) return kToastMillis;
  // Some 8 characters a second, the short ones given the floor.
  const auto reading = static_cast<int>(std::min<qsizetype>(text.size(), 1000)) * 125;
  return std::clamp(reading, kFailureToastMillis, kFailureToastMaxMillis);
}

Root::Root(QWidget* content, QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)), toast_layer_(new QWidget(this)) {
  setProperty("zz", u"root"_s);
  setAttribute(Qt::WA_StyledBackground, true);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // The layer only places toasts; clicks pass through it to the content.
  toast_layer_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  toast_layer_->setObjectName(u"toast-layer"_s);
  // Shown only while it holds a toast: a layer over the whole window takes a paint event for
  // every change anywhere under it.
  toast_layer_->hide();
  if (content != nullptr) set_content(content);
}

void Root::set_content(QWidget* content) {
  if (content_) delete content_.data();
  content_ = content;
  if (content != nullptr) layout_->addWidget(content);
  toast_layer_->raise();
}

QList<QWidget*> Root::toasts() const {
  QList<QWidget*> out;
  for (QObject* o : toast_layer_->children())
    if (auto* w = qobject_cast<QWidget*>(o); w != nullptr && w->objectName() == u"toast"_s)
      out << w;
  return out;
}

void Root::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_toasts();
}

void Root::show_toast(ToastKind kind, const QString& text) {
  static const bool alerts = [] {
    QAccessible::installFactory(toast_accessible);
    return true;
  }();
  (void)alerts;
  auto* t = new QFrame(toast_layer_);
  t->setObjectName(u"toast"_s);
  t->setProperty("zz", u"toast"_s);
  t->setProperty("kind", static_cast<int>(kind));
  t->setProperty("text", text);
  const int millis = toast_millis(kind, text);
  t->setProperty("duration_ms", millis);
  t->setAccessibleName(text);
  auto* layout = new QHBoxLayout(t);
  layout->setContentsMargins(12, 10, 14, 10);
  layout->setSpacing(10);
  auto* mark = new QLabel(kind == kFailure ? QStringLiteral("!") : QStringLiteral("✓"));
  mark->setProperty("zz", u"toast-mark"_s);
  mark->setProperty("tone",
                    QString::fromLatin1(tone_key(kind == kFailure ? Tone::danger : Tone::success)));
  mark->setAlignment(Qt::AlignCenter);
  mark->setFixedSize(18, 18);
  auto* label = new QLabel(unbroken_runs(text));
  label->setObjectName(u"toast-text"_s);
  // The joiners only steer where lines break: a screen reader reads the text as it was given.
  label->setAccessibleName(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // A word-wrapped label asks for a narrow width; a toast reads on one line as far as the window
  // lets it (place_toasts narrows it to the window).
  QFont font = label->font();
  font.setPixelSize(14);  // the style sheet's size, not yet applied here
  const int one_line = QFontMetrics(font).horizontalAdvance(label->text()) + 4;
  label->setProperty("one_line", one_line);
  label->setMaximumWidth(kToastMaxText);
  layout->addWidget(mark, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  toast_layer_->setGeometry(rect());
  toast_layer_->show();
  t->show();
  QAccessibleEvent shown(t, QAccessible::Alert);
  QAccessible::updateAccessibility(&shown);
  QTimer::singleShot(millis, t, [t, this] {
    t->setParent(nullptr);
    t->deleteLater();
    place_toasts();
  });
  place_toasts();
  toast_layer_->raise();
}

void Root::place_toasts() {
  if (toast_layer_ == nullptr) return;
  toast_layer_->setGeometry(rect());
  const auto list = toasts();
  if (list.isEmpty()) {
    toast_layer_->hide();
    return;
  }
  const int room = std::max(120, width() - 2 * kToastMargin);
  std::vector<QSize> sizes;
  int stack = 0;
  for (QWidget* t : list) {
    if (auto* label = t->findChild<QLabel*>(u"toast-text"_s)) {
      const int text =
          std::min({kToastMaxText, label->property("one_line").toInt(), room - kToastChrome});
      if (label->minimumWidth() != std::max(0, text)) label->setMinimumWidth(std::max(0, text));
    }
    QSize s = t->sizeHint().boundedTo(QSize(room, 400));
    // A wrapped text is as tall as its lines at the width the toast gets.
    if (const int h = t->heightForWidth(s.width()); h > 0) s.setHeight(std::min(h, 400));
    sizes.push_back(s);
    stack += s.height() + (sizes.size() > 1 ? kToastGap : 0);
  }
  // At the bottom, unless the stack would hide the control in use: then at the top.
  bool top = false;
  if (QWidget* focus = QApplication::focusWidget();
      focus != nullptr && isAncestorOf(focus) && !list.isEmpty()) {
    const QRect used(focus->mapTo(this, QPoint(0, 0)), focus->size());
    int widest = 0;
    for (const QSize& s : sizes) widest = std::max(widest, s.width());
    const QRect bottom_stack((width() - widest) / 2, height() - kToastMargin - stack, widest,
                             stack);
    top = bottom_stack.intersects(used);
  }
  // Newest nearest the edge, older ones further in.
  int edge = top ? kToastMargin : height() - kToastMargin;
  for (qsizetype i = list.size() - 1; i >= 0; --i) {
    const QSize s = sizes[static_cast<std::size_t>(i)];
    const int y = top ? edge : edge - s.height();
    list[i]->setGeometry((width() - s.width()) / 2, y, s.width(), s.height());
    edge = top ? edge + s.height() + kToastGap : edge - s.height() - kToastGap;
  }
}

Root* root_of(QWidget* widget) {
  for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* r = qobject_cast<Root*>(w)) return r;
    if (w->isWindow()) {
      if (auto* r = w->findChild<Root*>()) return r;
    }
  }
  return nullptr;
}

void toast(QWidget* window, ToastKind kind, Text text) {
  Root* root = root_of(window);
  if (root == nullptr) {
    log()->warn("提示条显示不出来:{}", window == nullptr ? "窗口已经关闭" : "窗口里没有提示层");
    return;
  }
  root->show_toast(kind, text.q);
}

void copy(QWidget* window, Text text, Text label) {
  QGuiApplication::clipboard()->setText(text.q);
  toast(window, kSuccess, QString(QStringLiteral("已复制") + label.q));
}

ConfirmDialog::ConfirmDialog(QWidget* parent, QWidget* window, const QString& title,
                             const QString& body, const QString& confirm_label, Risk risk,
                             ConfirmAction action)
    : QDialog(parent), window_(window), action_(std::move(action)) {
  setObjectName(u"confirm-dialog"_s);
  setProperty("zz", u"dialog"_s);
  setWindowTitle(title);
  setAccessibleName(title);
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedWidth(400);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 20);
  layout->setSpacing(8);
  auto* t = new QLabel(title);
  t->setProperty("zz", u"dialog-title"_s);
  t->setWordWrap(true);
  auto* b = new QLabel(body);
  b->setProperty("zz", u"dialog-body"_s);
  b->setWordWrap(true);
  layout->addWidget(t);
  layout->addWidget(b);
  layout->addSpacing(12);
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  footer->addStretch(1);
  cancel_ = dialog_button("dialog-cancel", "取消", Style::secondary, false);
  ok_ = dialog_button("dialog-ok", confirm_label,
                      risk == Risk::destroys ? Style::danger : Style::primary, true);
  footer->addWidget(cancel_);
  footer->addWidget(ok_);
  layout->addLayout(footer);
  opening_ = risk == Risk::none ? ok_ : cancel_;
}

void ConfirmDialog::confirm() {
  // A second confirm (Enter, then a click) finds the first one done.
  if (done_) return;
  done_ = true;
  QPointer<ConfirmDialog> self(this);
  auto action = std::move(action_);
  action_ = nullptr;
  if (action && window_) action(window_.data());
  if (self) accept();
}

void ConfirmDialog::keyPressEvent(QKeyEvent* event) {
  // Enter presses the button the keyboard is on: on "取消", where a question that deletes opens,
  // it cancels. The kit's buttons are never auto-default, so the key reaches the dialog.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    const QWidget* focus = focusWidget();
    const QWidget* pressed = focus == cancel_ || focus == ok_ ? focus : opening_;
    if (pressed == ok_)
      confirm();
    else
      reject();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

QList<ConfirmDialog*> open_confirms(QWidget* window) {
  QList<ConfirmDialog*> out;
  if (window == nullptr) return out;
  // Stacked dialogs are parented one to the next: walk down from the window.
  QWidget* parent = window->window();
  for (;;) {
    ConfirmDialog* next = nullptr;
    for (auto* d : parent->findChildren<ConfirmDialog*>(Qt::FindDirectChildrenOnly))
      if (d->isVisible() && d->result() == 0) next = d;
    if (next == nullptr) break;
    out << next;
    parent = next;
  }
  return out;
}

void confirm(QWidget* window, Text title, Text body, Text confirm_label, Risk risk,
             ConfirmAction action) {
  Root* root = root_of(window);
  if (root == nullptr) {
    log()->error("对话框打不开:{}", window == nullptr ? "窗口已经关闭" : "窗口里没有对话框层");
    return;
  }
  if (auto& answers = seam_answers(); !answers.empty()) {
    const bool yes = answers.front();
    answers.pop_front();
    seam_seen() = SeenConfirm{title.q, body.q, confirm_label.q, risk, risk == Risk::destroys};
    if (yes && action) action(window);
    return;
  }
  const auto open = open_confirms(root->window());
  QWidget* parent = open.isEmpty() ? root->window() : open.back();
  auto* dialog =
      new ConfirmDialog(parent, window, title.q, body.q, confirm_label.q, risk, std::move(action));
  dialog->open();
  // Enter and Space then mean the same: both press the button the dialog opens on.
  dialog->opening_button()->setFocus();
}

QPushButton* dialog_button(std::string_view id, Text caption, Style style, bool confirms) {
  auto* b = button(id, std::move(caption), style);
  QObject::connect(b, &QPushButton::clicked, b, [b, confirms] {
    QWidget* w = b;
    while (w != nullptr && qobject_cast<ConfirmDialog*>(w) == nullptr) w = w->parentWidget();
    auto* dialog = qobject_cast<ConfirmDialog*>(w);
    if (dialog == nullptr) return;
    if (confirms)
      dialog->confirm();
    else
      dialog->reject();
  });
  return b;
}

void answer_next_confirm(bool confirm) { seam_answers().push_back(confirm); }

std::optional<SeenConfirm> last_answered_confirm() { return seam_seen(); }

}  // namespace zirozuru_ui::kit
