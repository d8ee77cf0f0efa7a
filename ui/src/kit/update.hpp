#pragma once

// Updating what is on screen in place. A view builds its widgets once; a render computes what it
// shows as plain data and hands it to these setters, which touch a widget only where the value
// differs. Setting the same text, tone, visibility, enabled or checked state is a no-op, so a
// render that finds nothing changed lays out and repaints nothing, and keyboard focus, a text
// selection, hover and an open popup stay where they are.
//
// Lists are keyed rows (`Keyed`): a row whose data is unchanged is left alone, a changed one is
// updated, a new one inserted, a gone one removed, and the order is fixed by moving rows. A row
// is never rebuilt because another row changed.
//
// Thread safety: UI thread only.

#include "kit/blocks.hpp"
#include "kit/focus.hpp"
#include "kit/text.hpp"

#include <QApplication>
#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;

namespace zirozuru_ui::kit {

// The label's text, unless it is already that.
void set_text(QLabel* label, const Text& text);
// A button's label and enabled state; its accessible name follows the label (and whose the button
// is, when `set_whose` said so).
void set_button(QPushButton* button, const Text& label, bool enabled = true);
// A badge's or notice's tint (the "tone" property the style sheet reads), re-polished on change.
void set_tone(QWidget* widget, Tone tone);
// A badge or a notice label: text and tint.
void set_badge(QLabel* label, const Text& text, Tone tone);
// Disabling a widget that holds the keyboard focus first passes the focus on (`pass_focus`). A
// control that turns off because it started work goes busy instead (`set_busy`).
void set_enabled(QWidget* widget, bool on);
// The controls of one card that turn on and off together (its actions while one of them runs):
// those turned on first, the one holding the focus last, so the focus goes straight to a control
// that stays on, not through each of the others on their way off.
void set_enabled(std::initializer_list<std::pair<QWidget*, bool>> states);
// Shows or hides the widget, unless it is already so. Hiding one that holds the keyboard focus, or
// holds the control that does, first passes the focus on (`pass_focus`).
void show_if(QWidget* widget, bool on);
// The state of a switch, a check box or a segment as a render sets it: no handler runs.
void set_checked(QAbstractButton* button, bool on);
// The element id, unless it is already that.
void set_id(QObject* object, const QString& id);
// The name assistive technology reads for the widget, unless it is already that: a control's that
// say whose it is ("启用 OpenAI"), a bar's that say what it measures.
void set_name(QWidget* widget, const Text& name);
// Whose a control repeated on every row or card is: assistive technology reads its label followed
// by `whose` ("写入配置 Codex", "复制 r-chat"), also after the label changes ("重新写入 Codex").
void set_whose(QAbstractButton* control, const Text& whose);

// Inserts `child` into a container made by the kit (line, column, card, flow, tiles) at
// `position`; a child already in the container is moved there.
void insert(QWidget* container, int position, QWidget* child);
// Takes a row off the screen at once and deletes it later: the row may hold the button whose
// click is being handled. The focus, when on the row, goes as `pass_focus` says.
void discard(QWidget* widget);
// Shows a child that was just added to a visible container now rather than when the layout's
// queued show comes round, unless it was hidden on purpose.
void show_added(QWidget* child);

// Where a child stands in its container's layout (or a RowSheet's rows); -1 when it is not there.
int layout_position(QWidget* container, QWidget* child);
// Puts the controls of a row that was inserted or moved in the keyboard's Tab order where the row
// stands on screen: right after the last control drawn before it. A new widget would otherwise
// come last in the window's Tab order, after the page's own buttons.
void chain_focus(QWidget* row);
// Brings a container that holds nothing but rows to `rows`, top to bottom: a row not yet there is
// inserted and shown, one out of place is moved, and every inserted or moved row takes its place
// in the Tab order (`chain_focus`). Assistive technology meets the rows in the same order, and is
// told when they were reordered. Rows left out are the caller's to discard.
void place_rows(QWidget* container, const std::vector<QWidget*>& rows);
// A list of rows in a container that holds nothing else. `Key` identifies a row across renders
// (an id, a name); `Data` is what the row shows, compared with ==. `make` builds a row for its
// first data; `update` brings an existing row to new data or a new position (ids indexed by
// position change with it). Handlers inside a row should look up the row's current data through
// `find` rather than capture the data they were built with.
template <class Key, class Data>
class Keyed {
 public:
  struct Item {
    Key key;
    Data data;
  };
  using Make = std::function<QWidget*(const Key&, const Data&, std::size_t position)>;
  using Update = std::function<void(QWidget*, const Key&, const Data&, std::size_t position)>;

