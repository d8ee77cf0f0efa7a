#include "gateway/chat/entry.hpp"

#include "common/json.hpp"
#include "common/pool_allocator.hpp"
#include "gateway/chat/admission.hpp"
#include "gateway/chat/run.hpp"
#include "gateway/chat/task.hpp"
#include "gateway/shared.hpp"
#include "ir/ir.hpp"
#include "util/text.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>

namespace gateway::chat {

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (a local struct and lambdas); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
boost::asio::awaitable<Response> entry(std::shared_ptr<Shared> shared, model::Kind client,
                                       Caller caller, Headers headers, std::string body,
                                       std::optional<std::string> path_model,
                                       std::optional<bool> path_stream) {
  const bool heavy = body.size() > kHeavyBody;
  ir::JsonRead read;
  std::optional<boost::json::value> parsed;
  // The body's values, and every copy made of them for an attempt, live in one arena that goes
  // with the last of them: a request's values are many and small and all end together.
  // Its first block fits a usual body's values; a large one (an image) gets blocks of its own size
  // rather than twice the body up front.
  auto arena =
      common::json::make_arena(std::min<std::size_t>(body.size() * 2 + 1024, kArenaFirstBlock));
  if (heavy)
    parsed =
        co_await on_workers(shared->executor(), [&] { return ir::parse_json(body, arena, &read); });
  else
    parsed = ir::parse_json(body, arena, &read);
  if (!parsed) co_return error_reply(client, 400, "请求体不是合法的 JSON");
  // Written out again, such a number would change (or turn into null) on its way upstream.
  if (read.inexact_number) co_return error_reply(client, 400, inexact_number_message(read));

  std::string model;
  bool stream = false;
  if (path_model) {
    model = util::trim(*path_model);
    stream = path_stream.value_or(false);
  } else {
    if (auto m = ir::str_of(*parsed, "model")) model = util::trim(*m);
    if (const auto* s = ir::member(*parsed, "stream"); s && s->is_bool()) stream = s->as_bool();
  }
  if (model.empty()) co_return error_reply(client, 400, "请求里没有 model 字段");

  if (auto refused = gate(*shared, client, caller, model)) co_return std::move(*refused);
  Masked masking;
  if (heavy)
    masking = co_await on_workers(shared->executor(), [&] { return mask_body(*shared, *parsed); });
  else
    masking = mask_body(*shared, *parsed);

  ChatCtx ctx;
  ctx.headers = std::move(headers);
  ctx.model = std::move(model);
  ctx.caller = std::move(caller);
  // Without a replacement the masked body still says what the client's bytes say, unless they
  // name a member twice (the provider might read the other one than the one routed and billed) or
  // hold a lone surrogate the value reads differently.
  // The body and the client's bytes go together, in one allocation.
  struct Held {
    boost::json::value body;
    std::string raw;
  };
  const bool keep_raw = !masking.masker && !read.text_differs();
  auto held = std::allocate_shared<Held>(
      common::block_pool::Allocator<Held>(),
      Held{std::move(*parsed), keep_raw ? std::move(body) : std::string()});
  if (keep_raw) ctx.raw = std::shared_ptr<const std::string>(held, &held->raw);
  ctx.masking = std::move(masking);
  ctx.shared = std::move(shared);
  ctx.body = std::shared_ptr<const boost::json::value>(held, &held->body);
  ctx.stream = stream;
  ctx.heavy = heavy;
  ctx.client = client;
  ctx.started = std::chrono::steady_clock::now();
  // On this connection's own executor: with one thread per connection context, the request never
  // waits for a wake-up on another thread.
  ctx.executor = co_await boost::asio::this_coro::executor;

  auto ex = ctx.executor;
  auto res = co_await run_as_task(ex, run(std::move(ctx)));
  if (!res) co_return error_reply(client, 500, "网关内部错误");
  co_return std::move(*res);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string inexact_number_message(const ir::JsonRead& read) {
  if (read.unreadable_number.empty()) return std::string(kInexactNumber);
  return "请求里有指数超出范围的数字 " + read.unreadable_number + ",读不出准确的值,已拒绝";
}

}  // namespace gateway::chat
