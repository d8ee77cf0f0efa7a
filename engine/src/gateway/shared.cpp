#include "gateway/shared.hpp"

#include "mask/mask.hpp"

#include <mutex>

namespace gateway {

namespace {

// Each I/O shard is run by one thread, so the clients of a pool over them need no strand.
net::ClientOptions one_thread(net::ClientOptions options, bool shards) {
  if (shards) options.one_thread = true;
  return options;
}

// Generations of every Shared in the process: a thread's handles taken from a Shared that is gone
// can never pass for those of another made at the same address.
std::atomic<std::uint64_t> next_generation{0};

}  // namespace

// The handles of the snapshots one thread took last. Every request takes a few of them; a handle
// given out shares this holder's count, which only its own thread changes as a rule, instead of
// the snapshot's, which every I/O thread changed on every request (and the snapshots' read locks
// with it), so that its memory went from core to core. A request keeps what it took alive through
// the holder even after the thread has taken newer handles.
struct Shared::Taken {
  std::shared_ptr<const GatewaySettings> settings;
  std::shared_ptr<const std::vector<KeyAuth>> keys;
  std::shared_ptr<const route::RouteTable> table;
  std::shared_ptr<const mask::Masker> masker;
};

namespace {

struct ThreadTaken {
  const Shared* from = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<const Shared::Taken> handles;
};

}  // namespace

const std::shared_ptr<const Shared::Taken>& Shared::taken() const {
  thread_local ThreadTaken mine;
  // Read before the handles: a swap that lands meanwhile changes the generation again after its
  // handle, so the next call takes the handles once more.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (mine.from != this || mine.generation != generation || !mine.handles) {
    auto t = std::make_shared<Taken>();
    {
      std::shared_lock lock(settings_mu_);
      t->settings = settings_;
    }
    {
      std::shared_lock lock(keys_mu_);
      t->keys = keys_;
    }
    {
      std::shared_lock lock(table_mu_);
      t->table = table_;
    }
    {
      std::shared_lock lock(masker_mu_);
      t->masker = masker_;
    }
    mine.from = this;
    mine.generation = generation;
    mine.handles = std::move(t);
  }
  return mine.handles;
}

void Shared::renew() { generation_.store(++next_generation, std::memory_order_release); }

std::shared_ptr<Shared> Shared::create(std::shared_ptr<Sink> sink,
                                       boost::asio::any_io_executor executor,
                                       net::ClientOptions client_options,
                                       std::vector<boost::asio::any_io_executor> io) {
  return std::make_shared<Shared>(Passkey{}, std::move(sink), std::move(executor),
                                  std::move(client_options), std::move(io));
}

Shared::Shared(Passkey, std::shared_ptr<Sink> sink, boost::asio::any_io_executor executor,
               net::ClientOptions client_options, std::vector<boost::asio::any_io_executor> io)
    : sink_(std::move(sink)),
      executor_(executor),
      settings_(std::make_shared<const GatewaySettings>()),
      keys_(std::make_shared<const std::vector<KeyAuth>>()),
      table_(std::make_shared<const route::RouteTable>()),
      masker_(mask::Masker::create(model::MaskCfg{})),
      generation_(++next_generation),
      clients_(io.empty() ? std::vector{executor} : std::move(io),
               one_thread(std::move(client_options), !io.empty())) {}

GatewaySettings Shared::settings() const { return *settings_now(); }

std::shared_ptr<const GatewaySettings> Shared::settings_now() const {
  const auto& t = taken();
  return {t, t->settings.get()};
}

void Shared::set_settings(GatewaySettings next) {
  if (!next.policies) next.policies = std::make_shared<const model::Policies>();
  bool proxy_changed = false;
  bool mask_changed = false;
  {
    std::shared_lock lock(settings_mu_);
    proxy_changed = next.upstream_proxy != settings_->upstream_proxy;
    mask_changed = next.policies->mask != settings_->policies->mask;
  }
  if (mask_changed) {
    // Compiling builds regular expressions: do it outside every lock.
    std::shared_ptr<const mask::Masker> compiled = mask::Masker::create(next.policies->mask);
    std::unique_lock lock(masker_mu_);
    masker_ = std::move(compiled);
  }
  auto fresh = std::make_shared<const GatewaySettings>(std::move(next));
  {
    std::unique_lock lock(settings_mu_);
    settings_ = std::move(fresh);
  }
  renew();
  if (proxy_changed) clients_.clear();
}

std::shared_ptr<const std::vector<KeyAuth>> Shared::keys() const {
  const auto& t = taken();
  return {t, t->keys.get()};
}

void Shared::set_keys(std::vector<KeyAuth> keys) {
  auto next = std::make_shared<const std::vector<KeyAuth>>(std::move(keys));
  {
    std::unique_lock lock(keys_mu_);
    keys_ = std::move(next);
  }
  renew();
}

std::shared_ptr<const route::RouteTable> Shared::table() const {
  const auto& t = taken();
  return {t, t->table.get()};
}

void Shared::set_table(route::RouteTable table) {
  auto next = std::make_shared<const route::RouteTable>(std::move(table));
  {
    std::unique_lock lock(table_mu_);
    table_ = std::move(next);
  }
  renew();
}

std::shared_ptr<const mask::Masker> Shared::masker() const {
  const auto& t = taken();
  return {t, t->masker.get()};
}

}  // namespace gateway
