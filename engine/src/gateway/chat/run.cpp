#include "gateway/chat/run.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "dialect/anthropic.hpp"
#include "dialect/codecs.hpp"
#include "gateway/chat/admission.hpp"
#include "gateway/chat/candidates.hpp"
#include "gateway/chat/reply.hpp"
#include "gateway/chat/request_images.hpp"
#include "gateway/chat/task.hpp"
#include "gateway/rewrite.hpp"
#include "gateway/route/keys.hpp"
#include "gateway/shared.hpp"
#include "gateway/upstream.hpp"
#include "net/describe.hpp"
#include "net/read.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace gateway::chat {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

AttemptError transient(std::uint16_t status, std::string message) {
  return AttemptError{std::move(message), std::nullopt, status, true, FailureClass::Transient};
}

AttemptError read_failure(const net::Error& e) {
  return transient(e.is_timeout() ? 504 : 502, net::describe(e));
}

// Whether a streamed request asks for usage itself. Only a stream's answer can carry it in an
// event of its own: anything else is not looked through for it.
bool asked_usage(const json::value& body, bool stream) {
  if (!stream) return false;
  boost::system::error_code ec;
  const auto* v = body.find_pointer("/stream_options/include_usage", ec);
  return v && v->is_bool() && v->as_bool();
}

std::string no_route_text(const route::RouteTable& table, std::string_view model) {
  auto names = table.describe();
  if (names.empty()) return "还没有配置任何服务商或模型";
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < 20; ++i) {
    if (i) listed += ", ";
    listed += names[i];
  }
  return fmt::format("没有配置模型 {}。可用的模型: {}", model, listed);
}

using Judged = net::Expected<Outcome, AttemptError>;

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A reply that goes to the client as the provider wrote it needs no document of its own: its usage
// and whether it is an answer or an error are read from its text, as the whole document would
// give them. None when the document is needed after all (see dialect::scan_reply; no usage, so
// that its text must be counted).
std::optional<Judged> judge_scanned(const net::Response& res, model::Kind upstream,
                                    std::string& bytes, const model::Provider& provider) {
  alignas(std::max_align_t) unsigned char scratch[2048];
  json::monotonic_resource arena(scratch, sizeof scratch);
  auto outline = dialect::scan_reply(upstream, bytes, &arena);
  if (!outline) return std::nullopt;
  const json::value doc(std::move(*outline));
  auto parsed = dialect::parse_response(upstream, doc);
  if (parsed) {
    const auto& u = parsed.value().usage;
    if (u.input == 0 && u.output == 0) return std::nullopt;
    return Judged(Outcome{JsonOutcome{std::move(parsed).value(), std::move(bytes)}});
  }
  if (upstream::error_document(upstream, doc)) {
    return transient(502, upstream::scrub_keys_of(
                              upstream::error_message(
                                  res.status, upstream::scrub_keys_of(std::move(bytes), provider)),
                              provider));
  }
  return Judged(Outcome{RawOutcome{std::move(bytes)}});
}

// A reply read whole into its outcome; none when it is no JSON or neither an answer nor an error.
// Its values live only while it is read (the outcome keeps none of them): an arena on this stack
// holds them.
std::optional<Judged> judge_parsed(const net::Response& res, model::Kind upstream,
                                   std::string& bytes, const model::Provider& provider) {
  // An answer of the usual shape needs no document: it is read straight from its text.
  if (auto read = dialect::read_response(upstream, bytes))
    return Judged(Outcome{JsonOutcome{std::move(*read), std::move(bytes)}});
  alignas(std::max_align_t) unsigned char scratch[4096];
  json::monotonic_resource arena(scratch, sizeof scratch);
  auto doc = ir::parse_json(bytes, &arena);
  if (!doc) return std::nullopt;
  auto parsed = dialect::parse_response(upstream, *doc);
  if (parsed) return Judged(Outcome{JsonOutcome{std::move(parsed).value(), std::move(bytes)}});
  // A success status around an error is still a failure: passed on, it would reach the client
  // as an answer and be recorded as one.
  if (upstream::error_document(upstream, *doc)) {
    // Scrubbed again after reading: the message's JSON escapes may spell a key out only once
    // decoded.
    return transient(502, upstream::scrub_keys_of(
                              upstream::error_message(
                                  res.status, upstream::scrub_keys_of(std::move(bytes), provider)),
                              provider));
  }
  return std::nullopt;
}

