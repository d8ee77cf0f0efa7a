#include "kit/focus.hpp"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>

#include <algorithm>
#include <iterator>

namespace zirozuru_ui::kit {
namespace {

const char* const kRecord = "zz_record";
const char* const kDestructive = "zz_destructive";
const char* const kPartner = "zz_partner";
const char* const kBusy = "zz_busy";
const char* const kParked = "zz_parked";
// Whether the button carries its DeafWhileBusy filter.
const char* const kDeaf = "zz_deaf";

QString kind_of(const QWidget* w) { return w->property("zz").toString(); }

// Whether the focus may land on `w`: shown, on, a Tab stop, and nothing that destroys.
bool takes_focus(const QWidget* w) {
  return is_tab_stop(w) && w->isEnabled() && w->isVisible() && !is_destructive(w);
}

void laid_out(QLayout* layout, std::vector<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget())
      out.push_back(w);
    else if (QLayout* inner = item->layout())
      laid_out(inner, out);
  }
}

void collect_stops(QWidget* w, std::vector<QWidget*>& out) {
  if (is_tab_stop(w)) out.push_back(w);
  for (QWidget* child : drawn_children(w)) collect_stops(child, out);
}

// The row `w` stands on (itself, when it is one); null when none.
QWidget* record_of(QWidget* w) {
  for (QWidget* p = w; p != nullptr && !p->isWindow(); p = p->parentWidget())
    if (p->property(kRecord).toBool()) return p;
  return nullptr;
}

// Tab and Shift+Tab on a place the focus waits on. Qt goes along the window's focus chain, where
// a widget that is no Tab stop keeps the place it was given when it was made, while the rows and
// controls around it are chained again where they are drawn: from a route target's card Tab went
// to the rail's first tab and Shift+Tab to the form's "删除".
class ParkedKeys : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* place = static_cast<QWidget*>(watched);
    if (place->window()->focusWidget() != place) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
    bool forward = true;
    if (key->key() == Qt::Key_Backtab ||
        (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier)))
      forward = false;
    else if (key->key() != Qt::Key_Tab)
      return false;
    if (QWidget* next = beside(place, forward)) {
      next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      reveal(next);
    }
    return true;
  }

 private:
  // The control Tab (`forward`) or Shift+Tab stops at from `place`, in the order the window draws
  // them, coming round at the ends as Tab does.
  static QWidget* beside(QWidget* place, bool forward) {
    std::vector<QWidget*> before;
    std::vector<QWidget*> after;
    bool passed = false;
    const auto visit = [&](const auto& self, QWidget* w) -> void {
      if (w == place) passed = true;
      if (w != place && is_tab_stop(w) && w->isEnabled() && w->isVisible())
        (passed ? after : before).push_back(w);
      for (QWidget* child : drawn_children(w)) self(self, child);
    };
    visit(visit, place->window());
    if (forward) {
      if (!after.empty()) return after.front();
      return before.empty() ? nullptr : before.front();
    }
    if (!before.empty()) return before.back();
    return after.empty() ? nullptr : after.back();
  }

  // What Tab does in a scroll area: the control it stops at is scrolled into view.
  static void reveal(QWidget* w) {
    for (QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(p)) {
        area->ensureWidgetVisible(w);
        return;
      }
  }
};

// The scrolling frame that shows a page's body (the page as the shell shows it, named by its
// title), else the body itself.
QWidget* frame_of(QWidget* body) {
  for (QWidget* p = body->parentWidget(); p != nullptr; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p)) return area->widget() == body ? area : body;
  return body;
}

// Where the focus waits when no control may take it: the nearest card around `leaving`, else the
// list of the row it stands on, else its page or dialog, else its window.
QWidget* shelter(QWidget* leaving) {
  for (QWidget* p = leaving->parentWidget(); p != nullptr && !p->isWindow();
       p = p->parentWidget()) {
    const QString kind = kind_of(p);
    if (kind == QLatin1String("card")) return p;
    if (kind == QLatin1String("page") || kind == QLatin1String("dialog")) break;
  }
  if (QWidget* row = record_of(leaving); row != nullptr && row->parentWidget() != nullptr)
    return row->parentWidget();
  for (QWidget* p = leaving->parentWidget(); p != nullptr; p = p->parentWidget()) {
    const QString kind = kind_of(p);
    if (kind == QLatin1String("page")) return frame_of(p);
    if (kind == QLatin1String("dialog") || p->isWindow()) return p;
  }
  return nullptr;
}

