/*
 * Turns decoded upstream events into the client's byte chunks while tallying usage and text. With
 * an encoder, the decoded events are written anew in the client's dialect; without one, upstream
 * frames are forwarded and the decoded events only feed the counts and the recorded error. Each
 * upstream event goes through `event`, then `finish` drains what the decoder, splitter and
 * restorer still hold, in that order, and settles the usage. `ended_` stops further events, while
 * `done_` marks a converted stream already closed by an error.
 */
#include "gateway/chat/stream_state.hpp"

#include "dialect/openai_chat.hpp"
#include "gateway/chat/admission.hpp"
#include "gateway/upstream.hpp"
#include "util/scrub.hpp"
#include "util/text.hpp"

namespace gateway::chat {

namespace {

// The upstream's own end of a stream of the client's dialect: after it, a pass-through stream
// has said everything the client will read.
bool closes_stream(model::Kind kind, const sse::SseEvent& ev) {
  // An event without a name gives an empty view, which matches none of the names below.
  auto name = ev.event ? std::string_view(*ev.event) : std::string_view();
  switch (kind) {
    case model::Kind::openai_chat:
      return util::trim(ev.data) == "[DONE]";
    case model::Kind::openai_responses:
      return name == "response.completed" || name == "response.failed" ||
             name == "response.incomplete" || name == "error";
    case model::Kind::anthropic:
      return name == "message_stop" || name == "error";
    case model::Kind::gemini:
      break;
  }
  return false;
}

// Counts code points, not bytes, because the estimate weighs the two groups separately: "hé" adds
// one to each.
void count_text(std::string_view s, std::uint64_t& ascii, std::uint64_t& other) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = common::utf8::decode(s, i, len);
    if (c < 0x80)
      ++ascii;
    else
      ++other;
    // A decoded length of zero still advances one byte, otherwise the loop would never end.
    i += len == 0 ? 1 : len;
  }
}

}  // namespace

StreamState::StreamState(Options o)
    : client_(o.client),
      encoder_(std::move(o.encoder)),
      drop_usage_chunks_(o.drop_usage_chunks),
      secrets_(std::move(o.secrets)) {
  // Only a converted stream is split: forwarded frames leave before their decoded text is looked
  // at.
  if (encoder_ && o.think != model::Think::keep) splitter_.emplace(o.think);
  if (o.masker) restorer_.emplace(std::move(o.masker));
}

StreamState::~StreamState() = default;
StreamState::StreamState(StreamState&&) noexcept = default;
StreamState& StreamState::operator=(StreamState&&) noexcept = default;

std::string StreamState::scrub(std::string_view message) const {
  return util::scrub_secrets(upstream::scrub_keys(std::string(message), secrets_));
}

void StreamState::emit(sse::SseOut frame, Chunks& out) {
  if (!restorer_) {
    out.push_back(frame.to_bytes());
    return;
  }
  // One frame in may give no frame or several out, since the restorer can hold text back until
  // `flush`.
  for (auto& f : restorer_->push(std::move(frame))) out.push_back(f.to_bytes());
}

void StreamState::forward(const sse::SseEvent& ev, std::optional<std::string> replaced_data,
                          Chunks& out) {
  // The upstream's own bytes serve only when nothing has to change; otherwise the frame is rebuilt
  // from its name and data.
  if (!restorer_ && !replaced_data && ev.raw) {
    out.push_back(ev.raw);
    return;
  }
  emit(sse::SseOut{ev.event, replaced_data ? std::move(*replaced_data) : ev.data}, out);
}

// `upstream` is null when the events come from the decoder's own finish, so there is no frame to
// forward.
void StreamState::event(const sse::SseEvent* upstream, std::vector<ir::Event> decoded,
                        Chunks& out) {
  if (done_ || ended_) return;
  bool closing = false;
  if (upstream && !encoder_) {
    bool has_error = false;
    for (const auto& e : decoded) has_error = has_error || e.is<ir::Event::Error>();
    closing = has_error || closes_stream(client_, *upstream);
    if (drop_usage_chunks_ && dialect::openai_chat::is_usage_only_chunk(upstream->data)) {
      // The gateway asked for this chunk itself; its counts are taken below.
    } else if (has_error) {
      // An error text that scrubbing leaves unchanged is passed without a replacement, so it can
      // still go out as raw bytes.
      std::string cleaned = scrub(upstream->data);
      if (cleaned != upstream->data)
        forward(*upstream, std::move(cleaned), out);
      else
        forward(*upstream, std::nullopt, out);
    } else {
      forward(*upstream, std::nullopt, out);
    }
  }
  for (auto& ev : decoded) {
    if (!splitter_) {
      if (!handle(std::move(ev), out)) return;
      continue;
    }
    std::vector<ir::Event> pieces;
    if (auto* t = ev.as<ir::Event::Text>()) {
      pieces = splitter_->push(t->text);
    } else {
      // Usage and start events carry no text and may come after every chunk: they must not cut a
      // tag that is split between two chunks.
      if (!ev.is<ir::Event::Usage>() && !ev.is<ir::Event::Start>()) pieces = splitter_->finish();
      // Text released by the splitter goes ahead of the event that ended it, which keeps the reply
      // in order.
      pieces.push_back(std::move(ev));
    }
    for (auto& p : pieces)
      if (!handle(std::move(p), out)) return;
  }
  // Set after the loop, once the closing frame's own events are counted; whatever follows is
  // neither forwarded nor counted.
  if (closing) ended_ = true;
}

