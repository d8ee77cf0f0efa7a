#pragma once

// The cloud client: every exchange with the cloud service is one POST of a JSON object to a path
// under one base address, answered by a JSON document or an error body.
//
// `post` makes one exchange; `call` runs one call with the direct client and, after a network
// failure, once more through the user's upstream proxy; the fourteen calls build their bodies and
// read their replies. Nothing here retries further or backs off.
//
// Thread safety: every function may run on any thread; clients are shared by the pool.

#include "cloud/basics.hpp"
#include "cloud/failure.hpp"
#include "cloud/records.hpp"
#include "net/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

inline constexpr std::size_t kMaxReply = 4 * 1024 * 1024;

// One exchange: the JSON value of a 2xx reply whose body is JSON. `token`, when given, goes out
// as "authorization: Bearer <token>".
boost::asio::awaitable<Outcome<boost::json::value>> post(net::ClientHandle client, Site site,
                                                         std::string path,
                                                         std::optional<std::string> token,
                                                         boost::json::object body);

// The call-specific part of a call, run with a given client.
template <class T>
using Operation = std::function<boost::asio::awaitable<Outcome<T>>(net::ClientHandle)>;

// Runs `op` with the pool's direct client; after a Transport failure, and only when `proxy` is
// not blank, once more with the client of `proxy` (the text as set). A proxy the pool refuses
// gives a Transport failure with the pool's text.
template <class T>
boost::asio::awaitable<Outcome<T>> call(net::ClientPool& pool, std::string proxy, Operation<T> op);

// The calls. Arguments are already cleaned by their callers.
boost::asio::awaitable<Outcome<CodeSent>> send_code(net::ClientHandle client, Site site,
                                                    std::string email);
boost::asio::awaitable<Outcome<VerifyReply>> verify(net::ClientHandle client, Site site,
                                                    std::string email, std::string code,
                                                    std::string device);
boost::asio::awaitable<Outcome<void>> logout(net::ClientHandle client, Site site, std::string token,
                                             bool all);
boost::asio::awaitable<Outcome<void>> delete_account(net::ClientHandle client, Site site,
                                                     std::string token);
boost::asio::awaitable<Outcome<DeviceList>> list_devices(net::ClientHandle client, Site site,
                                                         std::string token);
boost::asio::awaitable<Outcome<CodeSent>> device_code(net::ClientHandle client, Site site,
                                                      std::string token, std::string id);
boost::asio::awaitable<Outcome<void>> revoke_device(net::ClientHandle client, Site site,
                                                    std::string token, std::string id,
                                                    std::string code);
// "device" is left out of the body when empty.
boost::asio::awaitable<Outcome<Synced>> sync(net::ClientHandle client, Site site, std::string token,
                                             std::vector<replica::WireItem> items,
                                             std::string version, std::string device);
boost::asio::awaitable<Outcome<ShareList>> list_shares(net::ClientHandle client, Site site,
                                                       std::string token);
// "base_rev" is left out of the body when none (a new code).
boost::asio::awaitable<Outcome<Put>> put_share(net::ClientHandle client, Site site,
                                               std::string token, std::string id,
                                               std::string owner_blob, std::string bundle,
                                               std::uint32_t max_devices, std::int64_t expires_at,
                                               std::optional<std::int64_t> base_rev);
boost::asio::awaitable<Outcome<void>> delete_share(net::ClientHandle client, Site site,
                                                   std::string token, std::string id);
boost::asio::awaitable<Outcome<void>> set_share_state(net::ClientHandle client, Site site,
                                                      std::string token, std::string id,
                                                      std::string state);
boost::asio::awaitable<Outcome<void>> remove_share_device(net::ClientHandle client, Site site,
                                                          std::string token, std::string id,
                                                          std::string device);
boost::asio::awaitable<Outcome<Usage>> share_usage(net::ClientHandle client, Site site,
                                                   std::string token, std::string id);

// The bodies and reply readers of the calls the sync and share steps make, apart from the
// exchange: `sync`, `list_shares` and `put_share` are these around `post`.
boost::json::object sync_body(const std::vector<replica::WireItem>& items,
                              const std::string& version, const std::string& device);
Outcome<Synced> synced_of(Outcome<boost::json::value> reply);
Outcome<ShareList> share_list_of(Outcome<boost::json::value> reply);
Outcome<Put> put_of(Outcome<boost::json::value> reply);
Outcome<VerifyReply> verify_of(Outcome<boost::json::value> reply);
boost::json::object put_share_body(const std::string& id, const std::string& owner_blob,
                                   const std::string& bundle, std::uint32_t max_devices,
                                   std::int64_t expires_at, std::optional<std::int64_t> base_rev);

// ---- implementation of call --------------------------------------------------------------

namespace detail {
bool is_blank(std::string_view text);
}

template <class T>
boost::asio::awaitable<Outcome<T>> call(net::ClientPool& pool, std::string proxy, Operation<T> op) {
  auto direct = pool.get("");
  if (!direct) co_return Failure::transport(direct.message());
  Outcome<T> first = co_await op(std::move(direct).value());
  if (first || !first.error().transport() || detail::is_blank(proxy)) co_return first;
  auto via = pool.get(proxy);
  if (!via) co_return Failure::transport(via.message());
  co_return co_await op(std::move(via).value());
}

}  // namespace cloud