// Keeps a busy button from acting on presses.
class DeafWhileBusy : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->property(kBusy).toBool()) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        switch (static_cast<QKeyEvent*>(event)->key()) {
          case Qt::Key_Space:
          case Qt::Key_Select:
          case Qt::Key_Return:
          case Qt::Key_Enter:
            return true;
          default:
            return false;
        }
      default:
        return false;
    }
  }
};

}  // namespace

bool is_tab_stop(const QWidget* w) {
  return (w->focusPolicy() & Qt::TabFocus) && w->focusProxy() == nullptr && !w->isWindow();
}

std::vector<QWidget*> drawn_children(const QWidget* w) {
  std::vector<QWidget*> out;
  if (QLayout* layout = w->layout()) laid_out(layout, out);
  const std::size_t placed = out.size();
  for (QObject* o : w->children()) {
    if (!o->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(o);
    if (child->isWindow()) continue;
    if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(placed), child) ==
        out.begin() + static_cast<std::ptrdiff_t>(placed))
      out.push_back(child);
  }
  return out;
}

std::vector<QWidget*> tab_stops(QWidget* w) {
  std::vector<QWidget*> out;
  collect_stops(w, out);
  return out;
}

void mark_destructive(QWidget* control) {
  if (control != nullptr) control->setProperty(kDestructive, true);
}

bool is_destructive(const QWidget* control) {
  return control->property(kDestructive).toBool() ||
         control->property("zz_button").toString() == QLatin1String("danger");
}

void move_pair(QWidget* up, QWidget* down) {
  up->setProperty(kPartner, QVariant::fromValue(QPointer<QWidget>(down)));
  down->setProperty(kPartner, QVariant::fromValue(QPointer<QWidget>(up)));
}

void mark_record(QWidget* row) {
  if (row != nullptr) row->setProperty(kRecord, true);
}

void set_busy(QAbstractButton* button, bool busy) {
  if (button->property(kBusy).toBool() == busy) return;
  if (busy && !button->property(kDeaf).toBool()) {
    button->setProperty(kDeaf, true);
    button->installEventFilter(new DeafWhileBusy(button));
  }
  button->setProperty(kBusy, busy);
  // Drawn from the style sheet's busy rules.
  button->style()->unpolish(button);
  button->style()->polish(button);
  button->update();
  QAccessible::State changed;
  changed.busy = true;
  QAccessibleStateChangeEvent event(button, changed);
  QAccessible::updateAccessibility(&event);
}

bool is_busy(const QWidget* control) { return control->property(kBusy).toBool(); }

void pass_focus(QWidget* leaving) {
  if (leaving == nullptr) return;
  // The window's own focus widget: a confirmation's action runs while its dialog is the active
  // window, and the focus comes back to the window where it was left.
  QWidget* focus = leaving->window()->focusWidget();
  if (focus == nullptr || (focus != leaving && !leaving->isAncestorOf(focus))) return;
  QWidget* next = nullptr;
  if (focus == leaving)
    if (auto partner = leaving->property(kPartner).value<QPointer<QWidget>>();
        partner != nullptr && takes_focus(partner))
      next = partner;
  if (next != nullptr) {
    next->setFocus(Qt::OtherFocusReason);
    return;
  }
  park(shelter(leaving));
}

void focus_first(QWidget* page) {
  if (page == nullptr) return;
  for (QWidget* w : tab_stops(page))
    if (takes_focus(w)) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  park(page);
}

void park(QWidget* place) {
  if (place == nullptr) return;
  // Marked rather than looked up: a class without its own meta-object is found as any QObject.
  if (!is_tab_stop(place) && !place->property(kParked).toBool()) {
    place->setProperty(kParked, true);
    place->installEventFilter(new ParkedKeys(place));
  }
  place->setFocus(Qt::OtherFocusReason);
}

QWidget* waiting_place(QWidget* leaving) { return leaving == nullptr ? nullptr : shelter(leaving); }

}  // namespace zirozuru_ui::kit
