/*
 * Builds and paints the navigation: a side rail, a bottom bar of tabs, and the scrolling page with
 * its centred column and back bar. A click on an item only reports its index through the select
 * callback; the highlight moves when set_selected is called on the rail or bar, which passes the
 * state to its items. Colours and weights come from functions of that state and the theme, worked
 * out anew at each paint, so a state change needs no more than update().
 */
#include "nav/nav.hpp"

#include "kit/blocks.hpp"
#include "kit/controls.hpp"
#include "kit/focus.hpp"
#include "kit/update.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::nav {
namespace {

using theme::Role;

constexpr int kRailWidth = 176;

const theme::Theme& current_theme() {
  // The fallback is built once and serves until a theme is installed. The installed theme is asked
  // for on each call, so a paint picks up the one in force.
  static const theme::Theme fallback = theme::build(false, theme::app_accent());
  const theme::Theme* t = theme::installed();
  return t != nullptr ? *t : fallback;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

QFont sized(QFont font, int px, int weight) {
  font.setPixelSize(px);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

// A focus ring only when the focus came from the keyboard: the first item takes the focus when
// the window opens, and a ring there would read as a second selection.
bool keyboard_focus(const QWidget* w) {
  // Qt keeps this attribute on the top-level window, hence window() and not the item itself.
  return w->hasFocus() && w->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QString qid(std::string_view id) {
  return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

bool kind_is(const QObject* o, QLatin1String kind) { return o->property("zz").toString() == kind; }

// The text of the first title drawn in `w`: a figure, or the heading of a back bar.
QString title_in(const QWidget* w) {
  // An empty figure returns an empty string, which the loop below treats as not found, so the
  // search goes on with the next sibling.
  if (const auto* figure = qobject_cast<const QLabel*>(w);
      figure != nullptr && kind_is(figure, QLatin1String("figure")))
    return figure->text();
  // The search ends inside a back bar: its heading or nothing, without descending into its other
  // children.
  if (w->objectName() == QLatin1String("back-bar")) {
    for (const auto* label : w->findChildren<QLabel*>())
      if (kind_is(label, QLatin1String("heading"))) return label->text();
    return {};
  }
  // Depth first, in the order drawn_children gives: a title nested deep in the first child wins
  // over one directly in the second.
  for (const QWidget* child : kit::drawn_children(w))
    if (QString found = title_in(child); !found.isEmpty()) return found;
  return {};
}

}  // namespace

ItemLook rail_item_look(bool selected, bool hovered, const theme::Theme& t) {
  ItemLook look;
  look.weight = selected ? 600 : 400;
  look.text = selected ? t[Role::primary] : t[Role::foreground];
  // Hover is tested first, so a selected item under the pointer gets the accent fill but keeps its
  // 600 weight and primary text. With neither state the fill stays unset and paintEvent draws no
  // background.
  if (hovered) {
    look.fill = t[Role::accent];
  } else if (selected) {
    const auto& p = t[Role::primary];
    // The primary colour at 14% opacity, so the card colour painted by the rail shows through.
    look.fill = theme::Hsla{clamp01(p.h), clamp01(p.s), clamp01(p.l), 0.14f};
  }
  return look;
}

TabLook tab_look(bool selected, const theme::Theme& t) {
  TabLook look;
  look.weight = selected ? 600 : 400;
  look.text = selected ? t[Role::primary] : t[Role::muted_foreground];
  // Alpha 0 makes the bar invisible; TabItem::paintEvent can fill it without asking whether the
  // tab is selected.
  look.indicator = selected ? t[Role::primary] : theme::Hsla{0, 0, 0, 0};
  return look;
}

RailItem::RailItem(unsigned index, const QString& label) {
  setObjectName(QStringLiteral("rail-%1").arg(index));
  setText(label);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  // Reached with the Tab key but not by a click, so pressing an item with the mouse leaves the
  // focus where it was.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RailItem::set_selected(bool on) {
  // The rail calls this on all its items at each change; the early return limits the repaint to
  // the items whose state really flips.
  if (selected_ == on) return;
  selected_ = on;
  update();
}

ItemLook RailItem::look() const { return rail_item_look(selected_, hovered_, current_theme()); }

QSize RailItem::sizeHint() const {
  // Measured at the selected weight whatever the state, so selecting an item does not change its
  // hint. The 24 and 18 are twice the 12 and 9 pixel insets of the text in paintEvent.
  const QFontMetrics fm(sized(font(), 14, 600));
  return {fm.horizontalAdvance(text()) + 24, fm.height() + 18};
}

void RailItem::paintEvent(QPaintEvent*) {
  const ItemLook l = look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (l.fill) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, theme::to_qcolor(*l.fill));
  }
  if (keyboard_focus(this)) {
    p.setPen(QPen(theme::to_qcolor(current_theme()[Role::ring]), 1.5));
    // The pen is centred on the path and reaches 0.75 pixels outwards, so an inset of 1 keeps the
    // ring within the widget. The radius shrinks with it, from 8 to 7, to follow the fill's
    // corners.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
  }
  p.setFont(sized(font(), 14, l.weight));
  p.setPen(theme::to_qcolor(l.text));
  p.drawText(rect().adjusted(12, 9, -12, -9), Qt::AlignVCenter | Qt::AlignLeft, text());
}

void RailItem::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void RailItem::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

TabItem::TabItem(unsigned index, const QString& label) {
  setObjectName(QStringLiteral("tab-%1").arg(index));
  setText(label);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  // Ignored drops the label's width from the layout: with the equal stretch that BottomBar gives,
  // tabs share the width evenly however long their labels are.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void TabItem::set_selected(bool on) {
  if (selected_ == on) return;
  selected_ = on;
  update();
}

TabLook TabItem::look() const { return tab_look(selected_, current_theme()); }

// Centred by integer division: a tab 100 wide puts the bar at x = 36, one 97 wide at 34.
QRect TabItem::indicator_rect() const { return {(width() - 28) / 2, 8, 28, 3}; }

QSize TabItem::sizeHint() const {
  const QFontMetrics fm(sized(font(), 13, 600));
  // padding 8 + indicator 3 + gap 6 + label + padding 12
  return {fm.horizontalAdvance(text()) + 8, 8 + 3 + 6 + fm.height() + 12};
}

void TabItem::paintEvent(QPaintEvent*) {
  const TabLook l = look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath bar;
  bar.addRoundedRect(QRectF(indicator_rect()), 2, 2);
  p.fillPath(bar, theme::to_qcolor(l.indicator));
  p.setFont(sized(font(), 13, l.weight));
  p.setPen(theme::to_qcolor(l.text));
  // Uses the same parts as sizeHint, so change them together. With a font height of 17 the hint is
  // 46 high; the label then starts at 17 and gets 46 - 17 - 12 = 17, just its own height.
  p.drawText(QRect(0, 8 + 3 + 6, width(), height() - 17 - 12), Qt::AlignHCenter | Qt::AlignVCenter,
             text());
  if (keyboard_focus(this)) {
    p.setPen(QPen(theme::to_qcolor(current_theme()[Role::ring]), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
  }
}

Rail::Rail(const Tabs& tabs, OnSelect on_select) {
  setObjectName(QStringLiteral("nav-rail"));
  setAccessibleName(tabs.title);
  setFixedWidth(kRailWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(4);
  auto* title = new QLabel(tabs.title);
  title->setObjectName(QStringLiteral("rail-title"));
  title->setContentsMargins(12, 6, 12, 14);
  title->setStyleSheet(
      QStringLiteral("font-size: 18px; font-weight: 700; background: transparent;"));
  layout->addWidget(title);
  for (int i = 0; i < tabs.labels.size(); ++i) {
    auto* item = new RailItem(static_cast<unsigned>(i), tabs.labels[i]);
    connect(item, &QAbstractButton::clicked, this,
            [on_select, i] { on_select(static_cast<unsigned>(i)); });
    layout->addWidget(item);
    items_ << item;
  }
  // Takes the height left over, so the items stay packed at the top.
  layout->addStretch(1);
  // Comes after the loop, since set_selected reaches only the items already in the list.
  set_selected(tabs.selected);
}

void Rail::set_selected(unsigned index) {
  // Also clears the other items, so at most one is selected. An index past the end, such as 5 with
  // three items, leaves none selected.
  for (int i = 0; i < items_.size(); ++i)
    items_[i]->set_selected(static_cast<unsigned>(i) == index);
}

void Rail::paintEvent(QPaintEvent*) {
  const auto& t = current_theme();
  QPainter p(this);
  p.fillRect(rect(), theme::to_qcolor(t[Role::card]));
  // The border is painted over the rightmost pixel column of the card fill, so it must come
  // second.
  p.fillRect(QRect(width() - 1, 0, 1, height()), theme::to_qcolor(t[Role::border]));
}

BottomBar::BottomBar(const Tabs& tabs, OnSelect on_select) {
  setObjectName(QStringLiteral("nav-bottom"));
  setAccessibleName(tabs.title);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(this);
  // The top border's pixel sits above the tabs.
  layout->setContentsMargins(0, 1, 0, 0);
  layout->setSpacing(0);
  for (int i = 0; i < tabs.labels.size(); ++i) {
    auto* item = new TabItem(static_cast<unsigned>(i), tabs.labels[i]);
    connect(item, &QAbstractButton::clicked, this,
            [on_select, i] { on_select(static_cast<unsigned>(i)); });
    layout->addWidget(item, 1);
    items_ << item;
  }
  set_selected(tabs.selected);
}

void BottomBar::set_selected(unsigned index) {
  for (int i = 0; i < items_.size(); ++i)
    items_[i]->set_selected(static_cast<unsigned>(i) == index);
}

void BottomBar::paintEvent(QPaintEvent*) {
  const auto& t = current_theme();
  QPainter p(this);
  p.fillRect(rect(), theme::to_qcolor(t[Role::card]));
  p.fillRect(QRect(0, 0, width(), 1), theme::to_qcolor(t[Role::border]));
}

// Made without a parent: the caller owns the widget until a layout or parent takes it.
Rail* rail(const Tabs& tabs, OnSelect on_select) { return new Rail(tabs, std::move(on_select)); }

BottomBar* bottom_bar(const Tabs& tabs, OnSelect on_select) {
  return new BottomBar(tabs, std::move(on_select));
}

Page::Page(std::string_view id) {
  setObjectName(qid(id));
  setProperty("zz", u"scroll"_s);
  // The page's controls are the stops of the Tab order; a scroll area taking one of its own is a
  // stop with nothing to name or press. The focus moving to a control scrolls it into view.
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* body = new QWidget;
  body->setProperty("zz", u"page"_s);
  auto* outer = new QVBoxLayout(body);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  column_ = new QWidget;
  column_->setObjectName(qid(id) + QStringLiteral("-column"));
  column_->setMaximumWidth(kPageMaxWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The frame asks for the content's height at its full width and beside its scroll bar: the
  // column keeps both.
  auto* col = new kit::MeasuredColumn(column_);
  col->setContentsMargins(16, 16, 16, 28);
  col->setSpacing(16);
  // The side spacers only take what the column, capped at its maximum width, leaves over, in
  // equal halves: the column sits centred.
  row->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
  row->addWidget(column_);
  row->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
  outer->addLayout(row);
  // Takes the height below the row, so a page shorter than the window keeps its content at the
  // top.
  outer->addStretch(1);
  // Done last because a scroll area needs the widget's layout in place before setWidget, or the
  // widget does not show. The scroll area owns the body from here on.
  setWidget(body);
}

QWidget* Page::add(QWidget* child) {
  // Named by its title, which a screen reader reads when the keyboard waits on the page.
  if (accessibleName().isEmpty())
    if (const QString title = title_in(child); !title.isEmpty()) setAccessibleName(title);
  return kit::add(column_, child);
}

Page* page(std::string_view id, std::initializer_list<QWidget*> content) {
  auto* p = new Page(id);
  // The list order is the order on the page, and so also decides which title names it.
  for (QWidget* w : content) p->add(w);
  return p;
}

QWidget* back_bar(kit::Text heading, std::function<void()> on_back) {
  // The button is also the context of the connection, so the callback is released with it. It is
  // called without a test, so on_back must hold a function.
  auto* back = kit::button("back", "‹ 返回", kit::Style::ghost, kit::Size::small);
  QObject::connect(back, &QPushButton::clicked, back,
                   [on_back = std::move(on_back)] { on_back(); });
  auto* bar = kit::line(8, {back, kit::heading(std::move(heading))});
  // title_in finds the bar by this object name; with another name, the heading would no longer
  // name the page.
  bar->setObjectName(QStringLiteral("back-bar"));
  kit::stretch(bar);
  return bar;
}

}  // namespace zirozuru_ui::nav
