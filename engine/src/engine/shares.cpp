#include "engine/inner.hpp"

namespace engine {

// The share list arrives with the share operations; until then the share step's passes end at
// once.
boost::asio::awaitable<void> Inner::refresh_shares() { co_return; }
boost::asio::awaitable<void> Inner::republish_shares() { co_return; }

}  // namespace engine
