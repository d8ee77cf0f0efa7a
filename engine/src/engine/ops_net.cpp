// The facade's network operations: each hands its task to the runtime and returns at once.

#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "util/text.hpp"

namespace engine {

// The caller fills in the rest: run_self_test sets the method, body and headers on what this
// returns. The resolve option comes from the engine's options, so each request built here follows
// the same setting.
net::Request own_request(const Inner& inner, std::string url, std::chrono::milliseconds total) {
  net::Request r;
  r.url = std::move(url);
  r.total_timeout = total;
  r.resolve = inner.options.resolve;
  return r;
}

// The provider moves into the closure because the task can start after this call has returned and
// its parameter is gone.
Pending<std::vector<std::string>> Engine::fetch_models(model::Provider provider) const {
  return inner_->spawn_slow<std::vector<std::string>>(
      [p = std::move(provider)](std::shared_ptr<Inner> self) {
        return config::list_models(self->handle(), p);
      });
}

Pending<config::TestResult> Engine::test_provider(model::Provider provider) const {
  return inner_->spawn_slow<config::TestResult>(
      [p = std::move(provider)](std::shared_ptr<Inner> self) {
        return config::run_test(self->handle(), p);
      });
}

Pending<config::TestResult> Engine::self_test() const {
  return inner_->spawn_slow<config::TestResult>(
      [](std::shared_ptr<Inner> self) { return run_self_test(self->handle()); });
}

Pending<std::size_t> Engine::refresh_catalog() const {
  return inner_->spawn_slow<std::size_t>(
      [](std::shared_ptr<Inner> self) { return extras::download_catalog(self->handle()); });
}

// Answers on the caller's thread, with no Pending to wait on.
std::string Engine::device_name() const { return inner_->namer.name(); }

}  // namespace engine
