#pragma once

// The per-request context of a chat (or embeddings) request, built by the entry once the body is
// admitted and masked, and the process-wide tuning of the chat pipeline's waits.

#include "gateway/auth.hpp"
#include "gateway/http.hpp"
#include "gateway/images.hpp"
#include "gateway/send.hpp"
#include "model/enums.hpp"
#include "model/request_record.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mask {
class Lease;
}

namespace gateway {
class Shared;
}

namespace gateway::chat {

// What masking the request found and replaced.
struct Masked {
  std::vector<MaskNote> notes;
  std::vector<std::string> blocked;  // labels of blocking rules that found something, sorted
  // Present only when something was replaced: restores this request's placeholders in the reply.
  std::shared_ptr<const mask::Lease> masker;
};

struct ChatCtx {
  Headers headers;
  std::string model;  // as requested, trimmed
  Caller caller;
  Masked masking;
  std::shared_ptr<Shared> shared;
  // The client's body after masking; never changed afterwards.
  std::shared_ptr<const boost::json::value> body;
  // The client's bytes, while they still say exactly what `body` says (masking changed nothing),
  // so that an unchanged pass-through body goes upstream as the client wrote it.
  std::shared_ptr<const std::string> raw;
  std::chrono::steady_clock::time_point started;
  // Where the request's own tasks (a stream's relay) run: the connection's executor, so that a
  // stream's events never change threads on their way out. Empty: the gateway's executor.
  boost::asio::any_io_executor executor;
  bool stream = false;
  // The body is too large to translate on the connection's thread (see kHeavyBody).
  bool heavy = false;
  model::Kind client = model::Kind::openai_chat;
};

// Waits and limits of the pipeline. Time-outs are configured in whole seconds; tests shorten the
// length of one such second so that they run in milliseconds.
struct Tuning {
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  SendLimits send;
  ImageLimits images;
  // Called on the thread that takes over a large body's work, before it starts; tests see there
  // which thread does it and what may run meanwhile.
  std::function<void()> heavy_work;
};

Tuning tuning();
// The same without copying it: the hot path holds the current tuning for one request.
std::shared_ptr<const Tuning> current_tuning();
void set_tuning(Tuning tuning);

// A configured number of seconds in real time under the current tuning.
std::chrono::steady_clock::duration scaled(std::chrono::seconds configured);

// Whole milliseconds since `since` (0 when it lies in the future).
std::uint64_t ms_since(std::chrono::steady_clock::time_point since);

}  // namespace gateway::chat