  Keyed(QWidget* container, Make make, Update update)
      : container_(container), make_(std::move(make)), update_(std::move(update)) {}

  // Brings the rows to `items`, in that order. Duplicate keys after the first are ignored.
  void set(std::vector<Item> items) {
    // Each item's row, if it has one, found once: the rows no item keeps are the spare ones.
    std::vector<typename std::map<Key, Row>::iterator> found;
    found.reserve(items.size());
    for (const auto& item : items) {
      auto old = rows_.find(item.key);
      if (old != rows_.end()) old->second.kept = true;
      found.push_back(old);
    }
    std::map<Key, Row> next;
    std::vector<QWidget*> order;
    order.reserve(items.size());
    // Rows whose key went, handed to keys that came instead of building new ones; looked for only
    // when a key comes that has no row.
    std::vector<QPointer<QWidget>> spare;
    bool looked = !reuse_;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto& item = items[i];
      if (next.contains(item.key)) continue;
      const std::size_t position = order.size();
      auto old = found[i];
      if (old != rows_.end() && old->second.widget) {
        // The row's entry moves over whole: its key is neither copied nor allocated again.
        auto entry = rows_.extract(old);
        Row& row = entry.mapped();
        row.kept = false;
        if (!(row.data == item.data) || row.position != position) {
          update_(row.widget, item.key, item.data, position);
          row.data = std::move(item.data);
          row.position = position;
        }
        order.push_back(row.widget);
        next.insert(std::move(entry));
        continue;
      }
      Row row;
      {
        if (!looked) {
          looked = true;
          spare = leaving();
        }
        if (!spare.empty()) {
          row.widget = spare.back();
          spare.pop_back();
          update_(row.widget, item.key, item.data, position);
        } else {
          row.widget = make_(item.key, item.data, position);
          mark_record(row.widget);
        }
        row.data = std::move(item.data);
        row.position = position;
      }
      order.push_back(row.widget);
      next.emplace(std::move(item.key), std::move(row));
    }
    for (auto& [key, gone] : rows_)
      if (gone.widget && std::find(order.begin(), order.end(), gone.widget.data()) == order.end())
        discard(gone.widget);
    rows_ = std::move(next);
    place_rows(container_, order);
  }

  // Rows whose key goes are given to keys that come (through `update`, with the new key) rather
  // than taken apart while new ones are built: for long lists of rows that all look alike, where a
  // new record at one end pushes the oldest out at the other. A row the user is on (it holds the
  // keyboard focus or lies under the pointer) still goes with its record. `update` must then
  // bring a row to any key, and handlers must find the row's key through the row, not capture it.
  void reuse_rows(bool on) { reuse_ = on; }

  QWidget* widget(const Key& key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second.widget.data();
  }
  const Data* find(const Key& key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : &it->second.data;
  }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  QWidget* container() const { return container_; }

 private:
  struct Row {
    QPointer<QWidget> widget;
    Data data{};
    std::size_t position = 0;
    // Whether an item of the `set` under way has this row's key.
    bool kept = false;
  };

  // The rows no item keeps (still in `rows_`, not marked) and that the user is not on, last row
  // first.
  std::vector<QPointer<QWidget>> leaving() const {
    std::vector<std::pair<std::size_t, QPointer<QWidget>>> out;
    for (const auto& [key, row] : rows_)
      if (row.widget && !row.kept && !in_use(row.widget))
        out.emplace_back(row.position, row.widget);
    // Handed out from the back: the row that stood highest goes to the first key that comes.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<QPointer<QWidget>> widgets;
    widgets.reserve(out.size());
    for (auto& [position, w] : out) widgets.push_back(std::move(w));
    return widgets;
  }

