#pragma once

// The pipeline of one streamed reply between the upstream's decoded events and the bytes for the
// client: pass-through of the upstream's own events (dropping a usage chunk the client did not ask
// for) or encoding into the client's dialect, thinking text split out of the answer, masked values
// restored, token counts and the amount of output text kept for the request record.
//
// Counts of the input side (input, cached, cache_write) are known before the reply is generated
// and taken as reported. Counts of the output side are final only once the provider said its reply
// ended (its finish): before that a provider may report a running or provisional count (Anthropic's
// message_start says 1), which must not stand for a reply that ended without a final count.
//
// Once the client's stream has ended (its closing frames or an error frame were produced) nothing
// more is produced. Owned by one relay task; not shared.

#include "dialect/dialect.hpp"
#include "gateway/rewrite.hpp"
#include "ir/ir.hpp"
#include "mask/restore.hpp"
#include "model/enums.hpp"
#include "sse/sse.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gateway::chat {

using Chunks = std::vector<sse::Bytes>;

struct StreamError {
  std::uint16_t status = 0;
  std::string message;
};

class StreamState {
 public:
  struct Options {
    model::Kind client = model::Kind::openai_chat;
    std::unique_ptr<dialect::Encoder> encoder;  // none: pass-through
    model::Think think = model::Think::keep;    // used only with an encoder
    std::shared_ptr<const mask::Lease> masker;  // none: nothing to restore
    bool drop_usage_chunks = false;
    std::vector<std::string> secrets;  // the provider's API keys, cut out of error messages
  };

  explicit StreamState(Options options);
  ~StreamState();
  StreamState(StreamState&&) noexcept;
  StreamState& operator=(StreamState&&) noexcept;

  // One upstream event (none for events that come from the decoder's end) and what the decoder
  // made of it.
  void event(const sse::SseEvent* upstream, std::vector<ir::Event> decoded, Chunks& out);
  // Before error frames end the stream: releases what the restorer still holds back.
  void flush(Chunks& out);
  // At the upstream's normal end: the decoder's last events, the splitter's rest, counts completed
  // (output by settle_output, input from `input_estimate` when 0), a usage event when something was
  // estimated and the encoder's closing frames. True when a count was estimated.
  bool finish(dialect::Decoder& decoder, std::uint64_t input_estimate, Chunks& out);
  // Whether finish completed the counts (it does not for a stream an error event ended).
  bool counted() const { return counted_; }
  // The output count as the record takes it: without the provider's final count (no finish came) or
  // with a count of 0, at least the estimate from the characters passed on. True when the estimate
  // raised it. Settling twice changes nothing more.
  bool settle_output();

  // About how many bytes of events the encoder took and holds back (Gemini's calls wait for
  // their whole arguments), and why.
  std::size_t held_bytes() const;
  dialect::Holding holding() const;

  const ir::Usage& usage() const { return usage_; }
  std::uint64_t ascii_chars() const { return ascii_; }
  std::uint64_t other_chars() const { return other_; }
  const std::optional<StreamError>& error() const { return error_; }
  void set_error(StreamError e) { error_ = std::move(e); }
  // The client's stream was ended (closing frames or an error frame): nothing more goes out.
  bool ended() const { return ended_; }

  // Cuts credentials out of an upstream error message.
  std::string scrub(std::string_view message) const;

 private:
  bool handle(ir::Event ev, Chunks& out);
  void emit(sse::SseOut frame, Chunks& out);
  void forward(const sse::SseEvent& ev, std::optional<std::string> replaced_data, Chunks& out);

  model::Kind client_;
  std::unique_ptr<dialect::Encoder> encoder_;
  std::optional<rewrite::ThinkSplitter> splitter_;
  std::optional<mask::restore::StreamRestorer> restorer_;
  bool drop_usage_chunks_ = false;
  std::vector<std::string> secrets_;
  ir::Usage usage_;
  std::uint64_t ascii_ = 0;
  std::uint64_t other_ = 0;
  std::optional<StreamError> error_;
  bool done_ = false;   // a converted stream was ended by an error event
  bool ended_ = false;  // the client's stream has its closing or error frames
  bool finished_ = false;
  bool counted_ = false;
  bool reply_finished_ = false;  // the provider said its reply ended: its output count is final
};

}  // namespace gateway::chat
