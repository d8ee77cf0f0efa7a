#include "kit/update.hpp"

#include "kit/blocks.hpp"
#include "kit/controls.hpp"
#include "theme/theme.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::kit {

void set_text(QLabel* label, const Text& text) {
  if (label->text() == text.q) return;
  if (auto* kit_label = qobject_cast<Label*>(label))
    kit_label->change_text(text.q);
  else
    label->setText(text.q);
}

namespace {

// What a button's accessible name is with `label`: the label, then whose the button is.
QString name_with(const QString& label, const QAbstractButton* button) {
  const QString whose = button->property(kWhose).toString();
  return whose.isEmpty() ? label : label + QLatin1Char(' ') + whose;
}

}  // namespace

void set_button(QPushButton* button, const Text& label, bool enabled) {
  if (button->text() != label.q) button->setText(label.q);
  // Screen readers announce the accessible name: it follows the label, busy texts included.
  const QString name = name_with(label.q, button);
  if (button->accessibleName() != name) button->setAccessibleName(name);
  if (button->property(kNamed).toBool()) button->setProperty(kNamed, false);
  set_enabled(button, enabled);
}

void set_whose(QAbstractButton* control, const Text& whose) {
  if (control->property(kWhose).toString() == whose.q) return;
  control->setProperty(kWhose, whose.q);
  const QString name = name_with(control->text(), control);
  if (control->accessibleName() != name) control->setAccessibleName(name);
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
  const bool hidden_on_purpose =
      widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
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

void set_name(QWidget* widget, const Text& name) {
  if (widget->accessibleName() != name.q) widget->setAccessibleName(name.q);
  if (!widget->property(kNamed).toBool()) widget->setProperty(kNamed, true);
}

int layout_position(QWidget* container, QWidget* child) {
  if (auto* sheet = qobject_cast<RowSheet*>(container)) return sheet->position(child);
  QLayout* layout = container->layout();
  return layout == nullptr ? -1 : layout->indexOf(child);
}

void insert(QWidget* container, int position, QWidget* child) {
  QLayout* layout = container->layout();
  if (layout == nullptr) return;
  if (layout->indexOf(child) >= 0) layout->removeWidget(child);
  if (auto* b = qobject_cast<QBoxLayout*>(layout)) {
    const int factor = grows(child) ? 1 : 0;
    if (b->direction() == QBoxLayout::LeftToRight)
      b->insertWidget(position, child, factor, across(container));
    else
      b->insertWidget(position, child, factor);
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

// The last control of `w` on screen (itself when it has none inside).
QWidget* last_stop(QWidget* w) {
  const std::vector<QWidget*> children = drawn_children(w);
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (QWidget* found = last_stop(*it)) return found;
  return is_tab_stop(w) ? w : nullptr;
}

// The last control drawn before `w` in its window: in what comes before it in its container, or
// the container itself, or what comes before that, out to the window.
QWidget* stop_before(QWidget* w) {
  for (QWidget* node = w; node != nullptr && !node->isWindow(); node = node->parentWidget()) {
    QWidget* parent = node->parentWidget();
    if (parent == nullptr) break;
    const std::vector<QWidget*> siblings = drawn_children(parent);
    auto at = std::find(siblings.begin(), siblings.end(), node);
    while (at != siblings.begin())
      if (QWidget* found = last_stop(*--at)) return found;
    if (is_tab_stop(parent)) return parent;
  }
  return nullptr;
}

}  // namespace

void chain_focus(QWidget* row) {
  const std::vector<QWidget*> stops = tab_stops(row);
  if (stops.empty()) return;
  QWidget* last = stop_before(row);
  for (QWidget* w : stops) {
    if (last != nullptr) QWidget::setTabOrder(last, w);
    last = w;
  }
}

namespace {

// Assistive technology reads a widget's children in the order they were made: each row is put
// before the one under it, from the bottom up, so that only rows out of place move.
bool restack(QWidget* parent, const std::vector<QWidget*>& rows) {
  bool moved = false;
  const QObjectList& children = parent->children();
  for (std::size_t i = rows.size(); i-- > 1;) {
    QWidget* w = rows[i - 1];
    QWidget* under = rows[i];
    if (children.indexOf(w) > children.indexOf(under)) {
      w->stackUnder(under);
      moved = true;
    }
  }
  return moved;
}

void place_on_sheet(RowSheet* list, const std::vector<QWidget*>& rows) {
  QWidget* sheet = list->sheet();
  // What stood above each row before, by row: only a row that is new or has another row above it
  // now takes a new place in the Tab order.
  using Above = std::pair<const QWidget*, const QWidget*>;
  std::vector<Above> above;
  const std::vector<QWidget*>& before = list->rows();
  above.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    above.emplace_back(before[i], i > 0 ? before[i - 1] : nullptr);
  std::sort(above.begin(), above.end());
  std::vector<QWidget*> fresh;
  std::vector<QWidget*> chained;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QWidget* w = rows[i];
    if (w->parentWidget() != sheet) {
      w->setParent(sheet);
      fresh.push_back(w);
    }
    const auto was = std::lower_bound(above.begin(), above.end(), Above(w, nullptr));
    if (was == above.end() || was->first != w || was->second != (i > 0 ? rows[i - 1] : nullptr))
      chained.push_back(w);
  }
  bool moved = restack(sheet, rows) || !chained.empty();
  list->set_rows(rows);
  for (QWidget* w : fresh) show_added(w);
  // After the restacking: the Tab order reads the sheet's children as they now stand.
  for (QWidget* w : chained) chain_focus(w);
  if (moved) {
    QAccessibleEvent reordered(sheet, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reordered);
  }
}

}  // namespace

void place_rows(QWidget* container, const std::vector<QWidget*>& rows) {
  if (auto* sheet = qobject_cast<RowSheet*>(container)) {
    place_on_sheet(sheet, rows);
    return;
  }
  bool moved = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QWidget* w = rows[i];
    const int position = static_cast<int>(i);
    if (layout_position(container, w) == position) continue;
    const bool fresh = w->parentWidget() != container;
    insert(container, position, w);
    if (fresh) show_added(w);
    chain_focus(w);
    moved = true;
  }
  if (restack(container, rows)) moved = true;
  if (moved) {
    QAccessibleEvent reordered(container, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reordered);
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

namespace {
const QWidget* same_sizes_child = nullptr;
}  // namespace

SameSizes::SameSizes(const QWidget* child) : was_(same_sizes_child) { same_sizes_child = child; }
SameSizes::~SameSizes() { same_sizes_child = was_; }

bool SameSizes::covers(const QLayout* layout) {
  // A widget whose sizes change invalidates the layout of its parent, the one it stands in.
  return same_sizes_child != nullptr && layout->parentWidget() != nullptr &&
         same_sizes_child->parentWidget() == layout->parentWidget();
}

void MeasuredColumn::invalidate() {
  if (SameSizes::covers(this)) return;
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

int row_height(QWidget* row, int width) {
  return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
}

}  // namespace

RowSheet::RowSheet(int gap) : gap_(gap), sheet_(new QWidget(this)) {
  setProperty("zz", u"column"_s);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  sheet_->setGeometry(0, -kSheetMiddle, 0, kSheetHeight);
  // A row that changes asks the sheet, its parent, for a layout pass; a row deleted elsewhere
  // leaves the list.
  sheet_->installEventFilter(this);
}

void RowSheet::set_rows(const std::vector<QWidget*>& rows) {
  rows_ = rows;
  // Placed with the rows' own layouts, which a render may still change: by `kit::settle`, else
  // from the event loop.
  QCoreApplication::postEvent(sheet_, new QEvent(QEvent::LayoutRequest));
}

int RowSheet::position(const QWidget* row) const {
  const auto at = std::find(rows_.begin(), rows_.end(), row);
  return at == rows_.end() ? -1 : static_cast<int>(at - rows_.begin());
}

bool RowSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == sheet_) {
    if (event->type() == QEvent::LayoutRequest) {
      settle();
      return true;
    }
    if (event->type() == QEvent::Paint && divided_) {
      paint_dividers(static_cast<QPaintEvent*>(event)->rect());
      return true;
    }
    if (event->type() == QEvent::ChildRemoved) {
      QObject* gone = static_cast<QChildEvent*>(event)->child();
      rows_.erase(std::remove(rows_.begin(), rows_.end(), gone), rows_.end());
    }
  }
  return QWidget::eventFilter(watched, event);
}

