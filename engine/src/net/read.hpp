#pragma once

#include "net/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace net {

struct Collected {
  std::string data;            // what arrived, possibly more than the cap (never cut here)
  bool complete = false;       // the body ended before the cap was reached
  std::optional<Error> error;  // the read that failed (the deadline included)
};

// Reads the body until it ends, `cap` bytes or more arrived, a read fails or `deadline` passes,
// whichever comes first. Reading stops right after the chunk that reached the cap.
boost::asio::awaitable<Collected> collect(
    Body& body, std::size_t cap,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace net
