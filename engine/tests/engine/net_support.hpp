#pragma once

// Helpers of the tests of the engine's own network operations: a fake server whose reply a test
// can change between calls, and waiting for a pending reply.

#include "balance/balance.hpp"
#include "engine/network.hpp"
#include "engine_support.hpp"
#include "ir/ir.hpp"
#include "support/fake_upstream.hpp"
#include "support/run.hpp"

#include <functional>
#include <mutex>

namespace engine_test {

// A loopback server answering with whatever the test set last.
class Scripted {
 public:
  Scripted() { fake::clear_proxy_environment(); }

  void reply(fake::Reply r) {
    std::lock_guard lock(mu_);
    handler_ = [r = std::move(r)](const fake::Seen&) { return r; };
  }
  void handle(std::function<fake::Reply(const fake::Seen&)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::string base() const { return server_.url(""); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<fake::Seen> requests() const { return server_.requests(); }
  int most_in_flight() const { return server_.most_in_flight(); }

 private:
  fake::Reply answer(const fake::Seen& seen) {
    std::function<fake::Reply(const fake::Seen&)> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) return h(seen);
    fake::Reply none;
    none.status = 404;
    return none;
  }

  std::mutex mu_;
  std::function<fake::Reply(const fake::Seen&)> handler_;
  fake::Server server_{[this](const fake::Seen& s) { return answer(s); }};
};

inline fake::Reply json_reply(int status, std::string body) {
  fake::Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The outcome of a slow operation, waited for with a generous bound.
template <class T>
common::Result<T> outcome(engine::Pending<T> pending) {
  auto got = pending.wait_for(30s);
  if (!got) return common::err("timed out in the test");
  return engine::settle<T>(std::move(*got));
}

}  // namespace engine_test
