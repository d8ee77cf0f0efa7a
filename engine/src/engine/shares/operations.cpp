// The share list's refresh and publishing steps, and the facade's access-code operations.

#include "cloud/client.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/shares/views.hpp"
#include "share/sealed.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace engine {

namespace asio = boost::asio;
using share::bundle::ShareConfig;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoAccount = "还没有登录账号";
constexpr std::string_view kNothingShared =
    "没有可以分享的服务商和模型:请先添加服务商并填写模型,或者放宽「只分享 / 不分享」的范围";
constexpr auto kRefreshGap = 300s;
constexpr std::string_view kCategory = "分享";

// Expiry in the service's milliseconds.
std::int64_t expiry_ms(std::int64_t secs) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &ms))
    return secs < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  return ms;
}

std::int64_t floor_secs(std::int64_t ms) { return ms >= 0 ? ms / 1000 : (ms - 999) / 1000; }

// A copy of the listed row with this id.
// The session's token; empty when signed out.
std::string session(CloudHost& host) {
  std::lock_guard lock(host.state_lock());
  return host.cloud_state().sync.account().token;
}

std::optional<shares::ShareView> find_row(CloudHost& host, std::string_view id) {
  std::lock_guard lock(host.state_lock());
  for (const auto& row : host.cloud_state().shares.rows)
    if (row.id == id) return row;
  return std::nullopt;
}

// The service's revision check turned a publication away: the code changed since it was listed.
bool stale(const cloud::Failure& f) {
  const auto* e = f.service();
  return e && e->code == "stale";
}

std::string revoked_text(const std::string& name) {
  const std::string which = name.empty() ? std::string("一个访问码") : "访问码「" + name + "」";
  return which + "分享的服务商已经删除,已撤销这个访问码,对方的设备下次联网时就用不了了";
}

// One of the plain share calls.
asio::awaitable<common::Status> change_share(std::shared_ptr<Inner> in, cloud::Operation<void> op) {
  auto done = co_await in->cloud_call<void>(op);
  if (!done) co_return common::err(in->failed(done.error()));
  co_return common::Status{};
}

}  // namespace

// ---- the steps --------------------------------------------------------------------------------

asio::awaitable<common::Status> refresh_shares(CloudHost& host) {
  std::string token;
  std::string email;
  {
    std::lock_guard lock(host.state_lock());
    auto& s = host.cloud_state();
    token = s.sync.account().token;
    email = s.sync.account().email;
    if (!token.empty()) s.shares.refreshing = true;
  }
  if (token.empty()) co_return common::err(std::string(kNoAccount));
  host.changed();

  const std::int64_t t0 = host.now_ms();
  const CloudCall call{"/v1/shares", token, {}};
  auto reply = co_await host.post(call);
  auto listed = cloud::share_list_of(std::move(reply));
  const std::int64_t t1 = host.now_ms();

  if (!listed) {
    std::string text = failed(host, listed.error());
    {
      std::lock_guard lock(host.state_lock());
      auto& sh = host.cloud_state().shares;
      sh.refreshing = false;
      sh.next_refresh = host.monotonic_now() + kRefreshGap;
      sh.error = text;
    }
    host.changed();
    co_return common::err(std::move(text));
  }

  {
    std::lock_guard lock(host.state_lock());
    auto& s = host.cloud_state();
    // The reply's own time places these rows best; the stored skew only stands in without one.
    std::int64_t skew = 0;
    std::int64_t present = 0;
    if (listed->time >= 1) {
      skew = listed->time - (t0 + t1) / 2;
      present = listed->time / 1000;
    } else {
      skew = s.sync.account().skew_ms;
      const std::int64_t ms = std::max<std::int64_t>(t1, 0) + skew;
      present = floor_secs(ms);
    }
    auto& sh = s.shares;
    sh.refreshing = false;
    sh.next_refresh = host.monotonic_now() + kRefreshGap;
    std::vector<shares::ShareView> rows;
    rows.reserve(listed->shares.size());
    for (auto& record : listed->shares)
      rows.push_back(shares::view_of(std::move(record), email, skew, present));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    sh.rows = std::move(rows);
    sh.loaded = true;
    sh.error.clear();
  }
  host.changed();
  co_return common::Status{};
}

