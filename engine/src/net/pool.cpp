/*
 * Turns a proxy text into a client that requests can share. Both public lookups pick a slot and go
 * through one routine, which searches that slot's map, builds a client on a miss and stores it for
 * later callers. A slot's number also selects the executor its clients run on, except for the
 * extra last slot, which uses the first executor. Each slot has its own lock, so threads on
 * different executors don't contend.
 */
#include "net/pool.hpp"

#include "net/describe.hpp"
#include "util/text.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

namespace net {

// The scheme must be added before parsing, since "host:8080" would otherwise read as scheme
// "host". Only a copy of the scheme is lowercased for the comparison; the address returned keeps
// its spelling.
std::optional<std::string> proxy_address(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string address(text);
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  std::string scheme(url.scheme());
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 4> schemes{"http", "https", "socks5", "socks5h"};
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (url.has_port()) {
    auto port = url.port();
    // Five digits keep `n` at 99999 or less, so the sum can't overflow before the range check. A
    // colon with no port after it is refused too.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
  }
  if (url.has_query() || url.has_fragment()) return std::nullopt;
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return std::nullopt;
  return address;
}

ClientPool::ClientPool(boost::asio::any_io_executor executor, ClientOptions base)
    : ClientPool(std::vector{std::move(executor)}, std::move(base)) {}

// `slots_` is sized from the members, not the moved-from parameters, so they must stay declared
// before it.
ClientPool::ClientPool(std::vector<boost::asio::any_io_executor> executors, ClientOptions base)
    : executors_(std::move(executors)),
      base_(std::move(base)),
      slots_(executors_.size() + (base_.one_thread ? 1 : 0)) {}

// With four executors and `one_thread`, this uses slot 4, the extra one; without it, slot 0.
common::Result<ClientHandle> ClientPool::get(std::string_view proxy) {
  return get_on(proxy, base_.one_thread ? executors_.size() : 0);
}

common::Result<ClientHandle> ClientPool::get(std::string_view proxy,
                                             const boost::asio::any_io_executor& caller) {
  namespace execution = boost::asio::execution;
  // Contexts are compared by address, so a strand over a pool executor's context matches as well.
  auto* context = &boost::asio::query(caller, execution::context);
  for (std::size_t i = 0; i < executors_.size(); ++i)
    if (&boost::asio::query(executors_[i], execution::context) == context) return get_on(proxy, i);
  return get(proxy);
}

common::Result<ClientHandle> ClientPool::get_on(std::string_view proxy, std::size_t executor) {
  std::string key(util::trim(proxy));
  Slot& slot = slots_[executor];
  {
    std::lock_guard lock(slot.mu);
    auto it = slot.clients.find(key);
    if (it != slot.clients.end()) return it->second;
  }
  ClientOptions options = base_;
  // A proxy set in `base_` must not reach the client kept under the empty text.
  options.proxy.clear();
  // The extra slot serves threads the pool does not know: its clients keep their strand.
  const bool shared_slot = executor == executors_.size();
  if (shared_slot) options.one_thread = false;
  if (!key.empty()) {
    auto address = proxy_address(key);
    if (!address) return common::err("上游代理地址格式不对");
    options.proxy = std::move(*address);
  }
  auto made = Client::create(executors_[shared_slot ? 0 : executor], std::move(options));
  if (!made) return common::err("无法创建 HTTP 客户端: " + describe(made.error()));
  ClientHandle client = std::move(made).value();
  // The lock was released while building, so two callers may both miss; the later store replaces
  // the earlier entry.
  std::lock_guard lock(slot.mu);
  slot.clients[key] = client;
  return client;
}

void ClientPool::clear() {
  // Clients are released outside the locks: dropping the last handle ends their transfers.
  std::vector<std::unordered_map<std::string, ClientHandle>> dropped(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    std::lock_guard lock(slots_[i].mu);
    dropped[i].swap(slots_[i].clients);
  }
}

// Slots are locked in turn, so the sum may mix moments while other threads add or clear.
std::size_t ClientPool::size() const {
  std::size_t n = 0;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot.mu);
    n += slot.clients.size();
  }
  return n;
}

}  // namespace net
