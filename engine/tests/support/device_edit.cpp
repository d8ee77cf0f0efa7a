// A device that makes one edit and waits to be killed, for the tests of what an edit leaves on
// disk when the process dies right after it.
//
//   zz_test_device_edit <data directory> <configuration file> <clock ms>
//
// Starts an engine on the data directory without any cloud round, its wall and monotonic clocks
// starting at <clock ms>; commits the providers, routes, policies and synced settings of the
// configuration file as one edit; prints "edited" and waits for a signal.

#include "engine/engine.hpp"
#include "engine/testing.hpp"
#include "model/config.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct NoRounds : engine::CloudSteps {
  boost::asio::awaitable<void> round_step(engine::Engine) override { co_return; }
  boost::asio::awaitable<void> share_step(engine::Engine) override { co_return; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data directory> <configuration file> <clock ms>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto wanted = model::Config::from_json(text.str());
  if (!wanted) {
    std::fprintf(stderr, "%s\n", wanted.message().c_str());
    return 2;
  }
  const std::int64_t start = std::strtoll(argv[3], nullptr, 10);
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began)
        .count();
  };
  engine::Options o;
  o.clock = [start, elapsed] { return start + elapsed(); };
  o.monotonic = [start, elapsed] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(start + elapsed()));
  };
  o.cloud = std::make_shared<NoRounds>();
  o.pass_period = std::chrono::milliseconds(100);
  engine::Engine e = engine::Engine::start(argv[1], o);
  const model::Config& w = *wanted;
  auto refused =
      engine::Testing::inner(e)->commit([&](model::Config& c) -> std::optional<std::string> {
        c.providers = w.providers;
        c.routes = w.routes;
        c.policies = w.policies;
        c.settings.max_attempts = w.settings.max_attempts;
        c.settings.first_byte_timeout_secs = w.settings.first_byte_timeout_secs;
        c.settings.stream_idle_timeout_secs = w.settings.stream_idle_timeout_secs;
        c.settings.upstream_proxy = w.settings.upstream_proxy;
        c.settings.fallback_model = w.settings.fallback_model;
        return std::nullopt;
      });
  if (refused) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 1;
  }
  std::puts("edited");
  std::fflush(stdout);
  for (;;) ::pause();
}
