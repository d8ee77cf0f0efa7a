/*
 * Checks the side rail and the bottom bar of a real shell window, through the look each item
 * reports and through mouse clicks. Selecting a tab on the shell has to reach the items, and
 * clicking an item has to change the shell's current tab. The pure look functions are also called
 * directly, for states such as hover that need no window.
 */
#include "nav/nav.hpp"
#include "shell_support.hpp"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;
using zirozuru::testing::ShellWindow;

TEST(Nav, RailAndBarMarkOnlyTheSelectedTab) {
  ShellWindow w;
  const theme::Theme& t = *theme::installed();
  const auto& p = t[theme::Role::primary];
  // Usage is the third tab, so index 2 is the one expected to be marked below.
  w.nav().tab(zirozuru::shell::Tab::usage);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto look =
        qt_test::find<nav::RailItem>(w.root.get(), QStringLiteral("rail-%1").arg(i))->look();
    if (i == 2) {
      EXPECT_EQ(look.weight, 600);
      EXPECT_EQ(look.text, p);
      ASSERT_TRUE(look.fill.has_value());
      // The tint is the primary colour at 14% opacity, not a colour of its own.
      EXPECT_EQ(*look.fill, (theme::Hsla{p.h, p.s, p.l, 0.14f}));
    } else {
      EXPECT_EQ(look.weight, 400);
      EXPECT_EQ(look.text, t[theme::Role::foreground]);
      EXPECT_FALSE(look.fill.has_value());
    }
  }
  // Hovering the selected item shows the hover fill instead of the tint.
  EXPECT_EQ(nav::rail_item_look(true, true, t).fill, t[theme::Role::accent]);

  // A selection that matches no tab highlights nothing; the indicators keep their place.
  w.shell->rail()->set_selected(5);
  // Tabs run from 0 to 4, so 5 is the first index without an item.
  w.shell->bottom_bar()->set_selected(5);
  for (auto* item : w.shell->rail()->items()) {
    EXPECT_EQ(item->look().weight, 400);
    EXPECT_FALSE(item->look().fill.has_value());
  }
  for (auto* tab : w.shell->bottom_bar()->items()) {
    // The indicator turns fully transparent but keeps its 28 by 3 size, so losing the selection
    // does not move anything.
    EXPECT_EQ(tab->look().indicator, (theme::Hsla{0, 0, 0, 0}));
    EXPECT_EQ(tab->look().weight, 400);
    EXPECT_EQ(tab->indicator_rect().size(), QSize(28, 3));
  }
  EXPECT_EQ(nav::tab_look(true, t).indicator, p);
  EXPECT_EQ(nav::tab_look(false, t).text, t[theme::Role::muted_foreground]);
}

TEST(Nav, BottomTabsSelectAndShareTheWidth) {
  ShellWindow w({400, 740});
  auto* tab = qt_test::find<nav::TabItem>(w.root.get(), u"tab-3"_s);
  EXPECT_EQ(tab->accessibleName(), u"分享"_s);
  QTest::mouseClick(tab, Qt::LeftButton);
  EXPECT_EQ(w.shell->current_tab(), zirozuru::shell::Tab::shares);
  EXPECT_TRUE(tab->selected());
  const auto items = w.shell->bottom_bar()->items();
  // Five tabs share 400 pixels, 80 each, with one pixel of slack for rounding.
  for (auto* item : items) EXPECT_NEAR(item->width(), 400 / 5, 1);
}

TEST(Nav, DesktopInsetsAreZero) {
  ShellWindow w;
  const auto m = w.shell->bottom_bar()->layout()->contentsMargins();
  EXPECT_EQ(m.left() + m.right() + m.bottom(), 0);
}

}  // namespace
