#include "kit/update.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::kit {

void set_text(QLabel* label, const Text& text) {
  if (label->text() != text.q) label->setText(text.q);
}

void set_button(QPushButton* button, const Text& label, bool enabled) {
  if (button->text() != label.q) button->setText(label.q);
  // Screen readers announce the accessible name: it follows the label, busy texts included.
  if (button->accessibleName() != label.q) button->setAccessibleName(label.q);
  set_enabled(button, enabled);
}

void set_tone(QWidget* widget, Tone tone) {
  const QString value = QString::fromLatin1(tone_key(tone));
  if (widget->property("tone").toString() == value) return;
  widget->setProperty("tone", value);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

void set_badge(QLabel* label, const Text& text, Tone tone) {
  set_text(label, text);
  set_tone(label, tone);
}

void set_enabled(QWidget* widget, bool on) {
  if (widget->isEnabled() != on) widget->setEnabled(on);
}

void show_if(QWidget* widget, bool on) {
  // A child that was never shown counts as hidden, yet it would appear with its parent: hiding
  // it must still be said.
  const bool hidden_on_purpose = widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
  if (on ? widget->isHidden() : !hidden_on_purpose) widget->setVisible(on);
}

void set_checked(QAbstractButton* button, bool on) {
  if (button->isChecked() == on) return;
  const QSignalBlocker quiet(button);
  button->setChecked(on);
}

void set_id(QObject* object, const QString& id) {
  if (object->objectName() != id) object->setObjectName(id);
}

int layout_position(QWidget* container, QWidget* child) {
  QLayout* layout = container->layout();
  return layout == nullptr ? -1 : layout->indexOf(child);
}

void insert(QWidget* container, int position, QWidget* child) {
  QLayout* layout = container->layout();
  if (layout == nullptr) return;
  if (layout->indexOf(child) >= 0) layout->removeWidget(child);
  if (auto* b = qobject_cast<QBoxLayout*>(layout)) {
    const int factor = grows(child) ? 1 : 0;
    if (b->direction() == QBoxLayout::LeftToRight) b->insertWidget(position, child, factor, Qt::AlignVCenter);
    else b->insertWidget(position, child, factor);
    return;
  }
  // The wrapping layouts only append: take what stands from `position` on, append the child,
  // then put the rest back.
  std::vector<QLayoutItem*> after;
  while (layout->count() > position) after.push_back(layout->takeAt(position));
  layout->addWidget(child);
  for (QLayoutItem* item : after) layout->addItem(item);
}

namespace {

std::vector<QWidget*> tab_stops(QWidget* row) {
  std::vector<QWidget*> out;
  if (row == nullptr) return out;
  if (row->focusPolicy() & Qt::TabFocus) out.push_back(row);
  for (QWidget* w : row->findChildren<QWidget*>())
    if (w->focusPolicy() & Qt::TabFocus) out.push_back(w);
  return out;
}

}  // namespace

void chain_focus(QWidget* row, QWidget* before, QWidget* container) {
  const std::vector<QWidget*> stops = tab_stops(row);
  if (stops.empty()) return;
  QWidget* anchor = nullptr;
  if (const auto previous = tab_stops(before); !previous.empty()) anchor = previous.back();
  if (anchor == nullptr) {
    for (QWidget* w = container->previousInFocusChain(); w != nullptr && w != container;
         w = w->previousInFocusChain()) {
      if (w->isWindow()) break;
      if ((w->focusPolicy() & Qt::TabFocus) && !container->isAncestorOf(w)) {
        anchor = w;
        break;
      }
    }
  }
  if (anchor == nullptr) return;
  QWidget* last = anchor;
  for (QWidget* w : stops) {
    QWidget::setTabOrder(last, w);
    last = w;
  }
}

void discard(QWidget* widget) {
  widget->hide();
  if (QWidget* parent = widget->parentWidget())
    if (QLayout* layout = parent->layout()) layout->removeWidget(widget);
  widget->setParent(nullptr);
  widget->deleteLater();
}

void show_added(QWidget* child) {
  if (child->testAttribute(Qt::WA_WState_ExplicitShowHide) && child->isHidden()) return;
  if (child->parentWidget() != nullptr && child->parentWidget()->isVisible()) child->show();
}

void keep_focus_from(QWidget* leaving, QWidget* keeper) {
  if (leaving == nullptr || keeper == nullptr) return;
  QWidget* focus = QApplication::focusWidget();
  if (focus != nullptr && (focus == leaving || leaving->isAncestorOf(focus))) keeper->setFocus(Qt::OtherFocusReason);
}

const MeasuredColumn::Measured& MeasuredColumn::measure(int width) const {
  for (const auto& m : measured_)
    if (m.width == width) return m;
  Measured& m = measured_[next_++ % std::size(measured_)];
  m.height = QVBoxLayout::heightForWidth(width);
  m.width = width;
  // The box layout measures both at once and asks for the height again (through this layout,
  // which now has it) before it answers the minimum it measured with it.
  m.minimum = QVBoxLayout::minimumHeightForWidth(width);
  return m;
}

int MeasuredColumn::heightForWidth(int width) const {
  if (!hasHeightForWidth()) return -1;
  return measure(width).height;
}

int MeasuredColumn::minimumHeightForWidth(int width) const {
  if (!hasHeightForWidth()) return -1;
  return measure(width).minimum;
}

void MeasuredColumn::invalidate() {
  for (auto& m : measured_) m.width = -1;
  QVBoxLayout::invalidate();
}

QWidget* list_column(float gap, std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  // Styled and filled as kit::column is.
  w->setProperty("zz", u"column"_s);
  auto* layout = new MeasuredColumn(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(static_cast<int>(std::lround(gap)));
  for (QWidget* item : items) add(w, item);
  return w;
}

LayoutHold::LayoutHold(QWidget* container) : layout_(container != nullptr ? container->layout() : nullptr) {
  if (layout_ == nullptr) return;
  was_enabled_ = layout_->isEnabled();
  layout_->setEnabled(false);
}

LayoutHold::~LayoutHold() {
  if (layout_ == nullptr) return;
  layout_->setEnabled(was_enabled_);
  // What changed while it was held asked for a layout pass; make sure one comes.
  layout_->invalidate();
}

void settle(QWidget* page) {
  for (QObject* child : page->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w != nullptr && !w->isHidden() && !w->isWindow()) settle(w);
  }
  // A layout laid out already, and not changed since, returns at once.
  if (QLayout* layout = page->layout()) layout->activate();
}

}  // namespace zirozuru_ui::kit
