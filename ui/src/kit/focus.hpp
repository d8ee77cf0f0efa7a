#pragma once

// Where the keyboard focus goes when what holds it changes. One rule for every page and form; the
// kit's setters (`set_enabled`, `show_if`, `discard`, `set_busy`, and the lists built on them)
// apply it, so a page never moves the focus by hand around an update:
//
// - Busy: a control that starts work keeps the focus. It stays enabled and in the Tab order,
//   looks and reads as busy, and ignores presses until the work ends (`set_busy`); in success and
//   in failure the focus is where the user left it.
// - Moved: a row moved by one of its own controls keeps the focus on that control, wherever the
//   row now stands. At an edge, where that control turns off, the row's other move control takes
//   it (`move_pair`).
// - Gone: when the focused control is hidden, turned off, or leaves with its row, the focus goes
//   to the nearest card around it that stays, else to its list, else to its page: a place that
//   acts on nothing. It never goes to a control that deletes, removes, resets, signs out or
//   discards (`destructive`), nor to a control of another row, whose next press would act on an
//   item the user never chose.
// - Waiting: a place the focus waits on (`park`) keeps its place in the keyboard's order as it is
//   drawn: Tab goes on to the first control drawn after its start (inside it, else after it),
//   Shift+Tab to the last one drawn before it. A card, list or page the focus can wait on carries
//   an accessible name, which a screen reader reads when the focus gets there.
// - Replaced: a page that replaces the page holding the focus gives it to its first control
//   (`focus_first`).
//
// Left to Qt, a control that turns off or hides hands the focus to the next widget of the window
// that takes it, wherever that is: the destructive button beside it, a control of another record,
// the rail's first tab. One key press away from acting on the wrong thing.
//
// Thread safety: UI thread only.

#include <QAbstractButton>
#include <QWidget>

#include <vector>

namespace zirozuru_ui::kit {

// Marks a control that deletes, removes, resets, signs out or discards (also one that only asks
// first: the next Enter confirms). Danger-styled buttons are so already.
void mark_destructive(QWidget* control);
bool is_destructive(const QWidget* control);
// `mark_destructive`, returning the control.
template <class W>
W* destructive(W* control) {
  mark_destructive(control);
  return control;
}

// The two move controls of one row ("上移", "下移"): the one that turns off at an edge while it
// holds the focus hands it to the other.
void move_pair(QWidget* up, QWidget* down);

// Marks a widget as one list row, one record's: the focus goes from a control of it to one of
// another row only when the row itself leaves. Keyed marks every row it makes.
void mark_record(QWidget* row);

// A button running the work it started: enabled, focused if it was, in the Tab order; drawn as
// a control that cannot be used now, read as busy, and deaf to presses (mouse, keys, assistive
// technology) until it is set back.
void set_busy(QAbstractButton* button, bool busy);
bool is_busy(const QWidget* control);

// Before `leaving` is turned off, hidden or taken away, when it holds the focus or holds the
// control that does: moves the focus as the rule above says. Nothing happens when the focus is
// elsewhere.
void pass_focus(QWidget* leaving);

// Gives the focus to the first control of `page` that is shown, on and not destructive; to the
// page itself when it has none.
void focus_first(QWidget* page);

// Gives the focus to `place`, a card, list or page that acts on nothing and that Tab never stops
// at: from it, Tab and Shift+Tab go on to the controls drawn after and before it, not along the
// window's focus chain, where a widget Tab never stops at stands wherever it was first made.
void park(QWidget* place);

// Where the focus waits when `leaving` goes while it holds it and no control may take it: the
// nearest card around it, else the list of the row it stands on, else its page or dialog, else its
// window.
QWidget* waiting_place(QWidget* leaving);

// The controls of `w` (itself included) that Tab stops at, in the order they are drawn.
std::vector<QWidget*> tab_stops(QWidget* w);
// The child widgets of `w` in the order they stand on screen: those its layout places, in the
// layout's order, then any placed by hand, in the order they were made.
std::vector<QWidget*> drawn_children(const QWidget* w);
// Whether Tab stops at `w` when it is shown and on.
bool is_tab_stop(const QWidget* w);

}  // namespace zirozuru_ui::kit
