#pragma once

#include "net/client.hpp"

#include <string>

namespace net {

// A short Chinese text for users about a failed exchange: time-outs first, then failures to
// connect, then body decoding; anything else is the client library's own line with the request's
// URL hidden and secrets scrubbed.
std::string describe(const Error& error);

}  // namespace net
