#include "gateway/chat/relay.hpp"

#include "dialect/dialect.hpp"
#include "gateway/chat/admission.hpp"
#include "gateway/chat/task.hpp"
#include "gateway/shared.hpp"
#include "net/describe.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace gateway::chat {

namespace asio = boost::asio;

namespace {

bool held_over(const RelayJob& job) {
  return job.probe.decoder->held_bytes() + job.state.held_bytes() > kMaxHeldBytes;
}

// Says why the stream held so much: by whoever of the decoder and the encoder holds more.
StreamError held_over_error(const RelayJob& job) {
  const auto& decoder = *job.probe.decoder;
  const auto why =
      decoder.held_bytes() >= job.state.held_bytes() ? decoder.holding() : job.state.holding();
  const auto mb = kMaxHeldBytes >> 20;
  std::string text;
  switch (why) {
    case dialect::Holding::overlap:
      text = fmt::format("上游交错发送的内容积压超过 {} MB,已放弃", mb);
      break;
    case dialect::Holding::after_call:
      text = fmt::format("上游工具调用之后的内容要等回答结束才能转发,积压超过 {} MB,已放弃", mb);
      break;
    case dialect::Holding::one_call:
      text = fmt::format("上游单个工具调用的参数超过 {} MB,已放弃", mb);
      break;
    case dialect::Holding::calls:
      text = fmt::format("上游连续几个工具调用的参数合计超过 {} MB,已放弃", mb);
      break;
  }
  return StreamError{502, std::move(text)};
}

// False, and the rest of the events left, once the stream holds back more than it may.
bool decode_into(RelayJob& job, std::vector<sse::SseEvent> events, Chunks& out) {
  for (auto& ev : events) {
    job.probe.join.apply(ev);
    auto decoded = job.probe.decoder->feed(ev);
    job.state.event(&ev, std::move(decoded), out);
    if (held_over(job)) return false;
  }
  return true;
}

// The client's input in tokens, estimated from its body: the same-dialect body is read again.
asio::awaitable<std::uint64_t> input_of(const RelayJob& job) {
  auto estimate = [&] {
    return estimate_input(job.client, *job.client_body, job.translated.get());
  };
  if (!job.heavy) co_return estimate();
  co_return co_await on_workers(job.shared->executor(), estimate);
}

}  // namespace

asio::awaitable<void> relay(RelayJob job) {
  auto& state = job.state;
  Chunks out;
  for (auto& b : job.probe.buffered) state.event(&b.event, std::move(b.decoded), out);
  job.probe.buffered.clear();
  bool aborted = !co_await send_all(out, *job.channel);

  std::optional<StreamError> relay_error;
  // The stream held back more than it may: what it holds is dropped with the attempt.
  bool over = held_over(job);
  if (over) relay_error = held_over_error(job);
  // Once the client's stream has its closing or error frames nothing more would reach it, so
  // reading on would only keep the client waiting.
  // One buffer for every upstream piece: it keeps its storage from read to read.
  std::string piece;
  while (!aborted && !over && !state.ended()) {
    auto got = co_await job.body.next_into(piece, scaled(job.idle));
    if (!got) {
      const auto& e = got.error();
      if (e.kind == net::ErrorKind::deadline)
        relay_error = StreamError{504, fmt::format("上游超过 {} 秒没有新数据", job.idle.count())};
      else
        relay_error = StreamError{502, net::describe(e)};
      break;
    }
    if (!got.value()) break;  // the upstream ended its body
    auto events = job.probe.parser.push(piece);
    if (!events) {
      relay_error = StreamError{
          static_cast<std::uint16_t>(events.error().status ? events.error().status : 502),
          events.error().message};
      break;
    }
    Chunks batch;
    if (!decode_into(job, std::move(events).value(), batch)) {
      over = true;
      relay_error = held_over_error(job);
    }
    if (!co_await send_all(batch, *job.channel)) aborted = true;
  }
  // The closing event usually comes with the end of the upstream body: its connection then goes
  // back to the pool (before the client sees its end, so its next request can have it).
  job.body.settle();

  bool estimated = false;
  std::optional<std::uint64_t> input_estimate;
  auto& record = job.record;
  if (aborted) {
    record.note = record.note.empty() ? std::string("客户端中断") : record.note + ";客户端中断";
  } else if (relay_error && !state.ended()) {
    Chunks tail;
    // What the decoder held back came before the failure: the client gets it first.
    if (!over) state.event(nullptr, job.probe.decoder->finish(), tail);
    state.flush(tail);
    for (const auto& f :
         dialect::stream_error(job.client, relay_error->status, relay_error->message))
      tail.push_back(f.to_bytes());
    co_await send_all(tail, *job.channel);
    job.shared->health().failure(job.provider_id, job.key_index, FailureClass::Transient,
                                 std::nullopt, relay_error->message);
    state.set_error(*relay_error);
  } else {
    // The upstream ended (or went quiet after the client's stream was already complete).
    Chunks tail;
    decode_into(job, job.probe.parser.finish(), tail);
    if (state.usage().input == 0) input_estimate = co_await input_of(job);
    estimated = state.finish(*job.probe.decoder, input_estimate.value_or(0), tail);
    co_await send_all(tail, *job.channel);
  }
  if (!aborted) co_await end_body(*job.channel);
  job.channel.reset();
  // Stops the upstream transfer when it is still running.
  job.body = net::Body{};

  // However the stream ended, a count the provider never gave finally is estimated: a reply cut
  // short (by the client, the connection or an error event) is counted from what was passed on.
  ir::Usage usage = state.usage();
  if (!state.counted()) {
    if (state.settle_output()) estimated = true;
    usage.output = state.usage().output;
    if (usage.input == 0) {
      if (!input_estimate) input_estimate = co_await input_of(job);
      usage.input = *input_estimate;
      estimated = true;
    }
  }
  record.input = usage.input;
  record.output = usage.output;
  record.cached = usage.cached;
  record.reasoning = usage.reasoning;
  record.cache_write = usage.cache_write;
  record.estimated = estimated;
  record.charged = charge(usage.input, usage.output, job.rate);
  if (const auto& err = state.error()) {
    record.status = err->status;
    record.error = util::truncate_chars(err->message, 300);
  }
  record.latency_ms = ms_since(job.started);
  job.shared->sink().record(std::move(record));
}

}  // namespace gateway::chat