int RowSheet::total(int width) const {
  int height = 0;
  bool first = true;
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    if (!first) height += gap_;
    first = false;
    height += row_height(row, width);
  }
  return height;
}

int RowSheet::heightForWidth(int width) const { return width == width_ ? height_ : total(width); }

// As a column layout answers: the widest row and the rows' heights one above the other. The
// height at a given width comes from `heightForWidth`.
QSize RowSheet::sizeHint() const {
  QSize size;
  bool first = true;
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    const QSize hint = row->sizeHint();
    size = QSize(std::max(size.width(), hint.width()),
                 size.height() + hint.height() + (first ? 0 : gap_));
    first = false;
  }
  return size;
}

QSize RowSheet::minimumSizeHint() const {
  QSize size;
  bool first = true;
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    const QSize least = row->minimumSizeHint().expandedTo(row->minimumSize());
    size = QSize(std::max(size.width(), least.width()),
                 size.height() + least.height() + (first ? 0 : gap_));
    first = false;
  }
  return size;
}

void RowSheet::place() {
  const int width = this->width();
  std::vector<QWidget*> shown;
  // Where each row starts below the first, and its height.
  std::vector<std::pair<int, int>> spans;
  shown.reserve(rows_.size());
  spans.reserve(rows_.size());
  int span = 0;
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    if (!shown.empty()) span += gap_;
    const int height = row_height(row, width);
    shown.push_back(row);
    spans.emplace_back(span, height);
    span += height;
  }
  width_ = width;
  height_ = span;
  // Each row placed before at this width and height names the place of the first row that would
  // leave it where it is; the place most of them name is taken. A row added on top, or brought
  // there from the bottom, is then the only one that moves.
  std::vector<int> named;
  named.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QRect was = shown[i]->geometry();
    if (shown[i]->testAttribute(Qt::WA_Moved) && was.width() == width &&
        was.height() == spans[i].second)
      named.push_back(was.y() - spans[i].first);
  }
  std::sort(named.begin(), named.end());
  int top = kSheetMiddle;
  std::size_t most = 0;
  for (std::size_t i = 0; i < named.size();) {
    std::size_t j = i;
    while (j < named.size() && named[j] == named[i]) ++j;
    if (j - i > most) {
      most = j - i;
      top = named[i];
    }
    i = j;
  }
  if (top < kSheetMargin || top + span > kSheetHeight - kSheetMargin) top = kSheetMiddle;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QRect at(0, top + spans[i].first, width, spans[i].second);
    if (shown[i]->geometry() != at) shown[i]->setGeometry(at);
  }
  const QRect sheet(0, -top, width, kSheetHeight);
  if (sheet_->geometry() != sheet) sheet_->setGeometry(sheet);
}

