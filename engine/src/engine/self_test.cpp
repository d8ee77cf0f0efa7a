// The gateway self test: one tiny chat request through the running gateway, as a local client
// would send it.

#include "common/json.hpp"
#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "gateway/route/table.hpp"
#include "gateway/shared.hpp"
#include "net/describe.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace engine {

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (its lambdas); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
boost::asio::awaitable<common::Result<config::TestResult>> run_self_test(Engine engine) {
  Inner& in = *Inner::of(engine);
  std::uint16_t port = 0;
  std::string local_key;
  bool running = false;
  {
    std::lock_guard lock(in.state_mu);
    port = in.state.config.settings.port;
    local_key = in.state.config.settings.local_key;
    running = in.state.status.running;
  }
  if (!running) co_return common::err("网关没有在运行,请先把它打开");
  const auto names = in.gateway->table()->model_names();
  if (names.empty()) co_return common::err("还没有可用的模型:先添加服务商并填好模型");
  const std::string& model = names.front();

  boost::json::object body;
  body["model"] = model;
  body["messages"] = boost::json::array{
      boost::json::object{{"role", "user"}, {"content", "Reply with the single word: ok"}}};
  body["max_tokens"] = 16;

  auto client = in.clients.get("");
  if (!client) co_return client.error();
  net::Request req = own_request(in, fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
                                 in.options.timeouts.self_test);
  req.method = "POST";
  req.body = common::json::write(body);
  req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + local_key}};

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  };
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent) co_return config::TestResult{net::describe(sent.error()), {}, elapsed(), false};
  // The gateway is our own, but its reply is capped like any other: a stuck or runaway reply must
  // not grow without bound. A read that fails counts as an empty body.
  auto text = co_await config::read_capped(sent->body);
  auto verdict = config::judge(model::Kind::openai_chat, sent->status,
                               text ? std::string_view(*text) : std::string_view(), elapsed());
  if (verdict.ok) verdict.message = fmt::format("{}:{}", model, verdict.message);
  co_return verdict;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace engine
