/*
 * Checks the first events of an upstream stream, and turns a successful outcome into the client's
 * response. feed collects decoded events in the probe; respond later hands that probe to a relay
 * task for a stream, or answers a whole reply directly, either with the provider's bytes or
 * rebuilt in the client's dialect. Whole replies are recorded here, while a streamed one takes its
 * record along into the relay, which completes it at the end.
 */
#include "gateway/chat/reply.hpp"

#include "common/json.hpp"
#include "dialect/codecs.hpp"
#include "dialect/openai_chat.hpp"
#include "gateway/chat/admission.hpp"
#include "gateway/chat/candidates.hpp"
#include "gateway/chat/relay.hpp"
#include "gateway/front.hpp"
#include "gateway/rewrite.hpp"
#include "gateway/route/keys.hpp"
#include "gateway/upstream.hpp"
#include "mask/restore.hpp"
#include "util/scrub.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

namespace gateway::chat {

namespace asio = boost::asio;

// Stops at the first error event, which is returned and not buffered; the events before it stay in
// the probe. Without an error everything is buffered with its decoded form, because the relay
// replays it to the client and the decoder must not see an event twice.
std::optional<AttemptError> feed(StartProbe& probe, std::vector<sse::SseEvent> events,
                                 bool another_follows, const std::vector<std::string>& secrets) {
  for (auto& ev : events) {
    probe.join.apply(ev);
    auto decoded = probe.decoder->feed(ev);
    for (const auto& d : decoded) {
      if (const auto* err = d.as<ir::Event::Error>()) {
        auto [cls, retry] = classify(err->status, another_follows);
        return AttemptError{util::scrub_secrets(upstream::scrub_keys(err->message, secrets)),
                            std::nullopt, err->status, retry, cls};
      }
    }
    // An event that decodes to nothing is still buffered but does not set this flag.
    if (!decoded.empty()) probe.understood = true;
    // The size must be taken before the next line moves the event away.
    probe.held_bytes += ev.raw ? ev.raw->size() : ev.data.size();
    probe.buffered.push_back(BufferedEvent{std::move(ev), std::move(decoded)});
  }
  return std::nullopt;
}

namespace {

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += ';';
    out += n;
  }
  return out;
}

Response stream_reply(const ChatCtx& ctx, const route::Attempt& attempt, StreamOutcome outcome,
                      bool same, bool usage_added, RequestRecord record,
                      std::shared_ptr<const ir::Request> translated,
                      const GatewaySettings& settings) {
  record.ttfb_ms = ms_since(ctx.started);
  StreamState::Options opts;
  opts.client = ctx.client;
  // In the same dialect no encoder is set, as the events need no translation. Otherwise the client
  // sees the model name it asked for, not the upstream one.
  if (!same)
    opts.encoder =
        dialect::encoder(ctx.client, ctx.model, translated && translated->include_usage,
                         translated ? dialect::client_tools(*translated) : dialect::ClientTools{});
  opts.think = attempt.provider->think;
  opts.masker = ctx.masking.masker;
  opts.drop_usage_chunks = usage_added;
  opts.secrets = route::usable_keys(*attempt.provider);

  auto& shared = ctx.shared;
  const auto& ex = ctx.executor ? ctx.executor : shared->executor();
  auto channel = make_channel(ex);
  // The initialisers follow the order of RelayJob's members, so a member added or moved there must
  // be matched here. The channel is copied, as the relay and the response body each hold a share
  // of it.
  RelayJob job{std::move(outcome.body),
               std::move(outcome.probe),
               StreamState(std::move(opts)),
               channel,
               std::move(record),
               std::move(translated),
               ctx.body,
               ctx.client,
               settings.stream_idle_timeout,
               ctx.started,
               attempt.provider->id,
               attempt.key_index,
               attempt.rate,
               shared,
               ctx.heavy};
  // The relay runs on its own and nobody awaits it, so an exception would go unnoticed unless it
  // is logged here. Rethrowing is the way to get at its message.
  asio::co_spawn(ex, relay(std::move(job)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("stream relay ended by an exception: {}", ex.what());
    }
  });

  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  // Tells an nginx proxy in front not to buffer, so events reach the client as they are sent.
  res.headers.set("x-accel-buffering", "no");
  res.stream = body_stream(std::move(channel));
  return res;
}

}  // namespace

