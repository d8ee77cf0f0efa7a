// The account operations of the facade and the engine's cloud helpers: sign-in by e-mailed code,
// sign-out, account deletion, the device list, and asking for a sync round.

#include "engine/account/clean.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/state_files.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

// Shared by token() and account_sync(), so both refuse in the same words.
constexpr std::string_view kSignedOut = "还没有登录账号";

}  // namespace

// ---- Inner ----------------------------------------------------------------------------------

common::Result<std::string> Inner::token() {
  // The token is copied out under the lock, so a caller can hold it across a network wait without
  // holding state_mu. A sign-out during that wait does not change the copy.
  std::lock_guard lock(state_mu);
  if (!state.sync.signed_in()) return common::err(std::string(kSignedOut));
  return state.sync.account().token;
}

// ---- Engine ---------------------------------------------------------------------------------

Pending<cloud::CodeSent> Engine::account_send_code(std::string email) const {
  return inner_->spawn_slow<cloud::CodeSent>(
      [email = std::move(email)](
          std::shared_ptr<Inner> in) -> asio::awaitable<common::Result<cloud::CodeSent>> {
        // A malformed address ends the task here with the cleaner's own error, before any request
        // is made.
        auto clean = account::clean_email(email);
        if (!clean) co_return clean.error();
        const cloud::Site site = in->cloud_site();
        // The client comes in as a parameter while site and address are captured by value, so the
        // operation depends on nothing in this coroutine's frame.
        cloud::Operation<cloud::CodeSent> op = [site,
                                                e = std::move(clean).value()](net::ClientHandle c) {
          return cloud::send_code(std::move(c), site, e);
        };
        auto sent = co_await in->cloud_call<cloud::CodeSent>(op);
        if (!sent) co_return common::err(in->failed(sent.error()));
        co_return sent.value();
      });
}

Pending<account::LoggedIn> Engine::account_verify(std::string email, std::string code) const {
  return inner_->spawn_slow<account::LoggedIn>(
      [email = std::move(email), code = std::move(code)](
          std::shared_ptr<Inner> in) -> asio::awaitable<common::Result<account::LoggedIn>> {
        auto e = account::clean_email(email);
        if (!e) co_return e.error();
        auto c = account::clean_code(code);
        if (!c) co_return c.error();
        // The qualification is needed: inside a member, the plain name would find
        // Engine::account_verify first.
        co_return co_await engine::account_verify(*in, std::move(e).value(), std::move(c).value());
      });
}

Pending<void> Engine::account_logout(bool all) const {
  return inner_->spawn_slow<void>(
      [all](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
        co_return co_await account_log_out(*in, all);
      });
}

Pending<void> Engine::account_delete() const {
  return inner_->spawn_slow<void>([](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
    co_return co_await engine::account_delete(*in);
  });
}

Pending<std::vector<account::DeviceView>> Engine::account_devices() const {
  return inner_->spawn_slow<std::vector<account::DeviceView>>(
      [](std::shared_ptr<Inner> in)
          -> asio::awaitable<common::Result<std::vector<account::DeviceView>>> {
        // While signed out this ends the task before anything is sent.
        auto token = in->token();
        if (!token) co_return token.error();
        const cloud::Site site = in->cloud_site();
        cloud::Operation<cloud::DeviceList> op = [site, t = token.value()](net::ClientHandle c) {
          return cloud::list_devices(std::move(c), site, t);
        };
        auto list = co_await in->cloud_call<cloud::DeviceList>(op);
        if (!list) co_return common::err(in->failed(list.error()));
        // This device's clock is read after the reply has arrived, so it pairs with list->time
        // rather than with the moment of asking.
        co_return account::device_views(list->time, in->now_ms(), list->rows);
      });
}

Pending<cloud::CodeSent> Engine::account_device_code(std::string id) const {
  return inner_->spawn_slow<cloud::CodeSent>(
      [id = std::move(id)](
          std::shared_ptr<Inner> in) -> asio::awaitable<common::Result<cloud::CodeSent>> {
        auto token = in->token();
        if (!token) co_return token.error();
        const cloud::Site site = in->cloud_site();
        cloud::Operation<cloud::CodeSent> op = [site, t = token.value(), id](net::ClientHandle c) {
          return cloud::device_code(std::move(c), site, t, id);
        };
        auto sent = co_await in->cloud_call<cloud::CodeSent>(op);
        if (!sent) co_return common::err(in->failed(sent.error()));
        co_return sent.value();
      });
}

Pending<void> Engine::account_device_remove(std::string id, std::string code) const {
  return inner_->spawn_slow<void>(
      [id = std::move(id),
       code = std::move(code)](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
        // The code is checked before the session, so a malformed one is reported even when signed
        // out.
        auto c = account::clean_code(code);
        if (!c) co_return c.error();
        auto token = in->token();
        if (!token) co_return token.error();
        const cloud::Site site = in->cloud_site();
        // Here the captured c is the cleaned code, hence the longer name for the client parameter.
        cloud::Operation<void> op = [site, t = token.value(), id,
                                     c = c.value()](net::ClientHandle client) {
          return cloud::revoke_device(std::move(client), site, t, id, c);
        };
        auto done = co_await in->cloud_call<void>(op);
        if (!done) co_return common::err(in->failed(done.error()));
        co_return common::Status{};
      });
}

// Runs no round itself: it queues the reply end among the waiters and wakes the loop, and the
// caller's pending end resolves when that waiter is answered.
Pending<void> Engine::account_sync() const {
  auto [reply, pending] = make_pending<void>();
  bool signed_in = false;
  {
    std::lock_guard lock(inner_->state_mu);
    auto& s = inner_->state;
    // Asking and queueing share one lock, so a round cannot begin between them and take the
    // request without its waiter.
    if (s.sync.ask()) {
      signed_in = true;
      s.next_waiters.push_back(std::move(reply));
    }
  }
  // The refusal is sent after the lock is released. The reply is still whole here, since it is
  // moved away only when ask() accepted.
  if (!signed_in) {
    reply.send(common::err(std::string(kSignedOut)));
    // A structured binding is not moved implicitly on return, so the move must be spelled out.
    return std::move(pending);
  }
  // Woken only once the waiter is queued and the lock is free, so the loop finds both the request
  // and its waiter.
  inner_->notify_wake();
  return std::move(pending);
}

account::AccountView Engine::account() const {
  std::lock_guard lock(inner_->state_mu);
  account::AccountView view = inner_->state.sync.view();
  // Filled under the same lock as the view, so both describe one state; no unsaved problem gives
  // an empty string.
  view.unsaved = config_unsaved(inner_->state).value_or(std::string());
  return view;
}

}  // namespace engine