void RowSheet::divide() {
  divided_ = true;
  gap_ = 1;
  settle();
  sheet_->update();
}

void RowSheet::paint_dividers(const QRect& area) {
  const theme::Theme* t = theme::installed();
  if (t == nullptr) return;
  // As the style sheet gives a divider its colour: whole channels.
  const QColor c = theme::to_qcolor((*t)[theme::Role::border]);
  const QColor line(c.red(), c.green(), c.blue(), c.alpha());
  QPainter p(sheet_);
  bool first = true;
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    const QRect divider(0, row->y() - gap_, sheet_->width(), gap_);
    if (!first && divider.intersects(area)) p.fillRect(divider, line);
    first = false;
  }
}

void RowSheet::settle() {
  // Whatever asked for a pass is answered by this one.
  QCoreApplication::removePostedEvents(sheet_, QEvent::LayoutRequest);
  place();
  if (height_ != told_) {
    told_ = height_;
    updateGeometry();
  }
}

void RowSheet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

namespace {

// While it lives, takes every layout request the event queue delivers instead of letting it
// through, and keeps the widgets they were for: a render's changes post a request to the widget
// whose layout they touched, and that is where a pass must start.
class LayoutRequests : public QObject {
 public:
  LayoutRequests() { QCoreApplication::instance()->installEventFilter(this); }
  ~LayoutRequests() override { QCoreApplication::instance()->removeEventFilter(this); }
  LayoutRequests(const LayoutRequests&) = delete;
  LayoutRequests& operator=(const LayoutRequests&) = delete;

