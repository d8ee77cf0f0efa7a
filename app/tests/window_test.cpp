#include "window/window.hpp"
#include "lib/app.hpp"
#include "link/engine_handle.hpp"
#include "platform.hpp"
#include "qt_test.hpp"
#include "shell/shell.hpp"
#include "theme/theme.hpp"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru;
namespace qt_test = zirozuru_ui::qt_test;
namespace fs = std::filesystem;

const fs::path& home() {
  static qt_test::TempDir* dir = new qt_test::TempDir;
  return dir->path();
}

// The process engine with "dark" stored, no update check leaving the machine, the menus.
void prepare() {
  qt_test::start_engine_in(home(), model::Theme::dark);
  window_seams().update_check = [](shell::Shell*, QWidget*) {};
  zirozuru_ui::window::install_menus(u"Zirozuru"_s, download_page());
}

void close_main_window() {
  if (QWidget* w = main_window()) w->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// An opener that writes its arguments, one a line, into `out`.
fs::path recording_opener(const fs::path& dir, const fs::path& out) {
  const fs::path script = dir / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string()
                        << ".part'\nmv '" << out.string() << ".part' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Children of this process that ended and were not reaped (state Z in /proc).
int zombie_children() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid …: comm may hold spaces, so read after its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++n;
  }
  return n;
}

TEST(Window, OpensCentredAtItsSizeDarkFromTheFirstFrame) {
  prepare();
  // Light installed by the test main; the stored choice is dark.
  zirozuru_ui::theme::sync(nullptr, model::Theme::light, zirozuru_ui::theme::app_accent());
  QWidget* w = open_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(zirozuru_ui::theme::installed()->dark);
  EXPECT_EQ(w->windowTitle(), u"Zirozuru"_s);
  EXPECT_EQ(w->size(), QSize(1060, 740));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_NEAR(w->geometry().center().x(), screen.center().x(), 2);
  EXPECT_NEAR(w->geometry().center().y(), screen.center().y(), 2);
  w->resize(300, 400);
  EXPECT_EQ(w->size(), QSize(340, 480));
  auto* boot = w->findChild<Boot*>();
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(boot->shell(), nullptr);
  close_main_window();
  EXPECT_EQ(main_window(), nullptr);
  // The engine runs on without a window.
  EXPECT_EQ(zirozuru::theme_choice(), model::Theme::dark);
}

TEST(Window, StartInTheBackgroundOpensNoWindowUntilReopened) {
  prepare();
  close_main_window();
  start(true, zirozuru::app_engine().data_dir());
  EXPECT_EQ(main_window(), nullptr);
  on_reopen();
  EXPECT_NE(main_window(), nullptr);
  close_main_window();
}

TEST(Window, ReopenOpensAFreshWindowOnlyWhenNoneIsOpen) {
  prepare();
  close_main_window();
  on_reopen();
  QWidget* first = main_window();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), QSize(1060, 740));
  auto* shell = first->findChild<shell::Shell*>();
  shell::Nav(shell).push(shell::sub::KeysPage{});
  on_reopen();
  EXPECT_EQ(main_window(), first);
  EXPECT_EQ(shell->stack().size(), 1u);

  close_main_window();
  on_reopen();
  ASSERT_NE(main_window(), nullptr);
  auto* fresh = main_window()->findChild<shell::Shell*>();
  EXPECT_TRUE(fresh->stack().empty());
  EXPECT_EQ(fresh->current_tab(), shell::Tab::overview);
  close_main_window();
}

