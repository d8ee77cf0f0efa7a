#pragma once

#include "common/result.hpp"
#include "net/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace net {

// One client per upstream proxy text (trimmed; the empty text means no explicit proxy), built on
// first use and kept until clear(), so that requests through the same proxy share connections.
// Handles are shared: one handed out stays usable after clear() dropped the pool's entry.
//
// Thread safety: get and clear may be called from any thread; the lock is held only for the map
// work, never while a client is built.
class ClientPool {
 public:
  // Clients run on `executor`; `base` holds the settings of every client but its proxy.
  explicit ClientPool(boost::asio::any_io_executor executor, ClientOptions base = {});

  // The client for this proxy text, or "上游代理地址格式不对" when the text is no proxy address
  // (nothing is cached then).
  common::Result<ClientHandle> get(std::string_view proxy);
  void clear();
  std::size_t size() const;

 private:
  boost::asio::any_io_executor executor_;
  ClientOptions base_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, ClientHandle> clients_;
};

// The address the client library is given for a trimmed proxy text: a text without a scheme is
// an HTTP proxy; the schemes are http, https, socks5 and socks5h; a host is required. None when
// the text cannot be a proxy address.
std::optional<std::string> proxy_address(std::string_view text);

}  // namespace net
