/*
 * Keeps one set of application-wide actions in a static record and builds each window's menu bar
 * from it. `install_menus` has to run before `open`, because a bar made earlier stays empty.
 * `open` creates the window, gives it its bar, syncs the theme, and only then builds the content
 * and shows the result. The close and minimise commands are deferred and look up the active window
 * when they run, so they hold no pointer to a window.
 */
#include "window/window.hpp"

#include "common/log.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "platform.hpp"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>

#include <array>
#include <string>

namespace zirozuru_ui::window {
namespace {

// The pointers are null until `install_menus` fills them, and `quit` doubles as the mark that this
// has happened. The application object owns the actions as their parent.
struct Actions {
  QAction* quit = nullptr;
  QAction* hide = nullptr;
  QAction* close_window = nullptr;
  QAction* minimize = nullptr;
  QAction* check_for_updates = nullptr;
  QString app_name;
  std::string download_page;
};

Actions& actions() {
  static Actions a;
  return a;
}

// Needs a living QApplication, which becomes the parent of the action and the context of its
// connection.
QAction* make(const char* name, const QString& text, const QKeySequence& keys,
              std::function<void()> handler) {
  auto* a = new QAction(text, qApp);
  a->setObjectName(QString::fromLatin1(name));
  a->setShortcut(keys);
  a->setShortcutContext(Qt::ApplicationShortcut);
  // Keeps Qt from moving the action into the macOS application menu because of its text.
  a->setMenuRole(QAction::NoRole);
  QObject::connect(a, &QAction::triggered, qApp, [handler = std::move(handler)] { handler(); });
  return a;
}

// Hiding is not closing, so windows set to delete on close survive this.
void hide_all() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) w->hide();
}

// The window commands act once the event that triggered them is done, on the window that is
// active then; none: nothing happens.
void on_active_window(std::function<void(QWidget*)> fn) {
  kit::defer(qApp, [fn = std::move(fn)] {
    if (QWidget* w = QApplication::activeWindow()) fn(w->window());
  });
}

void check_for_updates() {
  // Without an updater the engine's own feed tells of releases; the menu item takes the user to
  // the download page.
  if (zirozuru_platform::updater_running()) return;
  zirozuru_platform::open(actions().download_page);
}

}  // namespace

void install_menus(const QString& app_name, std::string download_page, std::function<void()> quit) {
  Actions& a = actions();
  if (a.quit != nullptr) return;
  a.app_name = app_name;
  a.download_page = std::move(download_page);
  // Calling an empty std::function throws, so a missing handler is replaced before it is stored.
  if (!quit) quit = [] { QCoreApplication::quit(); };
  a.quit = make("zirozuru_ui::Quit", QStringLiteral("退出 ") + app_name,
                QKeySequence(Qt::CTRL | Qt::Key_Q), std::move(quit));
  a.hide = make("zirozuru_ui::Hide", QStringLiteral("隐藏 ") + app_name,
                QKeySequence(Qt::CTRL | Qt::Key_H), hide_all);
  a.close_window = make("zirozuru_ui::CloseWindow", QStringLiteral("关闭窗口"),
                        QKeySequence(Qt::CTRL | Qt::Key_W),
                        [] { on_active_window([](QWidget* w) { w->close(); }); });
  a.minimize =
      make("zirozuru_ui::Minimize", QStringLiteral("最小化"), QKeySequence(Qt::CTRL | Qt::Key_M),
           [] { on_active_window([](QWidget* w) { w->showMinimized(); }); });
  a.check_for_updates = make("zirozuru_ui::CheckForUpdates", QStringLiteral("检查更新…"),
                             QKeySequence(), check_for_updates);
}

// A string_view need not end in a zero byte, so its length goes into the conversion.
QAction* action(std::string_view name) {
  const Actions& a = actions();
  for (QAction* x : {a.quit, a.hide, a.close_window, a.minimize, a.check_for_updates})
    if (x != nullptr &&
        x->objectName() == QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
      return x;
  return nullptr;
}

// The bar is returned without a parent; `open` passes it to the window, which takes ownership, and
// any other caller has to do the same.
QMenuBar* menu_bar() {
  const Actions& a = actions();
  auto* bar = new QMenuBar;
  bar->setObjectName(QStringLiteral("menu-bar"));
  // Before `install_menus` there are no actions to add, so the bar is returned without menus.
  if (a.quit == nullptr) return bar;
  QMenu* app = bar->addMenu(a.app_name);
  app->setObjectName(QStringLiteral("menu-app"));
  app->addAction(a.check_for_updates);
  app->addSeparator();
  app->addAction(a.hide);
  app->addSeparator();
  app->addAction(a.quit);
  QMenu* win = bar->addMenu(QStringLiteral("窗口"));
  win->setObjectName(QStringLiteral("menu-window"));
  win->addAction(a.close_window);
  win->addAction(a.minimize);
  return bar;
}

QWidget* open(const QString& title, model::Theme choice, const theme::Accent& accent, int width,
              int height, const std::function<QWidget*(QWidget* window)>& make_content) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    common::logger_for("zirozuru_ui::window")->error("窗口开不出来:没有可以显示窗口的屏幕");
    return nullptr;
  }
  auto* w = new QMainWindow;
  w->setObjectName(QStringLiteral("main-window"));
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(title);
  w->setMinimumSize(kMinimumWidth, kMinimumHeight);
  w->resize(width, height);
  const QRect area = screen->availableGeometry();
  // Half of the free space goes on each side: a 400 × 800 window in a 1920 × 1040 area at 0, 0
  // lands at 760, 120. The area's own origin is added because a panel or a second screen can shift
  // it.
  w->move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  w->setMenuBar(menu_bar());
  // The first frame already has the stored appearance.
  theme::sync(w, choice, accent);
  // `make_content` receives a window that already has its size, menus and theme but is not yet
  // visible. The window owns the root set here.
  w->setCentralWidget(new kit::Root(make_content(w)));
  w->show();
  return w;
}

}  // namespace zirozuru_ui::window
