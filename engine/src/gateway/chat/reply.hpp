#pragma once

// After an upstream attempt answered with success: the check of a stream's first events (an
// error event there fails the attempt like an HTTP error would), and the reply to the client,
// streamed through a relay task, passed through as the provider's own bytes, or converted into the
// client's dialect. The non-streamed replies complete and record the request here.

#include "gateway/chat/context.hpp"
#include "gateway/route/expand.hpp"
#include "gateway/send.hpp"
#include "gateway/shared.hpp"
#include "ir/ir.hpp"
#include "net/client.hpp"
#include "sse/sse.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dialect {
class Decoder;
}

namespace gateway::chat {

struct BufferedEvent {
  sse::SseEvent event;
  std::vector<ir::Event> decoded;
};

// The stream start check's state: the upstream dialect's decoder and the events read so far.
// `understood` tells whether any of them decoded into something; until one does, the stream has
// not really started (well-framed events carrying no JSON would otherwise reach the client as an
// empty success). `held_bytes` counts what is buffered meanwhile, so it can be bounded.
struct StartProbe {
  std::unique_ptr<dialect::Decoder> decoder;
  sse::SseParser parser;
  // Applied to every event before it is decoded.
  sse::SurrogateJoin join;
  std::vector<BufferedEvent> buffered;
  bool understood = false;
  std::size_t held_bytes = 0;
};

// Decodes the events into the probe's buffer; an error event among them fails the attempt (its
// status classed like an HTTP status; 404 retried only when another attempt follows) and drops the
// rest. `secrets` are cut out of the error's message.
std::optional<AttemptError> feed(StartProbe& probe, std::vector<sse::SseEvent> events,
                                 bool another_follows, const std::vector<std::string>& secrets);

// What a successful attempt hands to the reply.
struct JsonOutcome {
  ir::Response reply;
  std::string bytes;
};
struct RawOutcome {
  std::string bytes;  // a same-dialect reply that did not parse
};
struct StreamOutcome {
  net::Body body;
  StartProbe probe;
};
using Outcome = std::variant<JsonOutcome, RawOutcome, StreamOutcome>;

// Answers the client. `translated` is the request as parsed for another dialect, when it was.
// The outcome and the record are taken from the caller's hands (a record is a dozen strings).
Response respond(const ChatCtx& ctx, const route::Attempt& attempt, Outcome&& outcome, bool same,
                 bool usage_added, RequestRecord&& record,
                 std::shared_ptr<const ir::Request> translated, const GatewaySettings& settings);

}  // namespace gateway::chat
