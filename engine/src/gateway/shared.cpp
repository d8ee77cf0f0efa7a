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

}  // namespace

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
      clients_(io.empty() ? std::vector{executor} : std::move(io), one_thread(std::move(client_options), !io.empty())) {}

GatewaySettings Shared::settings() const { return *settings_now(); }

std::shared_ptr<const GatewaySettings> Shared::settings_now() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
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
  if (proxy_changed) clients_.clear();
}

std::shared_ptr<const std::vector<KeyAuth>> Shared::keys() const {
  std::shared_lock lock(keys_mu_);
  return keys_;
}

void Shared::set_keys(std::vector<KeyAuth> keys) {
  auto next = std::make_shared<const std::vector<KeyAuth>>(std::move(keys));
  std::unique_lock lock(keys_mu_);
  keys_ = std::move(next);
}

std::shared_ptr<const route::RouteTable> Shared::table() const {
  std::shared_lock lock(table_mu_);
  return table_;
}

void Shared::set_table(route::RouteTable table) {
  auto next = std::make_shared<const route::RouteTable>(std::move(table));
  std::unique_lock lock(table_mu_);
  table_ = std::move(next);
}

std::shared_ptr<const mask::Masker> Shared::masker() const {
  std::shared_lock lock(masker_mu_);
  return masker_;
}

}  // namespace gateway
