/*
 * Gathers a body's chunks into one string, handing back whatever arrived before an error along
 * with that error.
 */
#include "net/read.hpp"

namespace net {

boost::asio::awaitable<Collected> collect(
    Body& body, std::size_t cap, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Collected out;
  // A body that ends exactly at the cap is not reported complete, because its end is never read; a
  // zero cap reads nothing.
  while (out.data.size() < cap) {
    std::optional<Expected<std::optional<std::string>, Error>> got;
    if (deadline) {
      // Recomputed for each chunk, so the deadline bounds the whole body.
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        out.error = Error{ErrorKind::deadline, 0, "no data before the deadline", {}};
        co_return out;
      }
      got.emplace(co_await body.next_for(left));
    } else {
      got.emplace(co_await body.next());
    }
    if (!*got) {
      out.error = std::move(*got).error();
      co_return out;
    }
    auto& chunk = got->value();
    if (!chunk) {
      out.complete = true;
      co_return out;
    }
    // The first piece is taken as it is; most bodies come in one.
    if (out.data.empty())
      out.data = std::move(*chunk);
    else
      out.data += *chunk;
  }
  co_return out;
}

}  // namespace net
