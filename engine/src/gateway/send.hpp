#pragma once

// The HTTP exchange of one upstream attempt: picks the client for the proxy, posts the request,
// waits for the response head under a deadline, and returns the unread response for a 2xx status
// or an AttemptError that says how bad the failure is and whether the next attempt may follow.
// It writes no health, sticky or accounting state; the chat run does.

#include "gateway/http.hpp"
#include "gateway/route/expand.hpp"
#include "gateway/route/health.hpp"
#include "gateway/shared.hpp"
#include "net/client.hpp"
#include "net/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace gateway::chat {

struct AttemptError {
  std::string message;
  std::optional<std::chrono::milliseconds> retry_after;  // only from a non-2xx reply
  std::uint16_t status = 0;
  bool retry = false;  // the attempt loop may go on to the next attempt
  FailureClass cls = FailureClass::Other;
};

// The waits and sizes of the exchange; tests scale them down.
struct SendLimits {
  std::chrono::milliseconds non_stream_floor{300'000};  // head wait of a non-streamed request
  std::optional<std::chrono::milliseconds> first_byte;  // replaces the settings' time-out
  std::size_t error_body_bytes = 65'536;
  std::chrono::milliseconds error_body_time{15'000};
};

// Largest successful non-streamed reply the gateway reads into memory.
inline constexpr std::size_t kMaxReplyBytes = 32u * 1024u * 1024u;

using Sent = net::Expected<net::Response, AttemptError>;

// Class and retry of a non-2xx status (also used for an error event at the start of a stream).
std::pair<FailureClass, bool> classify(std::uint16_t status, bool another_follows);

// How long the response head may take: the first-byte time-out for a stream, else at least the
// non-stream floor.
std::chrono::milliseconds head_deadline(bool stream, std::chrono::milliseconds first_byte,
                                        const SendLimits& limits = {});

boost::asio::awaitable<Sent> send(const Headers& headers, Shared& shared,
                                  const GatewaySettings& settings, const route::Attempt& attempt,
                                  std::string url, std::string body, bool stream,
                                  bool another_follows, SendLimits limits = {});

// As above with the body serialised as compact JSON.
boost::asio::awaitable<Sent> send(const Headers& headers, Shared& shared,
                                  const GatewaySettings& settings, const route::Attempt& attempt,
                                  std::string url, const boost::json::value& body, bool stream,
                                  bool another_follows, SendLimits limits = {});

// Reads a successful non-streamed reply whole. A reply above `cap` bytes, or one whose reading
// fails, is a transient failure of the attempt (status 502, or 504 for a time-out).
boost::asio::awaitable<net::Expected<std::string, AttemptError>> read_reply(
    net::Body& body, std::size_t cap = kMaxReplyBytes);

}  // namespace gateway::chat
