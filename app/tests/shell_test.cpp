#include "forms/price.hpp"
#include "shell_support.hpp"

#include "link/engine_handle.hpp"
#include "nav/nav.hpp"
#include "theme/theme.hpp"

#include <QAccessible>
#include <QLineEdit>
#include <QStackedWidget>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru;
using zirozuru::testing::ShellWindow;
namespace qt_test = zirozuru_ui::qt_test;
namespace kit = zirozuru_ui::kit;

void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST(Shell, RailShowsEachTabsPageAndTabClamps) {
  ShellWindow w;
  const char* labels[] = {"概览", "服务商", "用量", "分享", "我的"};
  const QString pages[] = {u"overview-page"_s, u"providers-page"_s, u"usage-page"_s,
                           u"shares-page"_s, u"me-page"_s};
  for (int i = 0; i < 5; ++i) {
    auto* item = qt_test::find<QAbstractButton>(w.root.get(), QStringLiteral("rail-%1").arg(i));
    EXPECT_EQ(item->text(), QString::fromUtf8(labels[i]));
    EXPECT_EQ(item->accessibleName(), QString::fromUtf8(labels[i]));
    QTest::mouseClick(item, Qt::LeftButton);
    EXPECT_EQ(w.shell->current_tab(), static_cast<shell::Tab>(i));
    EXPECT_EQ(w.top_id(), pages[i]);
    EXPECT_TRUE(w.top()->isVisible());
    EXPECT_TRUE(qt_test::has(w.top(), pages[i]) || w.top()->objectName() == pages[i]);
  }
  w.nav().push(shell::sub::KeysPage{});
  w.nav().tab(static_cast<shell::Tab>(7));
  EXPECT_EQ(w.shell->current_tab(), shell::Tab::me);
  EXPECT_TRUE(w.shell->stack().empty());
  EXPECT_EQ(w.top_id(), u"me-page"_s);
}

TEST(Shell, LayoutFollowsTheWidth) {
  ShellWindow w;
  struct Case {
    int width;
    bool sub;
    bool rail;
    bool bar;
  } cases[] = {
      {720, false, true, false}, {719, false, false, true}, {719, true, false, false},
      {720, true, true, false},  {400, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << (c.sub ? " with a sub-page" : ""));
    w.nav().tab(shell::Tab::overview);
    if (c.sub) w.nav().push(shell::sub::PricesPage{});
    w.resize(c.width);
    EXPECT_EQ(w.shell->rail()->isVisible(), c.rail);
    EXPECT_EQ(w.shell->bottom_bar()->isVisible(), c.bar);
    if (c.rail) {
      EXPECT_EQ(w.shell->rail()->width(), 176);
    }
  }
}

TEST(Shell, PageColumnIsCentredBesideTheRail) {
  ShellWindow w({1200, 740});
  auto* page = qobject_cast<zirozuru_ui::nav::Page*>(w.top());
  ASSERT_NE(page, nullptr);
  QWidget* column = page->column();
  EXPECT_EQ(column->width(), 952);
  const QPoint left = column->mapTo(w.root.get(), QPoint(0, 0));
  // Centred in what the page's vertical scroll bar, when a tall page shows one, leaves over.
  const int viewport = page->viewport()->width();
  EXPECT_LE(viewport, 1200 - 176);
  EXPECT_EQ(left.x(), 176 + (viewport - 952) / 2);
  const QMargins m = column->layout()->contentsMargins();
  EXPECT_EQ(m, QMargins(16, 16, 16, 28));
  EXPECT_EQ(column->layout()->spacing(), 16);
}

TEST(Shell, LeaveAsksOnlyWhenTheFormOnTopIsDirty) {
  ShellWindow w;
  w.nav().push(shell::sub::KeysPage{});
  w.nav().push(shell::sub::KeyForm{"k1"});
  ASSERT_EQ(w.top_id(), u"key-form"_s);

  // Changed and typed back: not dirty, leaves without a question.
  w.type(u"abc"_s);
  w.type(u""_s);
  w.nav().leave();
  EXPECT_TRUE(kit::open_confirms(w.root.get()).isEmpty());
  EXPECT_EQ(w.top_id(), u"keys-page"_s);

  w.nav().push(shell::sub::KeyForm{"k1"});
  w.type(u"changed"_s);
  kit::answer_next_confirm(false);
  w.nav().leave();
  auto seen = kit::last_answered_confirm();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->title, u"放弃修改?"_s);
  EXPECT_EQ(seen->body, u"有改动还没保存,现在离开会丢掉它们。"_s);
  EXPECT_EQ(seen->confirm_label, u"放弃修改"_s);
  EXPECT_TRUE(seen->danger);
  EXPECT_EQ(w.top_id(), u"key-form"_s);
  EXPECT_EQ(w.shell->stack().size(), 2u);

  kit::answer_next_confirm(true);
  w.nav().leave();
  EXPECT_EQ(w.top_id(), u"keys-page"_s);
  EXPECT_EQ(w.shell->stack().size(), 1u);

  // back never asks, dirty or not.
  w.nav().push(shell::sub::KeyForm{});
  w.type(u"changed"_s);
  w.nav().back();
  EXPECT_TRUE(kit::open_confirms(w.root.get()).isEmpty());
  EXPECT_EQ(w.top_id(), u"keys-page"_s);
}

