#pragma once

// The chrome that frames every page: the side rail with the tabs (wide windows), the bottom tab
// bar (narrow windows), the scrim under the system's status area, the scrolling page frame every
// page puts its content in, and the header line of a sub-page with its back button. The rail and
// the bar paint themselves from the installed theme, so a theme change shows at their next paint;
// the shell tells them the selection with set_selected.
//
// Thread safety: UI thread only.

#include "kit/controls.hpp"
#include "kit/text.hpp"
#include "theme/theme.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace zirozuru_ui::nav {

// The tabs as the shell describes them. A selection that matches no label selects nothing.
struct Tabs {
  QString title;
  QStringList labels;
  unsigned selected = 0;
};

// Called with the tab index the user clicked.
using OnSelect = std::function<void(unsigned index)>;

// How a rail item or a bottom tab is drawn in a state, for the installed theme.
struct ItemLook {
  int weight = 400;
  theme::Hsla text;
  std::optional<theme::Hsla> fill;  // rail: the item's background; none: no fill
};
struct TabLook {
  int weight = 400;
  theme::Hsla text;
  theme::Hsla indicator;  // fully transparent when not selected
};
ItemLook rail_item_look(bool selected, bool hovered, const theme::Theme& theme);
TabLook tab_look(bool selected, const theme::Theme& theme);

// One rail item ("rail-<i>").
class RailItem : public QAbstractButton {
  Q_OBJECT
 public:
  RailItem(unsigned index, const QString& label);
  void set_selected(bool on);
  bool selected() const { return selected_; }
  ItemLook look() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool selected_ = false;
  bool hovered_ = false;
};

// One bottom tab ("tab-<i>"): the 28 × 3 indicator over the label.
class TabItem : public QAbstractButton {
  Q_OBJECT
 public:
  TabItem(unsigned index, const QString& label);
  void set_selected(bool on);
  bool selected() const { return selected_; }
  TabLook look() const;
  // Where the indicator is drawn, in the item's coordinates.
  QRect indicator_rect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_ = false;
};

// The side rail ("nav-rail"): 176 wide, the title, then one item per label.
class Rail : public QFrame {
  Q_OBJECT
 public:
  Rail(const Tabs& tabs, OnSelect on_select);
  void set_selected(unsigned index);
  QList<RailItem*> items() const { return items_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<RailItem*> items_;
};

// The bottom tab bar ("nav-bottom"): the tabs share its width; no title.
class BottomBar : public QFrame {
  Q_OBJECT
 public:
  BottomBar(const Tabs& tabs, OnSelect on_select);
  void set_selected(unsigned index);
  QList<TabItem*> items() const { return items_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<TabItem*> items_;
};

Rail* rail(const Tabs& tabs, OnSelect on_select);
BottomBar* bottom_bar(const Tabs& tabs, OnSelect on_select);

inline constexpr int kPageMaxWidth = 952;

// The scrolling frame of a page: a scroll area with the page's element id, holding a column at
// most 952 wide, centred, with gap 16 and padding 16/16/28/16. Add content with
// `add` (or pass it at once); the column keeps it at the top. Its scroll bar stands exactly when
// the content is taller than the frame at the frame's full width (kit::Scroll).
class Page : public kit::Scroll {
  Q_OBJECT
 public:
  explicit Page(std::string_view id);
  // The column the content goes in.
  QWidget* column() const { return column_; }
  // Appends to the column; returns the child. The page's title (a figure, or a back bar's
  // heading) also names the page for assistive technology.
  QWidget* add(QWidget* child);

 private:
  QWidget* column_;
};
Page* page(std::string_view id, std::initializer_list<QWidget*> content = {});

// The header of a sub-page: a small ghost button "back" ("‹ 返回") running `on_back`, then the
// heading. Editing pages pass the shell's guarded leave, read-only ones its plain back.
QWidget* back_bar(kit::Text heading, std::function<void()> on_back);

}  // namespace zirozuru_ui::nav