// Returns false only when an error has closed a converted stream; callers must then drop their
// remaining events.
bool StreamState::handle(ir::Event ev, Chunks& out) {
  if (auto* s = ev.as<ir::Event::Start>()) {
    if (s->input_tokens && *s->input_tokens > usage_.input) usage_.input = *s->input_tokens;
  } else if (auto* t = ev.as<ir::Event::Text>()) {
    count_text(t->text, ascii_, other_);
  } else if (auto* th = ev.as<ir::Event::Thinking>()) {
    count_text(th->text, ascii_, other_);
  } else if (auto* tc = ev.as<ir::Event::ToolCall>()) {
    count_text(tc->name, ascii_, other_);
  } else if (auto* ta = ev.as<ir::Event::ToolArgs>()) {
    count_text(ta->delta, ascii_, other_);
  } else if (auto* u = ev.as<ir::Event::Usage>()) {
    // Usage may be reported several times, so each field keeps its highest value: outputs of 5, 12
    // and 0 leave 12, where a sum would give 17.
    usage_.input = std::max(usage_.input, u->usage.input);
    usage_.output = std::max(usage_.output, u->usage.output);
    usage_.cached = std::max(usage_.cached, u->usage.cached);
    usage_.reasoning = std::max(usage_.reasoning, u->usage.reasoning);
    usage_.cache_write = std::max(usage_.cache_write, u->usage.cache_write);
  } else if (ev.is<ir::Event::Finish>()) {
    reply_finished_ = true;
  } else if (auto* e = ev.as<ir::Event::Error>()) {
    std::string message = scrub(e->message);
    error_ = StreamError{e->status, message};
    if (!encoder_) return true;  // the upstream's own error frame went out in pass-through
    for (auto& f : dialect::stream_error(client_, e->status, message)) emit(std::move(f), out);
    done_ = true;
    ended_ = true;
    return false;
  }
  if (encoder_)
    for (auto& f : encoder_->encode(ev)) emit(std::move(f), out);
  return true;
}

std::size_t StreamState::held_bytes() const { return encoder_ ? encoder_->held_bytes() : 0; }

dialect::Holding StreamState::holding() const {
  return encoder_ ? encoder_->holding() : dialect::Holding::overlap;
}

// Trusts a non-zero output count only if the reply finished; otherwise the estimate from the
// counted text can raise it, never lower it. A stream cut off at a reported 3 with an estimate of
// 40 becomes 40 and returns true; with an estimate of 2 it stays 3.
bool StreamState::settle_output() {
  if (reply_finished_ && usage_.output != 0) return false;
  const auto by_chars = estimate_chars(ascii_, other_);
  if (by_chars <= usage_.output) return false;
  usage_.output = by_chars;
  return true;
}

void StreamState::flush(Chunks& out) {
  if (!restorer_ || !restorer_->holding()) return;
  // Written straight to `out`, because `emit` would push these frames back into the restorer.
  for (auto& f : restorer_->flush()) out.push_back(f.to_bytes());
}

// Takes effect once; the result tells whether any count is an estimate, and is false for a
// repeated call or a stream closed by an error.
bool StreamState::finish(dialect::Decoder& decoder, std::uint64_t input_estimate, Chunks& out) {
  if (finished_ || done_) return false;
  finished_ = true;
  event(nullptr, decoder.finish(), out);
  if (splitter_) {
    // Runs after the decoder's last events, as those may have added text to the splitter.
    for (auto& p : splitter_->finish())
      if (!handle(std::move(p), out)) break;
  }
  if (done_) return false;
  counted_ = true;
  bool estimated = settle_output();
  // Zero input is taken as not reported.
  if (usage_.input == 0) {
    usage_.input = input_estimate;
    estimated = true;
  }
  if (encoder_ && !ended_) {
    // The estimate must reach the encoder before its `finish`, after which nothing more is
    // encoded.
    if (estimated)
      for (auto& f : encoder_->encode(ir::Event::Usage{usage_})) emit(std::move(f), out);
    for (auto& f : encoder_->finish()) emit(std::move(f), out);
  }
  // Comes last because the encoder's closing frames pass through the restorer too.
  flush(out);
  ended_ = true;
  return estimated;
}

}  // namespace gateway::chat