// What a reply that ends its page does: that page goes wherever it stands, never asking, and
// nothing else does; once it has gone, the reply finds nothing to act on.
TEST(Shell, ClosingAPageTakesOnlyThatPageOffTheStack) {
  ShellWindow w;
  w.nav().push(shell::sub::KeysPage{});
  QWidget* keys = w.top();
  w.nav().push(shell::sub::KeyForm{});
  QWidget* form = w.top();
  w.type(u"typed"_s);
  EXPECT_TRUE(w.nav().holds(keys));

  // Below the form: the form stays on top with what was typed, and nothing asks.
  w.nav().close(keys);
  EXPECT_TRUE(kit::open_confirms(w.root.get()).isEmpty());
  ASSERT_EQ(w.shell->stack().size(), 1u);
  EXPECT_EQ(w.top(), form);
  EXPECT_EQ(qt_test::find<QLineEdit>(w.top(), u"key-name"_s)->text(), u"typed"_s);
  EXPECT_FALSE(w.nav().holds(keys));
  flush_deletes();

  // Gone already: nothing. On top, dirty or not: popped without a question, to the tab page.
  w.nav().close(nullptr);
  EXPECT_EQ(w.top(), form);
  w.nav().close(form);
  EXPECT_TRUE(kit::open_confirms(w.root.get()).isEmpty());
  EXPECT_TRUE(w.shell->stack().empty());
  EXPECT_EQ(w.top(), w.shell->tab_page(shell::Tab::overview));
  EXPECT_FALSE(w.nav().holds(form));
}

TEST(Shell, BackButtonOfAGuardedPageAsksOfAReadOnlyOneNot) {
  ShellWindow w;
  w.nav().push(shell::sub::RequestPage{});
  w.nav().push(shell::sub::RouteForm{});
  w.type(u"x"_s);
  kit::answer_next_confirm(false);
  QTest::mouseClick(qt_test::find<QPushButton>(w.top(), u"back"_s), Qt::LeftButton);
  EXPECT_EQ(kit::last_answered_confirm()->title, u"放弃修改?"_s);
  EXPECT_EQ(w.top_id(), u"route-form"_s);
  w.nav().back();
  auto* back = qt_test::find<QPushButton>(w.top(), u"back"_s);
  EXPECT_EQ(back->text(), u"‹ 返回"_s);
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_TRUE(w.shell->stack().empty());
}

TEST(Shell, RailClickDropsTheStackThroughTheGuard) {
  ShellWindow w;
  auto rail = [&](int i) {
    return qt_test::find<QAbstractButton>(w.root.get(), QStringLiteral("rail-%1").arg(i));
  };

  // The current tab over a clean form: the tab page, nothing stacked.
  w.nav().tab(shell::Tab::providers);
  w.nav().push(shell::sub::ProviderForm{});
  QTest::mouseClick(rail(1), Qt::LeftButton);
  EXPECT_TRUE(w.shell->stack().empty());
  EXPECT_EQ(w.top_id(), u"providers-page"_s);

  // Over a dirty form: the question first; cancelling keeps everything.
  w.nav().push(shell::sub::ProviderForm{});
  w.type(u"edit"_s);
  kit::answer_next_confirm(false);
  QTest::mouseClick(rail(2), Qt::LeftButton);
  EXPECT_EQ(w.shell->current_tab(), shell::Tab::providers);
  EXPECT_EQ(w.top_id(), u"provider-form"_s);
  kit::answer_next_confirm(true);
  QTest::mouseClick(rail(2), Qt::LeftButton);
  EXPECT_EQ(w.shell->current_tab(), shell::Tab::usage);
  EXPECT_TRUE(w.shell->stack().empty());

  // A clean page above a dirty one: only the top counts, everything goes without a question.
  w.nav().push(shell::sub::PrivacyPage{});
  w.type(u"dirty below"_s);
  w.nav().push(shell::sub::ImportPage{});
  const QPointer<QWidget> below = w.shell->stack().front().page;
  QTest::mouseClick(rail(0), Qt::LeftButton);
  EXPECT_TRUE(kit::open_confirms(w.root.get()).isEmpty());
  EXPECT_TRUE(w.shell->stack().empty());
  EXPECT_EQ(w.shell->current_tab(), shell::Tab::overview);
  flush_deletes();
  EXPECT_TRUE(below.isNull());  // sub-pages are deleted when dropped
}

