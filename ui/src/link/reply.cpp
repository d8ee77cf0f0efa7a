/*
 * Carries calls to the UI thread as queued events on one dispatcher object, and keeps two
 * process-wide atomics: a count of replies under way and a flag raised at quit.
 */
#include "link/reply.hpp"

#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace zirozuru_ui::link {
namespace {

std::atomic<int>& replies() {
  static std::atomic<int> n{0};
  return n;
}

std::atomic<bool>& quit_flag() {
  static std::atomic<bool> f{false};
  return f;
}

// A process-lifetime object on the UI thread that queued calls are delivered to.
QObject* dispatcher() {
  // Built once, on the first call from whichever thread that is, hence the move to the
  // application's thread: a queued call runs on its receiver's thread. The application must exist
  // by then.
  static QObject* d = [] {
    auto* o = new QObject;
    if (auto* app = QCoreApplication::instance()) {
      o->moveToThread(app->thread());
      QObject::connect(
          app, &QCoreApplication::aboutToQuit, o, [] { quit_flag() = true; }, Qt::DirectConnection);
    }
    return o;
  }();
  return d;
}

}  // namespace

void post_to_ui(std::function<void()> fn) {
  QMetaObject::invokeMethod(dispatcher(), std::move(fn), Qt::QueuedConnection);
}

void watch_quit() { (void)dispatcher(); }

int replies_on_their_way() { return replies().load(); }

void detail::reply_awaited() { replies().fetch_add(1); }

// Runs on every way out of the UI step, early returns included, so each reply_awaited is balanced
// once.
detail::ReplyHandled::~ReplyHandled() { replies().fetch_sub(1); }

bool quitting() { return quit_flag() || QCoreApplication::closingDown(); }

void show_result(QWidget* window, const QString& success, const common::Result<void>& result) {
  if (result)
    kit::toast(window, kit::kSuccess, success);
  else
    kit::toast(window, kit::kFailure, result.message());
}

void notify_saved(QWidget* window, kit::Text success) {
  notify_result(window, zirozuru::app_engine().write_config(), std::move(success));
}

}  // namespace zirozuru_ui::link