  static bool in_use(QWidget* w) {
    if (w->underMouse()) return true;
    QWidget* focus = QApplication::focusWidget();
    return focus != nullptr && (focus == w || w->isAncestorOf(focus));
  }

  QWidget* container_;
  Make make_;
  Update update_;
  std::map<Key, Row> rows_;
  bool reuse_ = false;
};

// A column's layout that keeps the heights it measured. A layout pass asks a column for its
// height at two widths (the one it will get and the one its size hint names), and a box layout
// remembers only the last: in a long list, every pass measured every row again, down to its
// labels. This one keeps the answers for a few widths until something in the column changes.
// While it lives, `child` takes a new text that keeps every size it reports at every width (a
// figure whose digits changed for others as wide): the kit layout it stands in is not laid out
// again for it, nor is any above it. Any other layout takes the change as any other.
class SameSizes {
 public:
  explicit SameSizes(const QWidget* child);
  ~SameSizes();
  SameSizes(const SameSizes&) = delete;
  SameSizes& operator=(const SameSizes&) = delete;
  // Whether `layout` is asked for a pass by the child that keeps its sizes.
  static bool covers(const QLayout* layout);

 private:
  const QWidget* was_;
};

class MeasuredColumn : public QVBoxLayout {
 public:
  MeasuredColumn() = default;
  explicit MeasuredColumn(QWidget* parent) : QVBoxLayout(parent) {}
  int heightForWidth(int width) const override;
  int minimumHeightForWidth(int width) const override;
  void invalidate() override;

 private:
  struct Measured {
    int width = -1;
    int height = 0;
    int minimum = 0;
  };
  const Measured& measure(int width) const;
  mutable Measured measured_[4];
  mutable unsigned next_ = 0;
};

// kit::column with a MeasuredColumn: for the rows of a long list and the rows themselves.
QWidget* list_column(float gap, std::initializer_list<QWidget*> items = {});

// A column of list rows placed by hand, for a long list that takes its new rows on top (the
// recent requests). In a box layout a row coming in on top moves every row under it, and each
// move is a geometry change, a part of the window to repaint and the window's opaque areas to work
// out again. Here the rows stand on a tall sheet inside the column: a row that stays keeps its
// place on the sheet and the sheet moves once under them all. Keyed and `place_rows` take it as
// any kit container: its rows are children of `sheet()`, read and tabbed through as drawn. A row
// takes the column's width and the height it asks for at that width.
class RowSheet : public QWidget {
  Q_OBJECT
 public:
  explicit RowSheet(int gap = 0);

  // The widget the rows are children of.
  QWidget* sheet() const { return sheet_; }
  // The rows top to bottom, placed by the next `settle` (or pass of the event loop). A row left
  // out is no longer placed; the caller discards it.
  void set_rows(const std::vector<QWidget*>& rows);
  const std::vector<QWidget*>& rows() const { return rows_; }
  // Where a row stands in the list; -1 when it is not there.
  int position(const QWidget* row) const;
  // Measures the rows and places them now.
  void settle();
  // Rows stand 1 px apart with a line in the theme's border colour between them, as a divider on
  // top of every row but the first would draw: a row that moves to the top keeps its size.
  void divide();

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int total(int width) const;
  void place();

  void paint_dividers(const QRect& area);

  int gap_;
  bool divided_ = false;
  QWidget* sheet_;
  std::vector<QWidget*> rows_;
  // The rows' height at the width they were last placed at.
  int width_ = -1;
  int height_ = 0;
  // The height the column last told its parent, so that it speaks only of a change.
  int told_ = -1;
};

// Lays out at once, from the deepest up, every layout under `page` that a render changed. Left to
// the event loop, a layout laid out asks its parent for a pass of its own: a render that changed
// texts at several depths has the whole page laid out once per depth. From the deepest up, each
// layout is laid out once and the page once.
void settle(QWidget* page);

}  // namespace zirozuru_ui::kit