TEST(Menus, ActionsKeysAndMenuTexts) {
  prepare();
  struct Case {
    const char* name;
    QKeySequence keys;
  } cases[] = {
      {"zirozuru_ui::Quit", QKeySequence(Qt::CTRL | Qt::Key_Q)},
      {"zirozuru_ui::Hide", QKeySequence(Qt::CTRL | Qt::Key_H)},
      {"zirozuru_ui::CloseWindow", QKeySequence(Qt::CTRL | Qt::Key_W)},
      {"zirozuru_ui::Minimize", QKeySequence(Qt::CTRL | Qt::Key_M)},
      {"zirozuru_ui::CheckForUpdates", QKeySequence()},
  };
  for (const auto& c : cases) {
    QAction* a = zirozuru_ui::window::action(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->shortcut(), c.keys) << c.name;
    EXPECT_EQ(a->shortcutContext(), Qt::ApplicationShortcut);
  }
  std::unique_ptr<QMenuBar> bar(zirozuru_ui::window::menu_bar());
  const auto menus = bar->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text(), u"Zirozuru"_s);
  EXPECT_EQ(menus[1]->text(), u"窗口"_s);
  QStringList app_items;
  for (QAction* a : menus[0]->menu()->actions())
    app_items << (a->isSeparator() ? u"-"_s : a->text());
  EXPECT_EQ(app_items,
            (QStringList{u"检查更新…"_s, u"-"_s, u"隐藏 Zirozuru"_s, u"-"_s, u"退出 Zirozuru"_s}));
  QStringList window_items;
  for (QAction* a : menus[1]->menu()->actions()) window_items << a->text();
  EXPECT_EQ(window_items, (QStringList{u"关闭窗口"_s, u"最小化"_s}));
}

TEST(Menus, CloseWindowActsOnTheActiveWindowOnly) {
  prepare();
  close_main_window();
  QAction* close = zirozuru_ui::window::action("zirozuru_ui::CloseWindow");
  close->trigger();
  qt_test::settle();
  EXPECT_EQ(main_window(), nullptr);

  QWidget* w = open_window();
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QPointer<QWidget> guard(w);
  close->trigger();
  EXPECT_TRUE(guard);  // after the current event, not during it
  EXPECT_TRUE(qt_test::wait_for([&] { return guard.isNull() || !guard->isVisible(); }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_EQ(zirozuru::theme_choice(), model::Theme::dark);  // the engine still answers
}

TEST(Menus, HideHidesEveryWindow) {
  prepare();
  QWidget* w = open_window();
  ASSERT_TRUE(w->isVisible());
  zirozuru_ui::window::action("zirozuru_ui::Hide")->trigger();
  EXPECT_FALSE(w->isVisible());
  on_reopen();
  EXPECT_TRUE(w->isVisible());
  close_main_window();
}

TEST(Menus, CheckForUpdatesWithoutUpdaterOpensTheDownloadPage) {
  prepare();
  ASSERT_FALSE(zirozuru_platform::updater_running());
  qt_test::TempDir dir;
  const fs::path out = dir.path() / "opened";
  zirozuru_platform::set_opener(recording_opener(dir.path(), out).string());
  zirozuru_ui::window::action("zirozuru_ui::CheckForUpdates")->trigger();
  EXPECT_TRUE(qt_test::wait_for([&] { return fs::exists(out); }));
  zirozuru_platform::set_opener({});
  const auto args = lines_of(out);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "1");
  const QUrl url(QString::fromStdString(args[1]));
  EXPECT_EQ(url.scheme(), u"https"_s);
  EXPECT_EQ(url.path(), u"/download"_s);
}

TEST(Platform, OpenTakesOnlyAddressesAndExistingPathsAndReapsItsChild) {
  qt_test::TempDir dir;
  const fs::path out = dir.path() / "opened";
  zirozuru_platform::set_opener(recording_opener(dir.path(), out).string());
  {
    qt_test::LogCapture log("zirozuru_platform");
    for (const char* bad :
         {"-x", "file:///bin/sh", "x/y", "", "javascript:alert(1)", "/no/such/path"})
      zirozuru_platform::open(bad);
    EXPECT_EQ(log.lines().size(), 6u) << log.text();
    EXPECT_NE(log.text().find("打不开 file:///bin/sh"), std::string::npos) << log.text();
  }
  EXPECT_FALSE(fs::exists(out));
  zirozuru_platform::open("https://a.example/");
  EXPECT_TRUE(qt_test::wait_for([&] { return fs::exists(out); }));
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"1", "https://a.example/"}));
  // The child is reaped in the background: no zombie stays behind.
  EXPECT_TRUE(qt_test::wait_for([] { return zombie_children() == 0; }));
  zirozuru_platform::set_opener({});
}

TEST(Platform, UpdaterStartsOnlyOnTheMainThread) {
  qt_test::LogCapture log("zirozuru_platform");
  std::thread([] { zirozuru_platform::start_updater(); }).join();
  EXPECT_NE(log.text().find("自动更新没有启动:不在主线程上"), std::string::npos) << log.text();
  EXPECT_FALSE(zirozuru_platform::updater_running());
  zirozuru_platform::start_updater();
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
