#include "kit/update.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <map>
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
  if (widget->isEnabled() == on) return;
  if (!on) pass_focus(widget);
  widget->setEnabled(on);
}

void set_enabled(std::initializer_list<std::pair<QWidget*, bool>> states) {
  for (const auto& [w, on] : states)
    if (on) set_enabled(w, true);
  QWidget* holder = nullptr;
  for (const auto& [w, on] : states) {
    if (on) continue;
    const QWidget* focus = w->window()->focusWidget();
    if (focus != nullptr && (focus == w || w->isAncestorOf(focus)))
      holder = w;
    else
      set_enabled(w, false);
  }
  if (holder != nullptr) set_enabled(holder, false);
}

void show_if(QWidget* widget, bool on) {
  // A child that was never shown counts as hidden, yet it would appear with its parent: hiding
  // it must still be said.
  const bool hidden_on_purpose = widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
  if (on ? !widget->isHidden() : hidden_on_purpose) return;
  if (!on) pass_focus(widget);
  widget->setVisible(on);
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
  pass_focus(widget);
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

namespace {

const char* const kRecord = "zz_record";

// Where a control's focus may go when it leaves: its card, else its page or dialog.
bool bounds_focus(const QWidget* w) {
  const QVariant kind = w->property("zz");
  if (!kind.isValid()) return false;
  const QString k = kind.toString();
  return k == QLatin1String("card") || k == QLatin1String("page") || k == QLatin1String("dialog");
}

// Whether `w` stands on a list row (below `scope`) that `leaving` does not stand on.
bool on_another_record(const QWidget* w, const QWidget* leaving, const QWidget* scope) {
  for (const QWidget* p = w; p != nullptr && p != scope; p = p->parentWidget())
    if (p->property(kRecord).toBool() && p != leaving && !p->isAncestorOf(leaving)) return true;
  return false;
}

}  // namespace

void mark_record(QWidget* row) {
  if (row != nullptr) row->setProperty(kRecord, true);
}

void pass_focus(QWidget* leaving) {
  if (leaving == nullptr) return;
  // The window's own focus widget: a confirmation's action runs while its dialog is the active
  // window, and the focus comes back to the window where it was left.
  QWidget* focus = leaving->window()->focusWidget();
  if (focus == nullptr || (focus != leaving && !leaving->isAncestorOf(focus))) return;
  QWidget* scope = leaving->parentWidget();
  while (scope != nullptr && !bounds_focus(scope)) scope = scope->parentWidget();
  if (scope == nullptr) return;
  const auto takes = [&](QWidget* w) {
    return w != leaving && !leaving->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) &&
           w->isEnabled() && w->isVisible() && !on_another_record(w, leaving, scope);
  };
  // The scope's widgets in the order Tab goes through them; the chain runs through the whole
  // window and back, so it is read from the scope on, once round.
  std::vector<QWidget*> order;
  for (QWidget* w = scope->nextInFocusChain(); w != nullptr && w != scope;
       w = w->nextInFocusChain())
    if (scope->isAncestorOf(w)) order.push_back(w);
  const auto at = std::find(order.begin(), order.end(), focus);
  const auto next =
      std::find_if(at == order.end() ? order.begin() : std::next(at), order.end(), takes);
  if (next != order.end()) {
    (*next)->setFocus(Qt::OtherFocusReason);
    return;
  }
  const auto before = std::find_if(std::make_reverse_iterator(at), order.rend(), takes);
  if (before != order.rend()) {
    (*before)->setFocus(Qt::OtherFocusReason);
    return;
  }
  scope->setFocus(Qt::OtherFocusReason);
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

namespace {

// The sheet's height, and where on it the rows are put back when they come near an edge: a new
// row on top every second would take days to use up half of it.
constexpr int kSheetHeight = 8'000'000;
constexpr int kSheetMiddle = kSheetHeight / 2;
constexpr int kSheetMargin = 100'000;

}  // namespace

RowStack::RowStack(int gap) : gap_(gap), sheet_(new QWidget(this)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  sheet_->setGeometry(0, -kSheetMiddle, 0, kSheetHeight);
  // A row that changes asks the sheet, its parent, to lay out.
  sheet_->installEventFilter(this);
}

bool RowStack::eventFilter(QObject* watched, QEvent* event) {
  if (watched == sheet_ && event->type() == QEvent::LayoutRequest) {
    settle();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void RowStack::set_rows(std::vector<QWidget*> rows) {
  rows_.assign(rows.begin(), rows.end());
  // Placed with the rows' own layouts, which a render may still change: by `kit::settle`, else
  // from the event loop.
  QCoreApplication::postEvent(sheet_, new QEvent(QEvent::LayoutRequest));
}

int RowStack::row_height(QWidget* row, int width) {
  return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
}

int RowStack::total(int width) const {
  int height = 0;
  bool first = true;
  for (const auto& row : rows_) {
    if (row == nullptr || row->isHidden()) continue;
    if (!first) height += gap_;
    first = false;
    height += row_height(row, width);
  }
  return height;
}

int RowStack::heightForWidth(int width) const { return width == width_ ? height_ : total(width); }

// As a column layout answers: the widest row and the rows' heights one above the other. The
// height at a given width comes from `heightForWidth`.
QSize RowStack::sizeHint() const {
  QSize size;
  bool first = true;
  for (const auto& row : rows_) {
    if (row == nullptr || row->isHidden()) continue;
    const QSize hint = row->sizeHint();
    size = QSize(std::max(size.width(), hint.width()), size.height() + hint.height() + (first ? 0 : gap_));
    first = false;
  }
  return size;
}

QSize RowStack::minimumSizeHint() const {
  QSize size;
  bool first = true;
  for (const auto& row : rows_) {
    if (row == nullptr || row->isHidden()) continue;
    const QSize least = row->minimumSizeHint().expandedTo(row->minimumSize());
    size = QSize(std::max(size.width(), least.width()), size.height() + least.height() + (first ? 0 : gap_));
    first = false;
  }
  return size;
}

void RowStack::place() {
  const int width = this->width();
  std::vector<QWidget*> shown;
  // Where each row starts below the first.
  std::vector<int> offsets;
  std::vector<int> heights;
  shown.reserve(rows_.size());
  offsets.reserve(rows_.size());
  heights.reserve(rows_.size());
  int span = 0;
  for (const auto& row : rows_) {
    if (row == nullptr || row->isHidden()) continue;
    if (!shown.empty()) span += gap_;
    shown.push_back(row);
    offsets.push_back(span);
    heights.push_back(row_height(row, width));
    span += heights.back();
  }
  width_ = width;
  height_ = span;
  // The rows placed already vote for where the first row goes, each for the place that leaves it
  // where it is; the most of them stay. A row added on top, or one brought there from the bottom,
  // is then the only one placed.
  std::map<int, int> votes;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i]->parentWidget() == sheet_ && shown[i]->width() == width &&
        shown[i]->height() == heights[i])
      ++votes[shown[i]->y() - offsets[i]];
  int top = kSheetMiddle;
  int most = 0;
  for (const auto& [at, count] : votes)
    if (count > most) {
      most = count;
      top = at;
    }
  if (top < kSheetMargin || top + span > kSheetHeight - kSheetMargin) top = kSheetMiddle;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QRect at(0, top + offsets[i], width, heights[i]);
    if (shown[i]->geometry() != at) shown[i]->setGeometry(at);
  }
  const QRect sheet(0, -top, width, kSheetHeight);
  if (sheet_->geometry() != sheet) sheet_->setGeometry(sheet);
}

void RowStack::settle() {
  // Whatever asked for a pass is answered by this one.
  QCoreApplication::removePostedEvents(sheet_, QEvent::LayoutRequest);
  place();
  const int height = height_;
  if (height != told_) {
    told_ = height;
    updateGeometry();
  }
}


void RowStack::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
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
  QLayout* layout = page->layout();
  // A long list's rows are many and change one at a time: they are settled where they change.
  if (layout == nullptr && !page->children().isEmpty())
    if (auto* stack = dynamic_cast<RowStack*>(page)) {
      stack->settle();
      return;
    }
  for (QObject* child : page->children()) {
    // Every widget of the page passes here: a type check through the meta-object would cost more
    // than the walk.
    if (!child->isWidgetType()) continue;
    auto* w = static_cast<QWidget*>(child);
    if (!w->isHidden() && !w->isWindow()) settle(w);
  }
  // A layout laid out already, and not changed since, returns at once.
  if (layout != nullptr) layout->activate();
}

}  // namespace zirozuru_ui::kit