// A RawOutcome must come with `same`: the code that rebuilds a reply for another dialect reads the
// parsed one, which only a JsonOutcome has.
Response respond(const ChatCtx& ctx, const route::Attempt& attempt, Outcome&& outcome, bool same,
                 bool usage_added, RequestRecord&& record,
                 std::shared_ptr<const ir::Request> translated, const GatewaySettings& settings) {
  note_target(record, attempt);
  record.status = 200;
  if (!same && translated) record.note = join_notes(translated->ignored);

  if (auto* s = std::get_if<StreamOutcome>(&outcome))
    return stream_reply(ctx, attempt, std::move(*s), same, usage_added, std::move(record),
                        std::move(translated), settings);

  auto* json_out = std::get_if<JsonOutcome>(&outcome);
  // A reference into the outcome. The estimates need its text, so they come before the branch that
  // moves it out.
  std::string& bytes = json_out ? json_out->bytes : std::get<RawOutcome>(outcome).bytes;
  if (!json_out) {
    record.output = estimate_text_chars(bytes);
    record.input = estimate_input(ctx.client, *ctx.body, translated.get());
    record.estimated = true;
  } else {
    const auto& u = json_out->reply.usage;
    record.input = u.input;
    record.output = u.output;
    record.cached = u.cached;
    record.reasoning = u.reasoning;
    record.cache_write = u.cache_write;
    // Both counts at 0 are taken as no usage reported. With 12 and 0 the provider's figures stand.
    if (u.input == 0 && u.output == 0) {
      record.output = ir::estimate_response_tokens(json_out->reply.parts);
      record.input = estimate_input(ctx.client, *ctx.body, translated.get());
      record.estimated = true;
    }
  }
  record.charged = charge(record.input, record.output, attempt.rate);
  record.latency_ms = ms_since(ctx.started);
  // A whole reply goes out in one go, so its first byte is as late as its last.
  record.ttfb_ms = record.latency_ms;
  ctx.shared->sink().record(std::move(record));

  const auto& lease = ctx.masking.masker;
  if (same) {
    Response res;
    res.status = 200;
    res.headers.set("content-type", "application/json");
    // The provider's own bytes reach the client: an upstream echoing its key must not show it.
    res.body = upstream::scrub_keys_of(std::move(bytes), *attempt.provider);
    // A reply that cannot hold a placeholder is not read into values to look for one.
    if (lease && mask::restore::may_hold_placeholder(res.body)) {
      // The body is written anew only if it parses and restore_json returns true; otherwise the
      // provider's bytes stay as they are.
      if (auto doc = ir::parse_json(res.body); doc && mask::restore::restore_json(*doc, *lease))
        res.body = common::json::write(*doc);
    }
    return res;
  }
  auto& reply = json_out->reply;
  // Done ahead of both ways of writing below, so each gets the parts already split.
  reply.parts = rewrite::split_think_parts(std::move(reply.parts), attempt.provider->think);
  // With nothing to restore in it, a chat answer is written as text at once, without its values.
  if (!lease && ctx.client == model::Kind::openai_chat) {
    Response res;
    res.status = 200;
    res.headers.set("content-type", "application/json");
    // For 4000 upstream bytes this reserves 4000 + 1000 + 256 = 5256.
    res.body.reserve(bytes.size() + bytes.size() / 4 + 256);
    dialect::openai_chat::write_response(reply, ctx.model, res.body);
    return res;
  }
  // The answer's values live only until it is written: an arena on this stack holds them.
  alignas(std::max_align_t) unsigned char scratch[4096];
  // Uses the stack buffer first and the heap once that is full. It is declared before the
  // document, so it outlives the values it holds.
  boost::json::monotonic_resource arena(scratch, sizeof scratch);
  auto doc = dialect::build_response(
      ctx.client, reply, ctx.model,
      translated ? dialect::client_tools(*translated) : dialect::ClientTools{}, &arena);
  // Placeholders are restored in the values, before writing, so the restored text is escaped as
  // JSON like the rest.
  if (lease) mask::restore::restore_json(doc, *lease);
  // The answer is about as long as the provider's own: room for that is made at once, instead of
  // growing from a usual request's size.
  return json_response(200, doc, bytes.size() + bytes.size() / 4 + 256);
}

}  // namespace gateway::chat
