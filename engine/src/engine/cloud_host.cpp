// The account steps of the cloud host: failures, the sync state's notes, sign-in, sign-out and
// deletion.

#include "engine/cloud_host.hpp"

#include "cloud/client.hpp"

namespace engine {

namespace {

constexpr std::string_view kLeft = "已退出账号登录";

void answer_all(std::vector<Reply<void>>& waiters, std::string_view text) {
  for (auto& w : waiters) w.send(common::err(std::string(text)));
  waiters.clear();
}

// Takes both waiter lists out of the state.
std::vector<Reply<void>> take_waiters(CloudState& s) {
  std::vector<Reply<void>> out = std::move(s.next_waiters);
  for (auto& w : s.running_waiters) out.push_back(std::move(w));
  s.next_waiters.clear();
  s.running_waiters.clear();
  return out;
}

}  // namespace

void config_committed(CloudState& s, const model::Config& before, account::Now now) {
  s.config.settings.sanitize();
  s.sync.edit(before, s.config, now);
  s.config_dirty = true;
}

void log_event(CloudHost& host, common::EventLevel level, std::string_view category,
               std::string text) {
  std::lock_guard lock(host.state_lock());
  host.note(host.cloud_state(), level, category, std::move(text));
}

std::string failed(CloudHost& host, const cloud::Failure& failure) {
  if (const auto* e = failure.service();
      e && (e->status == 401 || e->code == "email_not_allowed")) {
    std::lock_guard lock(host.state_lock());
    host.cloud_state().sync.refused();
  }
  return failure.text();
}

void take_sync_notes(CloudHost& host, CloudState& s) {
  for (auto& note : s.sync.take_notes()) host.note(s, note.level, "账号", std::move(note.text));
}

void account_signed_in(CloudHost& host, std::string email, std::string token) {
  std::vector<Reply<void>> replaced;
  {
    std::lock_guard lock(host.state_lock());
    auto& s = host.cloud_state();
    std::string event = "已登录 " + email;
    s.sync.sign_in(std::move(email), std::move(token));
    replaced = take_waiters(s);
    s.shares = ShareCache{};
    host.note(s, common::EventLevel::info, "账号", std::move(event));
  }
  // Sync requests of the session this sign-in replaced will never be served by it. Answered
  // outside the lock: a waiter's continuation may call back into the engine.
  answer_all(replaced, kLeft);
  host.changed();
  host.wake_loop();
}

void account_signed_out(CloudHost& host, std::string_view event, bool keep) {
  std::vector<Reply<void>> waiters;
  {
    std::lock_guard lock(host.state_lock());
    auto& s = host.cloud_state();
    s.sync.sign_out(keep);
    waiters = take_waiters(s);
    s.shares = ShareCache{};
    host.note(s, common::EventLevel::info, "账号", std::string(event));
  }
  answer_all(waiters, kLeft);
  host.changed();
  host.wake_loop();
}

boost::asio::awaitable<common::Result<account::LoggedIn>> account_verify(CloudHost& host,
                                                                         std::string email,
                                                                         std::string code) {
  CloudCall call{"/v1/auth/verify", std::nullopt, {}};
  call.body["email"] = email;
  call.body["code"] = code;
  call.body["device"] = host.device_name();
  auto got = cloud::verify_of(co_await host.post(call));
  if (!got) co_return common::err(got.error().text());
  account_signed_in(host, got->email, got->token);
  co_return account::LoggedIn{got->email, got->is_new};
}

boost::asio::awaitable<common::Status> account_log_out(CloudHost& host, bool all) {
  std::string token;
  {
    std::lock_guard lock(host.state_lock());
    token = host.cloud_state().sync.account().token;
  }
  if (token.empty()) co_return common::Status{};
  CloudCall call{"/v1/auth/logout", token, {}};
  call.body["all"] = all;
  auto done = co_await host.post(call);
  if (!done) {
    std::string text = failed(host, done.error());
    // Leaving every device needs the service; leaving this one never does.
    if (all) co_return common::err(std::move(text));
  }
  account_signed_out(host, "已退出登录");
  co_return common::Status{};
}

boost::asio::awaitable<common::Status> account_delete(CloudHost& host) {
  std::string token;
  {
    std::lock_guard lock(host.state_lock());
    token = host.cloud_state().sync.account().token;
  }
  if (token.empty()) co_return common::err("还没有登录账号");
  const CloudCall call{"/v1/account/delete", token, {}};
  auto done = co_await host.post(call);
  if (!done) co_return common::err(failed(host, done.error()));
  // Its edits and codes went with it: nothing can be owed to it or its holders any more.
  account_signed_out(host, "账号已删除", false);
  co_return common::Status{};
}

}  // namespace engine