namespace {

// A publication's outcome, and whether the revision check turned it away.
struct Published {
  common::Result<cloud::Put> put;
  bool stale = false;
};

asio::awaitable<Published> publish(CloudHost& host, std::optional<std::int64_t> base_rev,
                                   std::string id, ShareConfig config, share::token::Keys keys) {
  std::string token;
  std::string email;
  model::Config live;
  std::vector<shares::TooLarge> too_large;
  {
    std::lock_guard lock(host.state_lock());
    auto& s = host.cloud_state();
    token = s.sync.account().token;
    email = s.sync.account().email;
    // What the holders get is what the account carries, the same on every device of it.
    live = s.sync.shareable(s.config, &too_large);
  }
  if (token.empty()) co_return Published{common::err(std::string(kNoAccount))};

  const share::bundle::Bundle bundle = config.bundle(live);
  if (bundle.providers.empty())
    co_return Published{common::err(
        shares::nothing_shared_because(config, too_large).value_or(std::string(kNothingShared)))};
  // The publication names the bundle it carries, whatever the configuration was when it was
  // asked for.
  config.bundle_fp = config.fingerprint(live);
  config.bundle_providers.clear();
  for (const auto& p : bundle.providers) config.bundle_providers.push_back(p.id);
  auto sealed = share::bundle::seal_bundle(keys.seal, bundle);
  if (!sealed) co_return Published{sealed.error()};
  std::string blob = share::bundle::seal_config(email, config);

  const CloudCall call{"/v1/shares/put", token,
                       cloud::put_share_body(id, blob, sealed.value(), config.max_devices,
                                             expiry_ms(config.expires_at), base_rev)};
  auto reply = co_await host.post(call);
  auto put = cloud::put_of(std::move(reply));
  if (put) co_return Published{std::move(put).value()};
  const bool turned_away = stale(put.error());
  if (turned_away) {
    // The next try goes against the record as it is now. The put's refusal is the answer; a
    // failed refresh keeps its own message in the shares' state.
    auto refreshed = co_await refresh_shares(host);
    (void)refreshed;
  }
  co_return Published{common::err(failed(host, put.error())), turned_away};
}

}  // namespace

// Batched with its module's other files, GCC 12 reports these coroutines' frames for holding types
// local to this file (its own types and lambdas); nothing outside the file ever sees the frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
asio::awaitable<common::Result<cloud::Put>> publish_share(CloudHost& host,
                                                          std::optional<std::int64_t> base_rev,
                                                          std::string id, ShareConfig config,
                                                          share::token::Keys keys) {
  auto publishing = publish(host, base_rev, std::move(id), std::move(config), std::move(keys));
  Published done = co_await std::move(publishing);
  co_return std::move(done.put);
}

