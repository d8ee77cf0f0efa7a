#pragma once

// The gateway's shared state: the one object every request reads. It holds the accounting sink
// into the engine, snapshots of the gateway settings, the access keys, the route table and the
// compiled masker (each replaced whole when the configuration changes), and the gateway's own
// runtime tables (route health, sticky sessions, upstream clients).
//
// Thread safety: every member may be used from any thread. Each snapshot has its own read-write
// lock, held only to copy a shared handle (or the small settings record); a request keeps the
// handles it took even when newer ones are swapped in. A thread keeps the handles it took last
// and takes them again only after one was swapped (see Taken in shared.cpp).

#include "gateway/auth.hpp"
#include "gateway/route/health.hpp"
#include "gateway/route/sticky.hpp"
#include "gateway/route/table.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"
#include "net/pool.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mask {
class Masker;
}

namespace gateway {

// Why the sink refused a request: an HTTP status, the user's text and an optional wait.
struct Refusal {
  std::uint16_t status = 429;
  std::string message;
  std::optional<std::uint64_t> retry_after_secs;
};

// The accounting interface from the gateway into the engine. Called concurrently from any worker
// thread; an implementation never calls back into the gateway.
class Sink {
 public:
  virtual ~Sink() = default;
  // None when the caller may go on (the local key, with an empty id, always may).
  virtual std::optional<Refusal> admit(const Caller& caller, std::string_view model) = 0;
  // One finished request, handed over exactly once.
  virtual void record(RequestRecord record) = 0;
  // The provider's spending in US dollars within its budget period; none when unknown.
  virtual std::optional<double> spent(const model::Provider& provider) = 0;
  // Input plus output tokens of the provider today.
  virtual std::uint64_t used_today(std::string_view provider_id) = 0;
};

struct GatewaySettings {
  std::string local_key;
  std::string upstream_proxy;
  std::chrono::seconds first_byte_timeout{90};
  std::chrono::seconds stream_idle_timeout{120};
  std::shared_ptr<const model::Policies> policies = std::make_shared<const model::Policies>();
  std::uint32_t max_attempts = 4;
};

class Shared {
  struct Passkey {};

 public:
  // Clients of the pool run on `executor`, or with `io` given, on the one of those sharing the
  // caller's context.
  static std::shared_ptr<Shared> create(std::shared_ptr<Sink> sink,
                                        boost::asio::any_io_executor executor,
                                        net::ClientOptions client_options = {},
                                        std::vector<boost::asio::any_io_executor> io = {});
  Shared(Passkey, std::shared_ptr<Sink> sink, boost::asio::any_io_executor executor,
         net::ClientOptions client_options, std::vector<boost::asio::any_io_executor> io);

  Sink& sink() const { return *sink_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  GatewaySettings settings() const;
  // The current settings without copying them; a request keeps the one it took.
  std::shared_ptr<const GatewaySettings> settings_now() const;
  // Replaces the settings; recompiles the masker only when the masking configuration changed and
  // empties the client pool only when the upstream proxy changed.
  void set_settings(GatewaySettings settings);

  std::shared_ptr<const std::vector<KeyAuth>> keys() const;
  void set_keys(std::vector<KeyAuth> keys);

  std::shared_ptr<const route::RouteTable> table() const;
  void set_table(route::RouteTable table);

  std::shared_ptr<const mask::Masker> masker() const;

  route::Health& health() { return health_; }
  route::Sticky& sticky() { return sticky_; }
  net::ClientPool& clients() { return clients_; }

  struct Taken;

 private:
  // This thread's handles of the current snapshots.
  const std::shared_ptr<const Taken>& taken() const;
  // The snapshots swapped in: a new generation, unique in the process.
  void renew();

  std::shared_ptr<Sink> sink_;
  boost::asio::any_io_executor executor_;

  mutable std::shared_mutex settings_mu_;
  std::shared_ptr<const GatewaySettings> settings_;
  mutable std::shared_mutex keys_mu_;
  std::shared_ptr<const std::vector<KeyAuth>> keys_;
  mutable std::shared_mutex table_mu_;
  std::shared_ptr<const route::RouteTable> table_;
  mutable std::shared_mutex masker_mu_;
  std::shared_ptr<const mask::Masker> masker_;

  // The snapshots' generation; it changes with every swap.
  std::atomic<std::uint64_t> generation_;

  route::Health health_;
  route::Sticky sticky_;
  net::ClientPool clients_;
};

}  // namespace gateway