TEST(Shell, ShareDetailMovesToTheSharesTabAsTheOnlyEntry) {
  ShellWindow w;
  w.nav().push(shell::sub::PrivacyPage{});
  w.nav().push(shell::sub::ShareDetail{"c1"});
  EXPECT_EQ(w.shell->current_tab(), shell::Tab::shares);
  ASSERT_EQ(w.shell->stack().size(), 1u);
  EXPECT_EQ(w.shell->stack()[0].kind, shell::Kind::share_detail);

  // Detail, then its form, then the save's push of the detail: one fresh detail.
  w.nav().push(shell::sub::ShareForm{"c1"});
  w.nav().push(shell::sub::ShareDetail{"c1"});
  ASSERT_EQ(w.shell->stack().size(), 1u);
  EXPECT_EQ(w.top_id(), u"share-detail"_s);
}

// A page that takes the place of the page the keyboard was on starts the keyboard at its first
// control: a form at its first field or button, a detail that replaces the whole stack at its
// "‹ 返回", never the rail's first tab, whose next Space would switch tabs.
TEST(Shell, APageThatReplacesTheOneWithTheKeyboardTakesIt) {
  ShellWindow w;
  w.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.root.get()));
  w.nav().push(shell::sub::PrivacyPage{});
  w.type(u"x"_s);
  ASSERT_TRUE(w.top()->isAncestorOf(w.root->focusWidget()));
  w.nav().push(shell::sub::ShareDetail{"c1"});
  qt_test::settle();
  ASSERT_EQ(w.top_id(), u"share-detail"_s);
  ASSERT_NE(w.root->focusWidget(), nullptr);
  EXPECT_EQ(w.root->focusWidget()->objectName(), u"back"_s);

  // A form pushed from a control: its first control that is not "‹ 返回" (that one drops the form
  // after a question whose Enter confirms).
  w.nav().tab(shell::Tab::providers);
  qt_test::settle();
  QWidget* add = qt_test::find(w.top(), u"provider-add"_s);
  add->setFocus(Qt::TabFocusReason);
  QTest::keyClick(add, Qt::Key_Space);
  qt_test::settle();
  ASSERT_EQ(w.top_id(), u"provider-form"_s);
  ASSERT_NE(w.root->focusWidget(), nullptr);
  EXPECT_TRUE(w.top()->isAncestorOf(w.root->focusWidget()));
  EXPECT_NE(w.root->focusWidget()->objectName(), u"back"_s);

  // Pushed while the keyboard was elsewhere (a reply's push): the keyboard is left alone.
  QWidget* rail = qt_test::find(w.root.get(), u"rail-1"_s);
  rail->setFocus(Qt::TabFocusReason);
  w.nav().push(shell::sub::RequestPage{});
  qt_test::settle();
  EXPECT_EQ(w.root->focusWidget(), rail);

  // Unless it was on the bottom bar, which goes with a sub-page: it waits at the page's top.
  w.resize(400);
  w.nav().tab(shell::Tab::overview);
  QWidget* tab = qt_test::find(w.root.get(), u"tab-0"_s);
  tab->setFocus(Qt::TabFocusReason);
  w.nav().push(shell::sub::KeyForm{});
  qt_test::settle();
  EXPECT_EQ(w.root->focusWidget(), w.top());
}