// `passed_on`: the reply reaches the client as the provider's own bytes (same dialect, nothing to
// restore).
// `provider`: whose keys are cut out of an error's message.
asio::awaitable<Judged> judge_whole(net::Response& res, model::Kind upstream, bool same,
                                    bool passed_on, const GatewaySettings& settings,
                                    const Tuning& tune, const model::Provider& provider) {
  const auto wait = std::max<std::chrono::steady_clock::duration>(
      scaled(settings.first_byte_timeout), tune.send.non_stream_floor);
  auto got =
      co_await net::collect(res.body, kMaxReplyBytes + 1, std::chrono::steady_clock::now() + wait);
  if (got.error) {
    if (got.error->kind == net::ErrorKind::deadline) co_return transient(504, "读取上游响应超时");
    co_return read_failure(*got.error);
  }
  if (got.data.size() > kMaxReplyBytes)
    co_return transient(
        502, fmt::format("上游回复太大(超过 {} MB),已放弃", kMaxReplyBytes / (1024 * 1024)));
  if (passed_on) {
    if (auto judged = judge_scanned(res, upstream, got.data, provider))
      co_return std::move(*judged);
  }
  if (auto judged = judge_parsed(res, upstream, got.data, provider)) co_return std::move(*judged);
  if (blank(got.data)) co_return transient(502, "上游返回了空的回复");
  if (same) co_return Outcome{RawOutcome{std::move(got.data)}};
  co_return transient(502, "上游返回的内容无法解析");
}

asio::awaitable<Judged> judge_stream(net::Response& res, model::Kind upstream, model::Kind client,
                                     std::chrono::steady_clock::time_point head_at,
                                     const GatewaySettings& settings, bool another_follows,
                                     const std::vector<std::string>& secrets) {
  // A stream passed on in its own dialect, or to a client that takes calls in any order, needs no
  // order of its events: its decoder holds nothing.
  const bool whole_calls = upstream != client && dialect::takes_calls_whole(client);
  StartProbe probe{dialect::decoder(upstream, whole_calls), sse::SseParser(), {}, {}};
  const auto deadline = head_at + scaled(settings.first_byte_timeout);
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      co_return transient(504, "上游长时间没有开始返回内容");
    auto got = co_await res.body.next_for(left);
    if (!got) {
      if (got.error().kind == net::ErrorKind::deadline)
        co_return transient(504, "上游长时间没有开始返回内容");
      co_return read_failure(got.error());
    }
    std::vector<sse::SseEvent> events;
    const bool ended = !got.value();
    if (ended) {
      events = probe.parser.finish();
      if (events.empty() && probe.buffered.empty())
        co_return transient(502, "上游没有返回任何内容");
    } else {
      auto pushed = probe.parser.push(*got.value());
      if (!pushed) co_return transient(502, pushed.error().message);
      events = std::move(pushed).value();
    }
    if (auto failed = feed(probe, std::move(events), another_follows, secrets))
      co_return std::move(*failed);
    // The client is answered only once the upstream has said something this gateway understands;
    // a stream of events that decode into nothing is a broken upstream, and the next attempt may
    // still serve the request.
    if (probe.understood) co_return Outcome{StreamOutcome{std::move(res.body), std::move(probe)}};
    if (ended || probe.held_bytes > kMaxReplyBytes)
      co_return transient(502, "上游返回的内容无法解析");
  }
}

