#include "lib/app.hpp"
#include "stop_signals.hpp"

#include "common/log.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "platform.hpp"
#include "shell/shell.hpp"
#include "theme/theme.hpp"
#include "window/window.hpp"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <unistd.h>
#include <csignal>

#include <memory>
#include <string_view>

using namespace Qt::StringLiterals;

namespace zirozuru {
namespace {

std::shared_ptr<spdlog::logger> log() { return common::logger_for("zirozuru"); }

QPointer<QWidget>& window_slot() {
  static QPointer<QWidget> w;
  return w;
}

bool& quit_done() {
  static bool done = false;
  return done;
}

// This process's listening end for later starts, and its notifier. Closed first thing on
// quitting: a start from then on finds nobody listening and the data directory still held, and
// waits for this process to end instead of handing itself over to it.
struct Reopen {
  std::unique_ptr<instance::Listener> listener;
  std::unique_ptr<QSocketNotifier> notifier;  // goes before the socket does
  void close() {
    notifier.reset();
    listener.reset();
  }
};
Reopen& reopen_slot() {
  static Reopen r;
  return r;
}

// The quit command's save is on its way.
bool& quit_saving() {
  static bool saving = false;
  return saving;
}

constexpr const char* kQuitQuestion = "quit_question";

// The question of an earlier quit command, still open.
zirozuru_ui::kit::ConfirmDialog* open_quit_question() {
  QWidget* w = main_window();
  if (w == nullptr) return nullptr;
  for (auto* d : zirozuru_ui::kit::open_confirms(w))
    if (d->property(kQuitQuestion).toBool()) return d;
  return nullptr;
}

void activate() {
  if (QWidget* w = main_window()) {
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
  }
}

}  // namespace

std::optional<LifecyclePhase> lifecycle_phase(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return LifecyclePhase::active;
    case Qt::ApplicationHidden:
      return LifecyclePhase::hidden;
    case Qt::ApplicationSuspended:
      return LifecyclePhase::suspended;
    case Qt::ApplicationInactive:
      break;
  }
  return std::nullopt;
}

bool on_lifecycle(LifecyclePhase phase) {
  auto engine = engine_if_started();
  if (!engine) return true;
  switch (phase) {
    case LifecyclePhase::active:
    case LifecyclePhase::resumed:
      engine->on_foreground();
      break;
    case LifecyclePhase::hidden:
    case LifecyclePhase::suspended:
      engine->save_now();
      break;
    default:
      break;
  }
  return true;
}

void on_quit() {
  if (quit_done()) return;
  quit_done() = true;
  reopen_slot().close();
  // The engine's shutdown may wait seconds for requests in progress: the windows go first, so
  // the program is gone from the screen the moment the user quits.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->hide();
    QGuiApplication::sync();
  }
  if (auto engine = engine_if_started()) {
    engine->shutdown();
    report_unsaved(*engine);
  }
}

void ask_quit(std::function<void()> quit) {
  if (!quit) quit = [] { QCoreApplication::quit(); };
  const auto engine = engine_if_started();
  if (!engine) return quit();
  if (auto* open = open_quit_question()) {
    activate();
    open->activateWindow();
    return;
  }
  if (quit_saving()) return;
  quit_saving() = true;
  zirozuru_ui::link::watch_quit();
  // Not tied to a window: the question opens one when none is left.
  engine->write_config().then([quit = std::move(quit)](auto) mutable {
    zirozuru_ui::link::post_to_ui([quit = std::move(quit)] {
      quit_saving() = false;
      if (zirozuru_ui::link::quitting()) return;
      const auto why = app_engine().unsaved();
      if (!why) return quit();
      if (main_window() == nullptr) open_window();
      activate();
      QWidget* w = main_window();
      // No screen to ask on: the quit goes ahead, and its line on the log says what was lost.
      if (w == nullptr) return quit();
      zirozuru_ui::kit::confirm(w, "改动还没存进磁盘,仍然退出?",
                                fmt::format("{}。现在退出,这些改动会丢。", *why), "仍然退出",
                                zirozuru_ui::kit::Risk::destroys, [quit](QWidget*) { quit(); });
      const auto open = zirozuru_ui::kit::open_confirms(w);
      if (!open.isEmpty()) open.back()->setProperty(kQuitQuestion, true);
    });
  });
}

QWidget* main_window() { return window_slot().data(); }

shell::Seams& window_seams() {
  static shell::Seams seams;
  return seams;
}

std::string download_page() { return fmt::format("{}/download", engine::kSiteBase); }

Boot::Boot(QWidget* window) {
  setObjectName(QStringLiteral("boot"));
  setProperty("zz", u"root"_s);
  start_engine();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  shell_ = new shell::Shell(window, window_seams());
  layout->addWidget(shell_);
}

QWidget* open_window() {
  const auto engine = engine_if_started();
  const model::Theme choice = engine ? engine->settings().theme : model::Theme::system;
  QWidget* w = zirozuru_ui::window::open(
      QString::fromLatin1(kAppName), choice, zirozuru_ui::theme::app_accent(), kWindowWidth,
      kWindowHeight, [](QWidget* window) { return new Boot(window); });
  window_slot() = w;
  return w;
}

void on_reopen() {
  if (qApp == nullptr) return;
  log()->info("再次打开 Zirozuru");
  if (main_window() == nullptr) open_window();
  activate();
}

void launch(const std::filesystem::path& data_dir) {
  // The lifecycle listener stays for the process's life.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                   [](Qt::ApplicationState state) {
                     if (auto phase = lifecycle_phase(state)) on_lifecycle(*phase);
                   });
  zirozuru_platform::refresh_login_item(zirozuru_platform::app_identity);
  zirozuru_platform::start_updater();
  start_engine(data_dir, engine_options());
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] { on_quit(); });
  activate();
}

void start(bool background, const std::filesystem::path& data_dir) {
  zirozuru_ui::window::install_menus(QString::fromLatin1(kAppName), download_page(),
                                     [] { ask_quit(); });
  launch(data_dir);
  if (!background) open_window();
}

int run(int& argc, char** argv, bool background, zirozuru_platform::StopSignals& stop_signals) {
  zirozuru_ui::link::choose_event_loop();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kAppName));
  QApplication::setQuitOnLastWindowClosed(false);

  Claim claim = claim_instance();
  if (claim.exit_status) return *claim.exit_status;
  const std::filesystem::path dir = claim.dir;
  // The same listening end as the program without a window: a later start's line is read when
  // the socket is readable, on this thread.
  Reopen& reopen = reopen_slot();
  reopen.listener = std::move(claim.listener);
  if (instance::Listener* listener = reopen.listener.get(); listener->listening()) {
    reopen.notifier = std::make_unique<QSocketNotifier>(listener->fd(), QSocketNotifier::Read);
    QObject::connect(reopen.notifier.get(), &QSocketNotifier::activated, &app, [listener] {
      if (listener->take_line() == "reopen") on_reopen();
    });
  }

  if (const int fd = stop_signals.fd(); fd >= 0) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
      unsigned char signal = 0;
      if (::read(fd, &signal, 1) != 1) return;
      log()->info("收到{},退出", signal == SIGTERM ? "SIGTERM" : "SIGINT");
      QCoreApplication::quit();
    });
  }

  QTimer::singleShot(0, &app, [background, dir, &stop_signals] {
    start(background, dir);
    stop_signals.started();
    log()->info("Zirozuru {} 已启动{},数据目录 {}", ZZ_VERSION, background ? "(后台)" : "",
                dir.string());
  });
  const int status = app.exec();
  on_quit();
  return status;
}

}  // namespace zirozuru
