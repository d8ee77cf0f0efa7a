/*
 * Relays an embeddings request to the route's OpenAI-dialect providers, one after another, until
 * one answers. The entry parses the body, takes the model name from it, passes the gate, masks the
 * body and packs the results into a context; the relay then runs as a task of its own on the same
 * executor. A single request record travels through the attempts, gains a hop for each try, and is
 * moved away once: to the sink on success, to a failure helper otherwise. Each try also reports
 * its outcome to the shared health state under its provider and key.
 */
#include "gateway/embeddings.hpp"

#include "common/json.hpp"
#include "gateway/chat/admission.hpp"
#include "gateway/chat/candidates.hpp"
#include "gateway/chat/entry.hpp"
#include "gateway/chat/task.hpp"
#include "gateway/rewrite.hpp"
#include "gateway/send.hpp"
#include "gateway/shared.hpp"
#include "gateway/upstream.hpp"
#include "ir/ir.hpp"
#include "net/read.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>

namespace gateway {

namespace asio = boost::asio;
namespace json = boost::json;
using chat::AttemptError;
using chat::ChatCtx;

namespace {

// Input tokens of an embeddings reply: usage.prompt_tokens, else (only when that member is
// absent) usage.total_tokens, each when a non-negative integer; else an estimate of the request.
std::uint64_t input_tokens(std::string_view reply, const json::value& request) {
  if (auto doc = ir::parse_json(reply)) {
    if (const auto* usage = ir::member(*doc, "usage")) {
      // A parsed integer may be held as signed or unsigned, so both are accepted; a negative
      // number, a fraction or a string gives none.
      auto whole = [](const json::value& v) -> std::optional<std::uint64_t> {
        if (v.is_uint64()) return v.as_uint64();
        if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
        return std::nullopt;
      };
      if (const auto* p = ir::member(*usage, "prompt_tokens")) {
        if (auto n = whole(*p)) return *n;
      } else if (const auto* t = ir::member(*usage, "total_tokens")) {
        if (auto n = whole(*t)) return *n;
      }
    }
  }
  // Also reached when prompt_tokens is present but unusable: with prompt_tokens -1 and
  // total_tokens 8 the result is this estimate, not 8. The estimate runs over the whole serialized
  // request, field names and punctuation included.
  return chat::estimate_text_chars(common::json::write(request));
}

asio::awaitable<Response> relay_embeddings(ChatCtx ctx) {
  // The handles stay in locals because the references taken from them are used across every
  // co_await below.
  const auto settings_now = ctx.shared->settings_now();
  const GatewaySettings& settings = *settings_now;
  const auto tuning_now = chat::current_tuning();
  const chat::Tuning& tune = *tuning_now;
  Shared& shared = *ctx.shared;
  RequestRecord record = chat::start_record(ctx);
  record.note = "embeddings";

  // Refused before any provider is chosen, so a blocked body is never sent.
  if (!ctx.masking.blocked.empty())
    co_return chat::fail(ctx, std::move(record), 400, chat::mask_blocked_text(ctx.masking.blocked));

  const auto table = shared.table();
  auto route = table->resolve(ctx.model);
  if (!route)
    co_return chat::fail(ctx, std::move(record), 404, fmt::format("没有配置模型 {}", ctx.model));

  auto listed = chat::candidates(shared, *route, ctx.model, chat::hints_for(ctx, *route));
  if (auto* refusal = std::get_if<std::string>(&listed))
    co_return chat::fail(ctx, std::move(record), 429, *refusal);
  // Candidates of other dialects are dropped and the rest keep their order. Having none left is a
  // 400, unlike the 429 above for a route that gave no candidates at all.
  std::vector<route::Attempt> attempts;
  for (auto& a : std::get<std::vector<route::Attempt>>(listed)) {
    auto kind = a.provider->kind;
    if (kind == model::Kind::openai_chat || kind == model::Kind::openai_responses)
      attempts.push_back(std::move(a));
  }
  if (attempts.empty())
    co_return chat::fail(ctx, std::move(record), 400,
                         "这个模型没有 OpenAI 兼容类型的服务商,无法做 embeddings");

  // The limit applies after the filter, so dropped providers use up no tries: with a limit of 3
  // and four candidates of which two remain, taken is 2.
  const std::size_t n = chat::attempt_limit(settings);
  const std::size_t taken = std::min(n, attempts.size());
  std::optional<chat::LastFailure> last;
  for (std::size_t i = 0; i < taken; ++i) {
    const route::Attempt& a = attempts[i];
    const model::Provider& provider = *a.provider;
    record.attempts = static_cast<std::uint32_t>(i + 1);
    chat::note_target(record, a);
    // False only on the last try: with taken 3 it is true for i = 0 and 1.
    const bool another_follows = i + 1 < taken;
    const auto t0 = std::chrono::steady_clock::now();
    // Counted from 1 for the trace; the health calls take the index counted from 0.
    const auto key_no = static_cast<std::uint32_t>(a.key_index + 1);

    // Each try edits its own copy of the masked body, so one provider's model name and field edits
    // do not carry over to the next. The edits run on a body that already has the upstream's model
    // name.
    json::value body = *ctx.body;
    if (auto* obj = body.if_object()) (*obj)["model"] = a.model;
    rewrite::apply_fields(body, provider);
    auto headers = upstream::upstream_headers(a, Headers{}, false, false);
    std::string url = provider.base() + "/embeddings";
    std::string payload = common::json::write(body);
    auto sent = co_await chat::send(headers, shared, settings, a, std::move(url),
                                    std::move(payload), false, another_follows, tune.send);
    if (!sent) {
      AttemptError& f = sent.error();
      record.trace.push_back(Hop{provider.name, a.model, key_no, f.status, chat::ms_since(t0),
                                 chat::hop_error(f.message)});
      shared.health().failure(provider.id, a.key_index, f.cls, f.retry_after, f.message);
      // Read before f is moved into last; the trace and the health report above also need f
      // intact.
      const bool go_on = f.retry;
      last = chat::LastFailure{std::move(f), provider.name};
      if (!go_on) break;
      continue;
    }
    net::Response res = std::move(sent).value();
    // The larger of the two waits, counted from here; the deadline covers reading the body to its
    // end.
    const auto wait = std::max<std::chrono::steady_clock::duration>(
        chat::scaled(settings.first_byte_timeout), tune.send.non_stream_floor);
    // One byte above the limit is asked for, so a reply of exactly kMaxReplyBytes passes while a
    // longer one shows itself by its size.
    auto got = co_await net::collect(res.body, chat::kMaxReplyBytes + 1,
                                     std::chrono::steady_clock::now() + wait);
    if (got.error || got.data.size() > chat::kMaxReplyBytes) {
      const std::string text = "读取上游响应失败";
      record.trace.push_back(Hop{provider.name, a.model, key_no, 504, chat::ms_since(t0), text});
      shared.health().failure(provider.id, a.key_index, chat::FailureClass::Transient, std::nullopt,
                              text);
      // Nothing has gone to the client yet, so a reply that broke off can still be replaced by the
      // next provider's.
      last = chat::LastFailure{
          AttemptError{text, std::nullopt, 504, true, chat::FailureClass::Transient},
          provider.name};
      continue;
    }
    const std::uint64_t ms = chat::ms_since(t0);
    record.trace.push_back(Hop{provider.name, a.model, key_no, 200, ms, {}});
    shared.health().success(provider.id, a.key_index, ms);

    record.status = 200;
    // Counted from the shared body, not from the copy edited for this provider.
    record.input = input_tokens(got.data, *ctx.body);
    record.charged = chat::charge(record.input, 0, a.rate);
    record.latency_ms = chat::ms_since(ctx.started);
    // The reply leaves only once it is whole, so the first byte and the end share one time.
    record.ttfb_ms = record.latency_ms;
    shared.sink().record(std::move(record));

    Response out;
    out.status = 200;
    out.headers.set("content-type", "application/json");
    out.body = std::move(got.data);
    co_return out;
  }
  // Last holds the latest failure, so earlier ones show only in the trace.
  co_return chat::fail_after_attempts(ctx, std::move(record), last);
}

}  // namespace

asio::awaitable<Response> embeddings_entry(std::shared_ptr<Shared> shared, Caller caller,
                                           Headers headers, std::string body) {
  constexpr auto kind = model::Kind::openai_chat;
  ir::JsonRead read;
  auto parsed = ir::parse_json(body, {}, &read);
  if (!parsed) co_return chat::error_reply(kind, 400, "请求体不是合法的 JSON");
  // The body is written out anew for the upstream, so a number that was not read exactly would
  // arrive changed; it is refused instead.
  if (read.inexact_number)
    co_return chat::error_reply(kind, 400, chat::inexact_number_message(read));
  std::string model;
  if (auto m = ir::str_of(*parsed, "model")) model = util::trim(*m);
  if (model.empty()) co_return chat::error_reply(kind, 400, "请求里没有 model 字段");
  if (auto refused = chat::gate(*shared, kind, caller, model)) co_return std::move(*refused);
  chat::Masked masking = chat::mask_body(*shared, *parsed);
  // Embeddings replies hold no text to restore.
  masking.masker.reset();

  ChatCtx ctx;
  ctx.headers = std::move(headers);
  ctx.model = std::move(model);
  ctx.caller = std::move(caller);
  ctx.masking = std::move(masking);
  ctx.shared = shared;
  // Moved only after the model was read from it and mask_body has worked on it.
  ctx.body = std::make_shared<const json::value>(std::move(*parsed));
  ctx.stream = false;
  ctx.client = kind;
  ctx.started = std::chrono::steady_clock::now();
  ctx.executor = co_await asio::this_coro::executor;

  // Copied out first: the next call moves ctx, and the order in which its arguments are evaluated
  // is not fixed.
  auto ex = ctx.executor;
  auto res = co_await chat::run_as_task(ex, relay_embeddings(std::move(ctx)));
  // None means the task threw; refusals and upstream failures arrive as ordinary responses.
  if (!res) co_return chat::error_reply(kind, 500, "网关内部错误");
  co_return std::move(*res);
}

}  // namespace gateway
