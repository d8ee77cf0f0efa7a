// The price catalog download: the public model-price catalog becomes "catalog.json" and the prices
// of every model without its own take effect at once.

#include "catalog/overlay.hpp"
#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "ir/ir.hpp"
#include "net/describe.hpp"

#include <fmt/format.h>

namespace engine::extras {

namespace {

// Bounds how much of a reply is accepted: 32 * 1024 * 1024 is 33,554,432 bytes.
constexpr std::size_t kCatalogCap = 32 * 1024 * 1024;

}  // namespace

boost::asio::awaitable<common::Result<std::size_t>> download_catalog(Engine engine) {
  Inner& in = *Inner::of(engine);
  std::string proxy;
  {
    // The proxy is copied out in its own scope so that the mutex is released before the first
    // co_await; held across a suspension, it would block other threads for the whole download.
    std::lock_guard lock(in.state_mu);
    proxy = in.state.config.settings.upstream_proxy;
  }
  auto client = in.clients.get(proxy);
  if (!client) co_return client.error();
  net::Request req = own_request(in, in.options.catalog_url, in.options.timeouts.catalog);
  req.headers = {{"accept", "application/json"}};
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent) co_return common::err(net::describe(sent.error()));
  // Any status outside 200 to 299 ends here, so a 304 fails too and its body is never read as a
  // catalog.
  if (sent->status < 200 || sent->status > 299)
    co_return common::err(fmt::format("价格表服务返回 HTTP {}", sent->status));
  auto body = co_await config::read_capped(sent->body, kCatalogCap, "价格表太大了");
  if (!body) co_return body.error();
  auto doc = ir::parse_json(*body);
  if (!doc) co_return common::err("价格表的格式看不懂");
  auto count = catalog::adopt_model_database(in.data_dir, *doc, in.now_ms() / 1000);
  if (!count) co_return count.error();

  std::vector<model::Provider> providers;
  {
    std::lock_guard lock(in.state_mu);
    // Read only now, not together with the proxy: the configuration may have changed while the
    // download was suspended.
    providers = in.state.config.providers;
  }
  in.rebuild_pricing(providers);
  in.log_event(common::EventLevel::info, "价格", fmt::format("价格表已更新:{} 个模型", *count));
  in.changes.send();
  co_return *count;
}

}  // namespace engine::extras