// Escape and Alt+Left leave a sub-page as its "‹ 返回" does: a read-only page at once, an edited
// form after its question; the keyboard goes back to the control that opened the page. On a tab
// page they do nothing.
TEST(Shell, EscapeAndAltLeftGoBackFromASubPage) {
  ShellWindow w;
  w.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.root.get()));
  w.nav().tab(shell::Tab::providers);
  qt_test::settle();
  const auto focused = [&] { return w.root->focusWidget(); };

  QWidget* add = qt_test::find(w.top(), u"provider-add"_s);
  add->setFocus(Qt::TabFocusReason);
  QTest::keyClick(add, Qt::Key_Space);
  qt_test::settle();
  ASSERT_EQ(w.top_id(), u"provider-form"_s);
  QTest::keyClick(focused(), Qt::Key_Escape);
  qt_test::settle();
  EXPECT_EQ(w.top_id(), u"providers-page"_s);
  EXPECT_EQ(focused(), add);

  // An edited form asks first, whichever key; Escape in a text field too.
  QTest::keyClick(add, Qt::Key_Space);
  qt_test::settle();
  w.type(u"edit"_s);
  kit::answer_next_confirm(false);
  QTest::keyClick(focused(), Qt::Key_Left, Qt::AltModifier);
  qt_test::settle();
  EXPECT_EQ(kit::last_answered_confirm()->title, u"放弃修改?"_s);
  EXPECT_EQ(w.top_id(), u"provider-form"_s);
  kit::answer_next_confirm(true);
  QTest::keyClick(focused(), Qt::Key_Escape);
  qt_test::settle();
  EXPECT_EQ(w.top_id(), u"providers-page"_s);
  EXPECT_EQ(focused(), add);

  // A read-only page with Alt+Left; then nothing more on the tab page.
  w.nav().push(shell::sub::RequestPage{});
  qt_test::settle();
  qt_test::find(w.top(), u"back"_s)->setFocus(Qt::TabFocusReason);
  QTest::keyClick(focused(), Qt::Key_Left, Qt::AltModifier);
  qt_test::settle();
  EXPECT_TRUE(w.shell->stack().empty());
  QTest::keyClick(focused(), Qt::Key_Escape);
  QTest::keyClick(focused(), Qt::Key_Left, Qt::AltModifier);
  qt_test::settle();
  EXPECT_EQ(w.top_id(), u"providers-page"_s);
  EXPECT_EQ(w.shell->current_tab(), shell::Tab::providers);
}

// Tab and Shift+Tab stop only at controls: the page's scroll area, the frame of every page, is no
// stop of its own; every stop has a name to read.
TEST(Shell, TabStopsAtNamedControlsOnly) {
  ShellWindow w;
  w.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.root.get()));
  for (const shell::Tab tab : {shell::Tab::overview, shell::Tab::providers, shell::Tab::usage,
                               shell::Tab::shares, shell::Tab::me}) {
    w.nav().tab(tab);
    qt_test::settle();
    const QString page = w.top_id();
    qt_test::find(w.root.get(), u"rail-0"_s)->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 60; ++i) {
      QTest::keyClick(w.root->focusWidget(), Qt::Key_Tab);
      QWidget* now = w.root->focusWidget();
      ASSERT_NE(now, nullptr) << page.toStdString();
      EXPECT_NE(now, w.top()) << page.toStdString() << ": the page's scroll area";
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(now);
      EXPECT_FALSE(a == nullptr || a->text(QAccessible::Name).isEmpty())
          << page.toStdString() << ": an unnamed stop " << now->metaObject()->className() << " "
          << now->objectName().toStdString();
    }
  }
}

TEST(Shell, PushesCarryTheirArgumentsAndOnlySevenKindsAreGuarded) {
  ShellWindow w;
  w.nav().push(shell::sub::PriceForm{"p1", "gpt-x"});
  auto* page = qobject_cast<forms::price::PriceForm*>(w.top());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->provider_id(), "p1");
  EXPECT_EQ(page->model(), "gpt-x");

  int guarded = 0;
  for (int k = 0; k < 12; ++k) guarded += shell::guarded(static_cast<shell::Kind>(k)) ? 1 : 0;
  EXPECT_EQ(guarded, 7);
  for (auto k : {shell::Kind::share_detail, shell::Kind::keys_page, shell::Kind::prices_page,
                 shell::Kind::import_page, shell::Kind::request_page})
    EXPECT_FALSE(shell::guarded(k));
}

TEST(Shell, OneUpdateCheckPerShellAndANavOutlivingItDoesNothing) {
  zirozuru::testing::update_checks() = 0;
  shell::Nav nav;
  {
    ShellWindow w;
    EXPECT_EQ(zirozuru::testing::update_checks(), 1);
    nav = w.nav();
    nav.push(shell::sub::KeysPage{});
    EXPECT_EQ(w.shell->stack().size(), 1u);
  }
  nav.push(shell::sub::KeyForm{});
  nav.back();
  nav.leave();
  nav.tab(shell::Tab::usage);
  EXPECT_EQ(nav.shell(), nullptr);
}

TEST(Shell, ChangeSignalBringsTheStoredAppearance) {
  ShellWindow w;
  ASSERT_FALSE(zirozuru_ui::theme::installed()->dark);
  const auto set = [](model::Theme t) {
    return zirozuru::app_engine().edit_settings([t](model::Settings& s) { s.theme = t; });
  };
  ASSERT_FALSE(set(model::Theme::dark));
  EXPECT_TRUE(qt_test::wait_for([] { return zirozuru_ui::theme::installed()->dark; }));
  ASSERT_FALSE(set(model::Theme::system));
  EXPECT_TRUE(qt_test::wait_for([] { return !zirozuru_ui::theme::installed()->dark; }));
}

}  // namespace
