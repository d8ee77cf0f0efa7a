/*
 * Sends one GET for a balance and turns the answer into parsed JSON or an error sentence. The
 * status is judged before the body is read, so an error reply is reported by its code alone. The
 * coroutine starts only when awaited, so the client and the text behind key must live until then.
 */
#include "balance/fetch.hpp"

#include "net/describe.hpp"
#include "net/read.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

namespace balance {

boost::asio::awaitable<common::Result<boost::json::value>> fetch_json(net::Client& client,
                                                                      net::Request request,
                                                                      std::string_view key) {
  request.method = "GET";
  request.headers = {{"accept", "application/json"}};
  if (!key.empty()) request.headers.emplace_back("authorization", "Bearer " + std::string(key));
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return common::err(net::describe(sent.error()));
  const std::uint16_t status = sent->status;
  if (status == 401 || status == 403)
    co_return common::err(fmt::format("Key 无效或没有权限(HTTP {})", status));
  if (status == 404) co_return common::err("这个服务商没有提供余额接口(可以在余额设置里自己填)");
  if (status < 200 || status > 299) co_return common::err(fmt::format("HTTP {}", status));

  // Asking for one byte beyond the cap tells a reply of exactly kReplyCap bytes, which passes,
  // from a longer one.
  auto got = co_await net::collect(sent->body, kReplyCap + 1);
  if (got.data.size() > kReplyCap) co_return common::err("返回的内容太大了");
  if (got.error) co_return common::err(net::describe(*got.error));
  boost::system::error_code ec;
  boost::json::parse_options options;
  // Nesting deeper than this makes the parse fail and is reported as not being JSON.
  options.max_depth = 128;
  auto doc = boost::json::parse(got.data, ec, {}, options);
  if (ec) co_return common::err("返回的内容不是 JSON");
  co_return doc;
}

}  // namespace balance