spdlog::logger& chat_log() {
  static const auto log = common::logger_for("zirozuru_engine::gateway::chat");
  return *log;
}

struct Tried {
  std::optional<Outcome> outcome;
  std::optional<AttemptError> failure;
  bool usage_added = false;
};

// Builds, sends and judges one attempt.
asio::awaitable<Tried> try_attempt(const ChatCtx& ctx, const route::Attempt& a, bool same,
                                   bool another_follows, std::shared_ptr<ir::Request>& translated,
                                   const GatewaySettings& settings, const Tuning& tune) {
  Shared& shared = *ctx.shared;
  const model::Provider& provider = *a.provider;
  // The provider outlives the attempt.
  const std::string_view base = provider.base_view();
  Tried tried;
  json::value body;
  // The client's body in the target's dialect, or why it cannot be.
  auto prepare = [&]() -> std::optional<AttemptError> {
    if (same) {
      auto pass = upstream::passthrough_body(ctx.client, *ctx.body, a.model, ctx.stream,
                                             asked_usage(*ctx.body, ctx.stream));
      body = std::move(pass.body);
      tried.usage_added = pass.usage_added;
    } else if (!translated) {
      auto parsed = dialect::parse_request(ctx.client, *ctx.body);
      if (!parsed)
        return AttemptError{parsed.error().message, std::nullopt, 400, false, FailureClass::Other};
      translated = std::make_shared<ir::Request>(std::move(parsed).value());
      translated->model = ctx.model;
      translated->stream = ctx.stream;
    }
    return std::nullopt;
  };
  // The bytes that go upstream.
  auto finish = [&]() -> std::string {
    if (!same && provider.kind == model::Kind::anthropic &&
        rewrite::leaves_body_alone(provider, a.model, *settings.policies)) {
      // Nothing to change in it: the body is written as text straight from the request.
      std::string text;
      dialect::anthropic::write_request(
          *translated, dialect::Target{a.model, upstream::official_base(base)}, text);
      return text;
    }
    if (!same) {
      // The translated body lives only until it is written: an arena on this stack holds its
      // values, instead of the heap holding each one.
      alignas(std::max_align_t) unsigned char scratch[8192];
      json::monotonic_resource arena(scratch, sizeof scratch);
      json::value built =
          dialect::build_request(provider.kind, *translated,
                                 dialect::Target{a.model, upstream::official_base(base)}, &arena);
      rewrite::apply(built, provider, a.model, *settings.policies);
      return common::json::write(built);
    }
    rewrite::apply(body, provider, a.model, *settings.policies);
    // An unchanged pass-through body goes out as the client's own bytes.
    return same && ctx.raw && body == *ctx.body ? *ctx.raw : common::json::write(body);
  };

  // Most pass-through attempts change the model name and nothing else: the client's bytes go out
  // with that one string put in place, without building and writing the body again.
  std::optional<std::string> spliced;
  if (same && ctx.raw && !ctx.heavy &&
      rewrite::leaves_body_alone(provider, a.model, *settings.policies))
    spliced = upstream::passthrough_text(ctx.client, *ctx.raw, *ctx.body, a.model, ctx.stream,
                                         asked_usage(*ctx.body, ctx.stream));
  std::string payload;
  if (spliced) {
    payload = std::move(*spliced);
  } else {
    std::optional<AttemptError> refused;
    if (ctx.heavy)
      refused = co_await on_workers(shared.executor(), prepare);
    else
      refused = prepare();
    if (refused) {
      tried.failure = std::move(refused);
      co_return tried;
    }
    if (!same && provider.kind == model::Kind::gemini)
      co_await inline_images(*translated, shared, settings, provider.proxy, tune.images);
    if (ctx.heavy)
      payload = co_await on_workers(shared.executor(), finish);
    else
      payload = finish();
  }

  auto url = upstream::upstream_url(provider.kind, base, a.model, ctx.stream);
  auto headers = upstream::upstream_headers(a, ctx.headers, same, ctx.stream);
  auto sent = co_await send(headers, shared, settings, a, std::move(url), std::move(payload),
                            ctx.stream, another_follows, tune.send);
  if (!sent) {
    tried.failure = std::move(sent.error());
    co_return tried;
  }
  const auto head_at = std::chrono::steady_clock::now();
  net::Response res = std::move(sent).value();
  std::optional<Judged> judged;
  if (ctx.stream) {
    const auto secrets = route::usable_keys(provider);
    judged.emplace(co_await judge_stream(res, provider.kind, ctx.client, head_at, settings,
                                         another_follows, secrets));
  } else {
    judged.emplace(co_await judge_whole(res, provider.kind, same, same && !ctx.masking.masker,
                                        settings, tune, provider));
  }
  if (*judged)
    tried.outcome.emplace(std::move(*judged).value());
  else
    tried.failure = std::move(judged->error());
  co_return tried;
}

}  // namespace

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (its own types and lambdas); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
asio::awaitable<Response> run(ChatCtx ctx) {
  const auto settings_now = ctx.shared->settings_now();
  const GatewaySettings& settings = *settings_now;
  const auto table = ctx.shared->table();
  const auto tuning_now = current_tuning();
  const Tuning& tune = *tuning_now;
  Shared& shared = *ctx.shared;
  RequestRecord record = start_record(ctx);

  if (!ctx.masking.blocked.empty())
    co_return fail(ctx, std::move(record), 400, mask_blocked_text(ctx.masking.blocked));

  auto route = table->resolve(ctx.model);
  if (!route) co_return fail(ctx, std::move(record), 404, no_route_text(*table, ctx.model));

  const std::size_t n = attempt_limit(settings);
  const auto hints = hints_for(ctx, *route);
  auto listed = candidates(shared, *route, ctx.model, hints);
  if (auto* refusal = std::get_if<std::string>(&listed))
    co_return fail(ctx, std::move(record), 429, *refusal);
  auto& attempts = std::get<std::vector<route::Attempt>>(listed);
  const std::size_t taken = std::min(n, attempts.size());

  std::shared_ptr<ir::Request> translated;
  std::optional<LastFailure> last;

  for (std::size_t i = 0; i < taken; ++i) {
    const route::Attempt& a = attempts[i];
    const model::Provider& provider = *a.provider;
    record.attempts = static_cast<std::uint32_t>(i + 1);
    note_target(record, a);
    const auto t0 = std::chrono::steady_clock::now();
    const bool same = provider.kind == ctx.client;
    Tried tried = co_await try_attempt(ctx, a, same, i + 1 < taken, translated, settings, tune);

    const std::uint64_t ms = ms_since(t0);
    const auto key_no = static_cast<std::uint32_t>(a.key_index + 1);
    if (tried.failure) {
      auto& f = *tried.failure;
      record.trace.push_back(
          Hop{provider.name, a.model, key_no, f.status, ms, hop_error(f.message)});
      shared.health().failure(provider.id, a.key_index, f.cls, f.retry_after, f.message);
      chat_log().debug("候选 {} 失败: {} {}", provider.name, f.status, f.message);
      const bool go_on = f.retry;
      last = LastFailure{std::move(f), provider.name};
      if (!go_on) break;
      continue;
    }
    record.trace.push_back(Hop{provider.name, a.model, key_no, 200, ms, {}});
    shared.health().success(provider.id, a.key_index, ms);
    if (route->sticky_minutes != 0)
      shared.sticky().set(sticky_key(ctx, *route), provider.id, a.key_index, route->sticky_minutes);
    co_return respond(ctx, a, std::move(*tried.outcome), same, tried.usage_added, std::move(record),
                      std::move(translated), settings);
  }
  co_return fail_after_attempts(ctx, std::move(record), last);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace gateway::chat
