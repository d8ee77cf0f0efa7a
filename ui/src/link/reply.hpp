#pragma once

// Replies of slow engine operations, brought back to the UI thread. The engine answers a Pending
// on one of its own threads; the answer is posted to the UI thread and checked there: when the
// view or its window is gone, or the application is quitting, it is dropped without a word. A
// reply the engine dropped unanswered counts as the failure engine::kEngineStopped.
//
//   link::notify_result(window, app_engine().account_logout(false), "已退出这台设备");
//   link::await_reply(this, window(), app_engine().models_of(id),
//                     [](Page* page, common::Result<Models> r, QWidget* window) { ... });
//
// Thread safety: call on the UI thread.

#include "engine/pending.hpp"
#include "kit/text.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zirozuru_ui::link {

// Runs `fn` on the UI thread's event loop; callable from any thread.
void post_to_ui(std::function<void()> fn);

// True from QCoreApplication::aboutToQuit on (or once the application is going down).
bool quitting();
// Starts listening for aboutToQuit; UI thread, before a reply can arrive.
void watch_quit();

// Replies on their way: awaited from the engine, or posted to the UI thread and not yet handled.
// The screenshot tool takes its picture once there are none, whatever the machine's load.
int replies_on_their_way();

namespace detail {
void reply_awaited();
// Counts the reply as handled when it goes out of scope, at the end of its step on the UI thread.
struct ReplyHandled {
  ReplyHandled() = default;
  ReplyHandled(const ReplyHandled&) = delete;
  ReplyHandled& operator=(const ReplyHandled&) = delete;
  ~ReplyHandled();
};
}  // namespace detail

// The window step of notify_result: a success toast (kind 2) with `success`, or a failure toast
// (kind 4) with the failure's text.
void show_result(QWidget* window, const QString& success, const common::Result<void>& result);

// Waits for the reply and shows it as a toast in `window`: kind 2 with `success` on success, kind
// 4 with the failure's text.
template <class T>
void notify_result(QWidget* window, engine::Pending<T> pending, kit::Text success) {
  watch_quit();
  QPointer<QWidget> w(window);
  QString text = std::move(success.q);
  detail::reply_awaited();
  pending.then([w, text](typename engine::Pending<T>::Outcome outcome) mutable {
    common::Result<void> result;
    if (!outcome)
      result = common::err(std::string(engine::kEngineStopped));
    else if (!*outcome)
      result = std::move(*outcome).error();
    post_to_ui([w, text = std::move(text), result = std::move(result)] {
      const detail::ReplyHandled handled;
      if (quitting() || w.isNull()) return;
      show_result(w.data(), text, result);
    });
  });
}

// After a configuration edit: writes it (on the engine's thread) and shows `success` only once it
// is on the disk, else the engine's sentence that it is in effect but not on the disk. An edit
// is never called saved before the disk holds it.
void notify_saved(QWidget* window, kit::Text success);

// Waits for the reply and hands it to `handler(view, result, window)` on the UI thread, unless
// the view or the window is gone by then, or the application is quitting. Tasks are neither
// cancelled nor deduplicated.
template <class View, class T, class Handler>
void await_reply(View* view, QWidget* window, engine::Pending<T> pending, Handler handler) {
  watch_quit();
  QPointer<View> v(view);
  QPointer<QWidget> w(window);
  // The outcome crosses threads in a shared slot: std::function needs copyable captures.
  detail::reply_awaited();
  pending.then(
      [v, w, handler = std::move(handler)](typename engine::Pending<T>::Outcome outcome) mutable {
        auto slot = std::make_shared<common::Result<T>>(engine::settle<T>(std::move(outcome)));
        post_to_ui([v, w, slot, handler = std::move(handler)]() mutable {
          const detail::ReplyHandled handled;
          if (quitting() || v.isNull() || w.isNull()) return;
          handler(v.data(), std::move(*slot), w.data());
        });
      });
}

}  // namespace zirozuru_ui::link
