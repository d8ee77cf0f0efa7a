#pragma once

// One balance request: a GET with the key as a bearer token, a reply of at most 1 MiB that must be
// JSON. Failures are the user's sentence; none of them holds the address (which may hold the key).

#include "common/result.hpp"
#include "net/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace balance {

inline constexpr std::size_t kReplyCap = 1024 * 1024;

// `request` carries the address, the time-out and any host pins; its headers are set here.
boost::asio::awaitable<common::Result<boost::json::value>> fetch_json(net::Client& client,
                                                                      net::Request request,
                                                                      std::string_view key);

}  // namespace balance