  // The requests posted until now, taken out of the queue.
  std::vector<QPointer<QWidget>> take() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return std::exchange(taken_, {});
  }
  // Delivers a request to `widget` now, as the event loop would.
  void deliver(QWidget* widget) {
    QEvent request(QEvent::LayoutRequest);
    delivering_ = &request;
    QCoreApplication::sendEvent(widget, &request);
    delivering_ = nullptr;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::LayoutRequest || event == delivering_ || !watched->isWidgetType())
      return false;
    taken_.emplace_back(static_cast<QWidget*>(watched));
    return true;
  }

 private:
  std::vector<QPointer<QWidget>> taken_;
  const QEvent* delivering_ = nullptr;
};

}  // namespace

void settle(QWidget* page) {
  // Only the widgets a request was posted to, and the ones above them that their passes post to
  // in turn, are laid out: a walk over every widget of the page read each one's state, on a page
  // whose long list holds hundreds, for the few a request changes.
  LayoutRequests requests;
  struct Pending {
    int depth;
    QPointer<QWidget> widget;
  };
  // Deepest first: a layout laid out posts a request to the one above it, which then waits for
  // every request below it and is laid out once.
  const auto shallower = [](const Pending& a, const Pending& b) { return a.depth < b.depth; };
  std::vector<Pending> pending;
  std::vector<QPointer<QWidget>> elsewhere;
  const auto take = [&] {
    for (QPointer<QWidget>& w : requests.take()) {
      if (w == nullptr) continue;
      if (std::any_of(pending.begin(), pending.end(),
                      [&](const Pending& p) { return p.widget == w; }))
        continue;
      int depth = 0;
      bool inside = false;
      for (const QWidget* up = w; up != nullptr; up = up->parentWidget()) {
        inside = inside || up == page;
        ++depth;
      }
      if (!inside) {
        elsewhere.push_back(std::move(w));
        continue;
      }
      pending.push_back({depth, std::move(w)});
      std::push_heap(pending.begin(), pending.end(), shallower);
    }
  };
  take();
  // A layout that keeps asking for passes of its own is left to the event loop after a while,
  // where it would not hold the window still.
  for (int budget = 10000; !pending.empty() && budget > 0; --budget) {
    // The requests a pass posts go up to the widgets above: the rest of its depth goes first,
    // and the queue is read once per depth.
    const int depth = pending.front().depth;
    while (!pending.empty() && pending.front().depth == depth) {
      std::pop_heap(pending.begin(), pending.end(), shallower);
      const QPointer<QWidget> w = std::move(pending.back().widget);
      pending.pop_back();
      if (w != nullptr) requests.deliver(w);
    }
    take();
  }
  for (Pending& p : pending) elsewhere.push_back(std::move(p.widget));
  // What lies outside the page is left to the event loop, as it would have been.
  for (const QPointer<QWidget>& w : elsewhere)
    if (w != nullptr) QCoreApplication::postEvent(w, new QEvent(QEvent::LayoutRequest));
}

}  // namespace zirozuru_ui::kit
