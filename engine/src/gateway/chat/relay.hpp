#pragma once

// The rest of a streamed reply after its start check, as a task of its own: upstream events are
// decoded and passed through the stream state as they arrive, the resulting bytes go to the client
// through the bounded channel, a silent upstream is cut off after the idle time-out, and at the
// end the request record is completed and handed to the sink (also when the client went away).

#include "gateway/chat/channel.hpp"
#include "gateway/chat/reply.hpp"
#include "gateway/chat/stream_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace gateway::chat {

// The most one stream holds back to put a provider's output in the order its client's dialect
// needs (events of a block that began before an earlier one ended, Gemini calls waiting for their
// whole arguments). Only a provider that leaves what it began open for megabytes needs more: past
// it the attempt fails.
inline constexpr std::size_t kMaxHeldBytes = 4u << 20;

struct RelayJob {
  net::Body body;
  StartProbe probe;
  StreamState state;
  std::shared_ptr<Channel> channel;
  RequestRecord record;
  std::shared_ptr<const ir::Request> translated;
  std::shared_ptr<const boost::json::value> client_body;
  model::Kind client = model::Kind::openai_chat;
  std::chrono::seconds idle{120};
  std::chrono::steady_clock::time_point started;
  std::string provider_id;
  std::size_t key_index = 0;
  double rate = 1.0;
  std::shared_ptr<Shared> shared;
  // The client's body is large: estimating its size, when the upstream reports none, is worked
  // off the I/O thread.
  bool heavy = false;
};

boost::asio::awaitable<void> relay(RelayJob job);

}  // namespace gateway::chat
