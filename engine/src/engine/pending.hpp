#pragma once

// The reply of a slow engine operation: a one-shot channel whose sending end (`Reply`) goes to the
// task that does the work and whose receiving end (`Pending`) goes back to the caller at once. The
// task sends exactly one result: the value or the user's sentence. A task that ends without
// sending (it failed, or the runtime stopped) leaves the pending reply closed; the user interface
// then shows kEngineStopped.
//
// Thread safety: both ends may be used from any thread; one Pending may be waited on by one
// thread at a time.

#include "common/result.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine {

inline constexpr std::string_view kEngineStopped = "引擎已经停止";

namespace detail {

template <class T>
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                        // a result came or the sender is gone
  std::optional<common::Result<T>> result;  // none when closed without a reply
  std::function<void(std::optional<common::Result<T>>)> then;

  // Called once; runs the continuation (if any) without holding the lock.
  void finish(std::optional<common::Result<T>> r) {
    std::function<void(std::optional<common::Result<T>>)> cont;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      if (then) {
        cont = std::move(then);
        then = nullptr;
      } else {
        result = std::move(r);
      }
    }
    cv.notify_all();
    if (cont) cont(std::move(r));
  }
};

}  // namespace detail

template <class T>
class Pending;

// The sending end. Move-only; destroying it unsent closes the channel.
template <class T>
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<detail::OneShot<T>> s) : s_(std::move(s)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { close(); }

  void send(common::Result<T> r) {
    if (auto s = std::exchange(s_, nullptr)) s->finish(std::move(r));
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (auto s = std::exchange(s_, nullptr)) s->finish(std::nullopt);
  }
  std::shared_ptr<detail::OneShot<T>> s_;
};

// The receiving end.
template <class T>
class Pending {
 public:
  using Outcome = std::optional<common::Result<T>>;  // none: closed without a reply

  Pending() = default;
  explicit Pending(std::shared_ptr<detail::OneShot<T>> s) : s_(std::move(s)) {}

  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->done;
  }

  // Blocks until the reply comes or the channel closes; takes the outcome (call once).
  Outcome wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->done; });
    return std::move(s_->result);
  }

  // As wait, but gives up after `d`; none then, and the reply can still be awaited later.
  std::optional<Outcome> wait_for(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, d, [&] { return s_->done; })) return std::nullopt;
    return std::move(s_->result);
  }

  // Hands the outcome to `fn` instead: on the sending thread when it comes later, at once when it
  // is already there. Replaces wait; call once.
  void then(std::function<void(Outcome)> fn) {
    Outcome now;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->done) {
        s_->then = std::move(fn);
        return;
      }
      now = std::move(s_->result);
    }
    fn(std::move(now));
  }

 private:
  std::shared_ptr<detail::OneShot<T>> s_;
};

template <class T>
std::pair<Reply<T>, Pending<T>> make_pending() {
  auto s = std::make_shared<detail::OneShot<T>>();
  return {Reply<T>(s), Pending<T>(s)};
}

// The user's text of an outcome: the error's sentence, or kEngineStopped for a closed channel.
template <class T>
common::Result<T> settle(typename Pending<T>::Outcome outcome) {
  if (!outcome) return common::err(std::string(kEngineStopped));
  return std::move(*outcome);
}

}  // namespace engine
