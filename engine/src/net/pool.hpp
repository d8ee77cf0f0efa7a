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
#include <vector>

namespace net {

// One client per upstream proxy text (trimmed; the empty text means no explicit proxy), built on
// first use and kept until clear(), so that requests through the same proxy share connections.
// Handles are shared: one handed out stays usable after clear() dropped the pool's entry.
//
// A pool may run its clients on several executors (one per I/O thread): a caller then gets the
// client of its own executor's context, so a request and its upstream call never change threads;
// connections are shared among the requests of one thread. With `one_thread` in the options each
// of those executors is run by exactly one thread, and its clients go without a strand; a caller
// on none of them then gets a client of the first executor that keeps its strand.
//
// Thread safety: get and clear may be called from any thread; the locks are held only for the map
// work, never while a client is built. Each executor's clients have a lock of their own: every
// request asks for its client, and the I/O threads would otherwise take one lock in turn.
class ClientPool {
 public:
  // Clients run on `executor`; `base` holds the settings of every client but its proxy.
  explicit ClientPool(boost::asio::any_io_executor executor, ClientOptions base = {});
  // Clients run on the executor sharing the caller's context, else on the first (which must exist).
  explicit ClientPool(std::vector<boost::asio::any_io_executor> executors, ClientOptions base = {});

  // The client for this proxy text, or "上游代理地址格式不对" when the text is no proxy address
  // (nothing is cached then). The first form runs on the first executor; the second on the one
  // whose context is `caller`'s.
  common::Result<ClientHandle> get(std::string_view proxy);
  common::Result<ClientHandle> get(std::string_view proxy,
                                   const boost::asio::any_io_executor& caller);
  void clear();
  std::size_t size() const;

 private:
  common::Result<ClientHandle> get_on(std::string_view proxy, std::size_t executor);

  struct Slot {
    mutable std::mutex mu;
    std::unordered_map<std::string, ClientHandle> clients;
  };

  std::vector<boost::asio::any_io_executor> executors_;
  ClientOptions base_;
  // By executor; with one_thread, one more for callers on none of them.
  std::vector<Slot> slots_;
};

// The address the client library is given for a trimmed proxy text: a text without a scheme is
// an HTTP proxy; the schemes are http, https, socks5 and socks5h; a host is required. None when
// the text cannot be a proxy address.
std::optional<std::string> proxy_address(std::string_view text);

}  // namespace net
