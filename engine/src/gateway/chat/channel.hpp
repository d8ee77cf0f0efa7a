#pragma once

// The bounded channel between a stream relay and the body of the client's response. The relay
// ends the body by sending an empty chunk; the body, when the server drops it (the client went
// away), closes the channel so that the relay's next send fails.

#include "gateway/chat/stream_state.hpp"
#include "gateway/http.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

namespace gateway::chat {

using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, sse::Bytes)>;

inline constexpr std::size_t kChannelChunks = 32;

std::shared_ptr<Channel> make_channel(const boost::asio::any_io_executor& ex);

// The response body reading the channel.
std::shared_ptr<BodyStream> body_stream(std::shared_ptr<Channel> channel);

// Sends the chunks in order, each waiting for room; false as soon as the receiving end is gone.
boost::asio::awaitable<bool> send_all(const Chunks& chunks, Channel& channel);

// Ends the body after the chunks sent so far.
boost::asio::awaitable<void> end_body(Channel& channel);

}  // namespace gateway::chat
