#pragma once

#include "net/client.hpp"

#include <string>

namespace net {

// A short Chinese text for users about a failed exchange: time-outs first, then failures to
// connect, then body decoding, then what happened to the connection (closed before the answer,
// the answer cut off, …); anything else is the client library's own line with the request's URL
// hidden and secrets scrubbed.
std::string describe(const Error& error);

}  // namespace net