asio::awaitable<void> republish_shares(CloudHost& host) {
  std::vector<account::Owed> owed;
  {
    std::lock_guard lock(host.state_lock());
    auto& s = host.cloud_state();
    owed = s.sync.owed(s.shares.rows, s.config);
  }
  if (owed.empty()) co_return;

  // Only what went to the service changes the list: a pass that sent nothing asks for none.
  bool sent = false;
  for (auto& [row, fp, revoke] : owed) {
    auto token = share::token::Token::parse(row.config.code);
    if (!token) continue;
    share::token::Keys keys = token->keys();
    if (keys.id != row.id) continue;
    if (revoke) {
      // Revoking cannot be taken back, and the service checks no revision for it: it goes only
      // against the publication as it is now, not as the list last showed it.
      auto fresh = co_await refresh_shares(host);
      if (!fresh) {
        log_event(host, common::EventLevel::warning, kCategory,
                  "发布访问码的更新失败:" + fresh.message());
        break;
      }
      const auto now = find_row(host, row.id);
      if (!now || now->rev != row.rev) continue;
      std::string signed_in;
      {
        std::lock_guard lock(host.state_lock());
        signed_in = host.cloud_state().sync.account().token;
      }
      if (signed_in.empty()) break;
      CloudCall call{"/v1/shares/state", signed_in, {}};
      call.body["id"] = row.id;
      call.body["state"] = "revoked";
      sent = true;
      auto done = co_await host.post(call);
      if (!done) {
        log_event(host, common::EventLevel::warning, kCategory,
                  "发布访问码的更新失败:" + failed(host, done.error()));
        break;
      }
      log_event(host, common::EventLevel::warning, kCategory, revoked_text(row.config.name));
      continue;
    }
    ShareConfig config = row.config;
    config.bundle_fp = fp;
    auto publishing = publish(host, row.rev, row.id, std::move(config), std::move(keys));
    Published done = co_await std::move(publishing);
    const auto& put = done.put;
    if (put) {
      sent = true;
      log_event(host, common::EventLevel::info, kCategory, "已把服务商的变化发布给访问码的持有者");
      continue;
    }
    // The configuration changed since the pass began, leaving the code nothing to share: it
    // waits silently until it shares something again.
    if (put.message().starts_with("没有可以分享的")) continue;
    sent = true;
    // Another device published the code since it was listed. Nobody asked for this publication,
    // so nobody is told: the list as it is now (refreshed on the refusal) shows whether its
    // holders have what this device holds, and the next pass publishes again when they do not,
    // once this device has read what that publication was made from.
    if (done.stale) continue;
    log_event(host, common::EventLevel::warning, kCategory,
              "发布访问码的更新失败:" + put.message());
    break;
  }
  if (!sent) co_return;
  // Nobody waits on a republish: a failed refresh keeps its message in the shares' state, and
  // the next one is due from there.
  auto refreshed = co_await refresh_shares(host);
  (void)refreshed;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<common::Result<shares::ShareView>> create_share(CloudHost& host, ShareConfig form) {
  if (session(host).empty()) co_return common::err(std::string(kNoAccount));
  auto cleaned = ShareConfig::cleaned(form);
  if (!cleaned) co_return cleaned.error();
  ShareConfig config = std::move(cleaned).value();

  const auto code = host.new_code();
  share::token::Keys keys = code.keys();
  const std::string id = keys.id;
  config.code = code.display();
  config.created_at = floor_secs(host.now_ms());
  {
    std::lock_guard lock(host.state_lock());
    config.bundle_fp = config.fingerprint(host.cloud_state().config);
  }

  auto publishing = publish_share(host, std::nullopt, id, std::move(config), std::move(keys));
  auto put = co_await std::move(publishing);
  if (!put) co_return put.error();
  log_event(host, common::EventLevel::info, kCategory, "已创建访问码");

  auto refreshed = co_await refresh_shares(host);
  if (!refreshed) co_return refreshed.error();
  auto row = find_row(host, id);
  if (!row) co_return common::err("访问码已创建,但没有在列表里找到,请刷新");
  co_return std::move(*row);
}

namespace {

// One of the plain share calls on the code `id`, then the list's refresh.
asio::awaitable<common::Status> change_listed(CloudHost& host, std::string path, std::string id,
                                              std::optional<std::string> state) {
  const std::string token = session(host);
  if (token.empty()) co_return common::err(std::string(kNoAccount));
  CloudCall call{std::move(path), token, {}};
  call.body["id"] = id;
  if (state) call.body["state"] = *state;
  auto done = co_await host.post(call);
  if (!done) co_return common::err(failed(host, done.error()));
  co_return co_await refresh_shares(host);
}

}  // namespace

asio::awaitable<common::Status> update_share(CloudHost& host, std::string id, ShareConfig form) {
  if (session(host).empty()) co_return common::err(std::string(kNoAccount));
  auto row = find_row(host, id);
  if (!row) co_return common::err("找不到这个访问码,请刷新后再试");
  if (!row->readable) co_return common::err("这个访问码的设置读不出来,不能修改");
  if (row->state == "revoked") co_return common::err("这个访问码已经被撤销,不能再修改");
  auto cleaned = ShareConfig::cleaned(form);
  if (!cleaned) co_return cleaned.error();
  ShareConfig config = std::move(cleaned).value();
  config.code = row->config.code;
  config.created_at = row->config.created_at;

  auto code = share::token::Token::parse(config.code);
  if (!code) co_return common::err(code.error().text());
  share::token::Keys keys = code->keys();
  if (keys.id != id) co_return common::err("访问码与记录对不上,不能修改");
  {
    std::lock_guard lock(host.state_lock());
    config.bundle_fp = config.fingerprint(host.cloud_state().config);
  }

  auto publishing = publish_share(host, row->rev, id, std::move(config), std::move(keys));
  auto put = co_await std::move(publishing);
  if (!put) co_return put.error();
  co_return co_await refresh_shares(host);
}

asio::awaitable<common::Status> delete_share(CloudHost& host, std::string id) {
  auto task = change_listed(host, "/v1/shares/delete", std::move(id), std::nullopt);
  co_return co_await std::move(task);
}

asio::awaitable<common::Status> set_share_state(CloudHost& host, std::string id,
                                                std::string state) {
  auto task = change_listed(host, "/v1/shares/state", std::move(id), std::move(state));
  co_return co_await std::move(task);
}

asio::awaitable<common::Result<shares::ShareUsage>> Inner::share_usage(std::string id) {
  auto token = this->token();
  if (!token) co_return token.error();
  const cloud::Site site = cloud_site();
  cloud::Operation<cloud::Usage> op = [site, t = token.value(), id](net::ClientHandle c) {
    return cloud::share_usage(std::move(c), site, t, id);
  };
  auto usage = co_await cloud_call<cloud::Usage>(op);
  if (!usage) co_return common::err(failed(usage.error()));

  std::int64_t skew = 0;
  std::unordered_map<std::string, std::string> names;
  {
    std::lock_guard lock(state_mu);
    skew = state.sync.account().skew_ms;
    for (const auto& p : state.config.providers) names.emplace(p.id, p.name);
  }
  co_return shares::usage_of(std::move(usage).value(), names, skew);
}

// ---- Engine ---------------------------------------------------------------------------------

shares::ShareList Engine::shares() const {
  std::lock_guard lock(inner_->state_mu);
  const auto& sh = inner_->state.shares;
  return shares::ShareList{sh.rows, sh.error, sh.loaded, sh.refreshing};
}

shares::Shareable Engine::shareable() const {
  std::lock_guard lock(inner_->state_mu);
  const auto& s = inner_->state;
  shares::Shareable out;
  out.config = s.sync.shareable(s.config, &out.too_large);
  return out;
}

Pending<void> Engine::shares_refresh() const {
  return inner_->spawn_slow<void>([](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
    co_return co_await in->refresh_shares();
  });
}

std::string Engine::invite_text(const ShareConfig& config) const {
  return shares::invite_text(config, inner_->options.site_base + "/download");
}

Pending<shares::ShareView> Engine::share_create(ShareConfig form) const {
  return inner_->spawn_slow<shares::ShareView>(
      [form = std::move(form)](
          std::shared_ptr<Inner> in) -> asio::awaitable<common::Result<shares::ShareView>> {
        co_return co_await create_share(*in, std::move(form));
      });
}

Pending<void> Engine::share_update(std::string id, ShareConfig form) const {
  return inner_->spawn_slow<void>(
      [id = std::move(id),
       form = std::move(form)](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
        co_return co_await update_share(*in, std::move(id), std::move(form));
      });
}

Pending<void> Engine::share_delete(std::string id) const {
  return inner_->spawn_slow<void>(
      [id = std::move(id)](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
        co_return co_await delete_share(*in, std::move(id));
      });
}

Pending<void> Engine::share_set_state(std::string id, std::string state) const {
  return inner_->spawn_slow<void>(
      [id = std::move(id),
       state = std::move(state)](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
        co_return co_await set_share_state(*in, std::move(id), std::move(state));
      });
}

Pending<void> Engine::share_device_remove(std::string id, std::string device) const {
  return inner_->spawn_slow<void>(
      [id = std::move(id),
       device = std::move(device)](std::shared_ptr<Inner> in) -> asio::awaitable<common::Status> {
        auto token = in->token();
        if (!token) co_return token.error();
        const cloud::Site site = in->cloud_site();
        cloud::Operation<void> op = [site, t = token.value(), id, device](net::ClientHandle c) {
          return cloud::remove_share_device(std::move(c), site, t, id, device);
        };
        auto task = change_share(in, std::move(op));
        co_return co_await std::move(task);
      });
}

Pending<shares::ShareUsage> Engine::share_usage(std::string id) const {
  return inner_->spawn_slow<shares::ShareUsage>(
      [id = std::move(id)](
          std::shared_ptr<Inner> in) -> asio::awaitable<common::Result<shares::ShareUsage>> {
        auto task = in->share_usage(id);
        co_return co_await std::move(task);
      });
}

}  // namespace engine
