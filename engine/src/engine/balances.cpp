// Balance queries: how much credit each provider's keys have left, by hand for one provider and
// automatically for all every 1200 s.

#include "balance/balance.hpp"
#include "balance/fetch.hpp"
#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "gateway/route/keys.hpp"
#include "util/text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

namespace engine {

namespace {

constexpr std::chrono::seconds kBalancePeriod{1200};
// Bounds the requests one provider can cause in a round: keys are asked one after another, and the
// relay route needs two requests for each, so at most 20.
constexpr std::size_t kMaxKeys = 10;

// Matches the domain itself or a name below it, at a dot boundary: for "deepseek.com",
// "api.deepseek.com" matches but "notdeepseek.com" does not, as a "t" stands before the suffix.
// The size test keeps the index in range.
bool in_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The host of an origin as balance::origin_of writes it (lower case).
std::string_view host_of(std::string_view origin) {
  // The origin must contain "://", which the 3 skips. The result is a view into the caller's
  // string.
  std::string_view rest = origin.substr(origin.find("://") + 3);
  // A bracketed IPv6 host is cut at its bracket, since its own colons would otherwise be taken for
  // the start of the port.
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// Many relay services answer the billing endpoints of the OpenAI dashboard under their API root.
std::string relay_root(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The slashes go first, so a base ending in "/v1/" is recognised too. The billing paths bring
  // their own "/v1", which would otherwise appear twice.
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

// Queries one provider, one key per run(). It holds references only, so the client and the
// provider must outlive each run; query_provider() awaits every run while both are alive.
class KeyQuery {
 public:
  KeyQuery(const Inner& in, net::Client& client, const model::Provider& p)
      : in_(in), client_(client), p_(p) {}

  // Chooses the endpoint in order: the provider's own balance address, then a known host, then the
  // relay billing pair. A failed request becomes a Reading that carries its message, so the caller
  // handles one result type.
  boost::asio::awaitable<balance::Reading> run(const std::string& key) {
    const std::string own(util::trim(p_.balance.url));
    if (!own.empty()) {
      auto reply = co_await fetch(balance::fill_key(own, key), key);
      if (!reply) co_return balance::Reading(reply.message());
      co_return balance::custom(*reply, p_.balance.path, p_.balance.unit);
    }
    const auto origin = balance::origin_of(p_.base());
    if (!origin) co_return balance::Reading(std::string("服务商的地址不对"));
    // A view into `origin`, which stays in the coroutine frame and so remains valid across the
    // awaits below.
    const std::string_view host = host_of(*origin);

    if (in_domain(host, "deepseek.com")) {
      auto reply = co_await fetch(*origin + "/user/balance", key);
      if (!reply) co_return balance::Reading(reply.message());
      co_return balance::deepseek(*reply);
    }
    if (host == "api.moonshot.cn" || host == "api.moonshot.ai") {
      auto reply = co_await fetch(*origin + "/v1/users/me/balance", key);
      if (!reply) co_return balance::Reading(reply.message());
      // The currency sign is chosen by the host's ending, not taken from the reply.
      co_return balance::moonshot(*reply, host.ends_with(".cn") ? "¥" : "$");
    }
    if (in_domain(host, "siliconflow.cn") || in_domain(host, "siliconflow.com")) {
      auto reply = co_await fetch(*origin + "/v1/user/info", key);
      if (!reply) co_return balance::Reading(reply.message());
      co_return balance::siliconflow(*reply, host.ends_with(".cn") ? "¥" : "$");
    }
    if (in_domain(host, "openrouter.ai")) {
      auto reply = co_await fetch(*origin + "/api/v1/credits", key);
      if (!reply) co_return balance::Reading(reply.message());
      co_return balance::openrouter(*reply);
    }
    // For a host not matched above, the reading needs both replies, so a failure of either request
    // ends it with that error.
    const std::string root = relay_root(p_.base());
    auto sub = co_await fetch(root + "/v1/dashboard/billing/subscription", key);
    if (!sub) co_return balance::Reading(sub.message());
    auto used = co_await fetch(root + "/v1/dashboard/billing/usage", key);
    if (!used) co_return balance::Reading(used.message());
    co_return balance::new_api(*sub, *used);
  }

 private:
  boost::asio::awaitable<common::Result<boost::json::value>> fetch(std::string url,
                                                                   std::string_view key) {
    return balance::fetch_json(client_,
                               own_request(in_, std::move(url), in_.options.timeouts.balance), key);
  }

  const Inner& in_;
  net::Client& client_;
  const model::Provider& p_;
};

// Folds the readings of a provider's keys into one entry. Text and error can both be set: if the
// first of three keys answers and the other two fail, the text totals the first and the error is
// the second key's.
boost::asio::awaitable<extras::BalanceEntry> query_provider(Inner& in, const model::Provider& p) {
  extras::BalanceEntry entry;
  // Taken before the first request, so it marks the start of the query, in seconds.
  entry.queried_at = in.now_ms() / 1000;
  auto client = in.clients.get(in.proxy_of(p));
  if (!client) {
    entry.error = client.message();
    co_return entry;
  }
  auto keys = gateway::route::usable_keys(p);
  if (keys.empty()) {
    entry.error = "没有 API Key";
    co_return entry;
  }
  // Keys after the tenth are not asked, so the total leaves them out.
  if (keys.size() > kMaxKeys) keys.resize(kMaxKeys);
  KeyQuery query(in, **client, p);
  std::vector<balance::Amount> amounts;
  for (const auto& key : keys) {
    auto reading = co_await query.run(key);
    if (reading.ok()) {
      amounts.insert(amounts.end(), reading.amounts().begin(), reading.amounts().end());
    } else if (entry.error.empty()) {
      entry.error = reading.error();
    }
  }
  if (!amounts.empty()) entry.text = balance::total_text(amounts);
  co_return entry;
}

}  // namespace

namespace extras {

// Returns copies, so that query_balances() can release state_mu and go on while the configuration
// changes.
std::vector<model::Provider> balance_targets(const std::vector<model::Provider>& providers,
                                             const std::optional<std::string>& id) {
  std::vector<model::Provider> out;
  for (const auto& p : providers)
    if (p.balance.on && (!id || p.id == *id)) out.push_back(p);
  return out;
}

boost::asio::awaitable<void> query_balances(Engine engine, std::optional<std::string> id) {
  Inner& in = *Inner::of(engine);
  std::vector<model::Provider> targets;
  {
    std::lock_guard lock(in.state_mu);
    auto& s = in.state;
    // A query for all providers gives way to one in progress; a query for a single provider goes
    // ahead regardless.
    if (s.balance_busy && !id) co_return;
    s.balance_busy = true;
    // Drops the results of providers that were removed or had their balance query switched off,
    // which would otherwise stay in the map.
    std::erase_if(s.balances, [&](const auto& entry) {
      for (const auto& p : s.config.providers)
        if (p.id == entry.first && p.balance.on) return false;
      return true;
    });
    targets = balance_targets(s.config.providers, id);
  }
  for (const auto& p : targets) {
    // No lock is held across this await: the coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    auto entry = co_await query_provider(in, p);
    {
      std::lock_guard lock(in.state_mu);
      in.state.balances[p.id] = std::move(entry);
    }
    // Sent after each provider, so finished results show while slower ones are still being asked.
    in.changes.send();
  }
  {
    std::lock_guard lock(in.state_mu);
    in.state.balance_busy = false;
  }
  in.changes.send();
}

}  // namespace extras

void Inner::balance_tick() {
  const auto now = monotonic_now();
  {
    std::lock_guard lock(state_mu);
    auto& s = state;
    const bool wanted = std::any_of(s.config.providers.begin(), s.config.providers.end(),
                                    [](const auto& p) { return p.enabled && p.balance.on; });
    // A clock reading before the last start counts as not yet due.
    const bool due = !s.balance_at || now - *s.balance_at >= kBalancePeriod;
    if (!wanted || s.balance_busy || !due) return;
    // Stamped at the start and under the same lock as the test, so the next pass finds it not due.
    // Failed queries wait the full period as well: a start at 100 s makes the next one due at 1300
    // s.
    s.balance_at = now;
  }
  // The detached task can outlast this call, so its lambda owns a shared pointer to the engine's
  // state.
  auto self = shared_from_this();
  spawn_detached([self] { return extras::query_balances(self->handle(), std::nullopt); },
                 "余额查询");
}

Pending<void> Engine::refresh_balance(std::string provider_id) const {
  return inner_->spawn_slow<void>([id = std::move(provider_id)](std::shared_ptr<Inner> self)
                                      -> boost::asio::awaitable<common::Status> {
    // Stored providers always have an id, so an empty one can only mean "every provider".
    std::optional<std::string> one;
    if (!id.empty()) one = id;
    // Provider failures end up in the balance entries, not in the returned status, which is a
    // success once the queries are through.
    co_await extras::query_balances(self->handle(), one);
    co_return common::Status{};
  });
}

}  // namespace engine
