// The update check: the product site's release feed against the running version.

#include "common/utf8.hpp"
#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "net/describe.hpp"
#include "net/read.hpp"

#include <fmt/format.h>

namespace engine {

namespace {

// A feed is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kFeedCap = 256 * 1024;

}  // namespace

boost::asio::awaitable<common::Result<std::optional<update::Release>>> check_release(
    Engine engine) {
  Inner& in = *Inner::of(engine);
  auto client = in.clients.get("");
  if (!client) co_return client.error();
  net::Request req = own_request(in, in.options.site_base + "/releases/zirozuru-macos.json",
                                 in.options.timeouts.update);
  req.headers = {{"cache-control", "no-cache"}};
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent) co_return common::err(fmt::format("连不上官网:{}", net::describe(sent.error())));

  std::optional<update::Release> release;
  const std::uint16_t status = sent->status;
  if (status != 404) {
    if (status < 200 || status > 299)
      co_return common::err(fmt::format("官网返回了 HTTP {}", status));
    auto got = co_await net::collect(sent->body, kFeedCap + 1);
    if (got.data.size() > kFeedCap) co_return common::err("官网返回的内容不像版本信息");
    if (got.error) co_return common::err(fmt::format("读取失败:{}", net::describe(*got.error)));
    release = update::parse(common::utf8::repaired(got.data), update::kCurrentVersion,
                            update::Sites{in.options.site_base, in.options.download_base});
  }
  {
    std::lock_guard lock(in.state_mu);
    in.state.release = release;
  }
  in.changes.send();
  co_return release;
}

Pending<std::optional<update::Release>> Engine::check_update() const {
  return inner_->spawn_slow<std::optional<update::Release>>(
      [](std::shared_ptr<Inner> self) { return check_release(self->handle()); });
}

std::optional<update::Release> Engine::latest_release() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.release;
}

}  // namespace engine
