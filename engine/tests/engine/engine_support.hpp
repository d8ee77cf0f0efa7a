#pragma once

// Helpers of the engine tests: a private data directory, injected clocks, free loopback
// ports, records to feed the sink, and a bounded wait for what the engine's tasks do.

#include "codec/codec.hpp"
#include "engine/cloud_steps.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/testing.hpp"
#include "gateway/shared.hpp"
#include "model/config_json.hpp"
#include "util/clock.hpp"
#include "util/money.hpp"
#include "util/store.hpp"

#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace engine_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Waits for a condition that the engine's own tasks make true, failing after a generous bound.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using fake::free_port;

// Noon of 15 June 2025 in the local time zone, in Unix milliseconds.
inline std::int64_t local_noon_ms() {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// A configuration whose gateway is off (no listener), or on at a free port.
inline model::Config config_with(bool gateway_on) {
  model::Config c = model::Config::make_default();
  c.settings.local_key = "qv-" + std::string(40, 'a');
  c.settings.gateway_on = gateway_on;
  c.settings.port = free_port();
  return c;
}

inline void write_config(const fs::path& dir, const model::Config& c) {
  fs::create_directories(dir);
  write_file(dir / "config.json", codec::to_pretty(c));
}

inline gateway::RequestRecord record_at(std::int64_t ts, std::string key_id = {},
                                        std::uint64_t input = 10, std::uint64_t output = 5) {
  gateway::RequestRecord r;
  r.ts = ts;
  r.id = "r" + std::to_string(ts);
  r.model = "m";
  r.provider_id = "p1";
  r.provider_name = "P";
  r.upstream_model = "m";
  r.status = 200;
  r.input = input;
  r.output = output;
  r.key_id = std::move(key_id);
  if (!r.key_id.empty()) r.key = "K";
  return r;
}

// Cloud steps that do nothing, for tests that drive the account state by hand and must not race
// the engine's own sync rounds.
struct NoCloudSteps : engine::CloudSteps {
  boost::asio::awaitable<void> round_step(engine::Engine) override { co_return; }
  boost::asio::awaitable<void> share_step(engine::Engine) override { co_return; }
};

// Sync rounds as the engine's loop runs them; the share passes are left to the test.
struct RoundsOnly final : engine::CloudSteps {
  std::shared_ptr<engine::CloudSteps> real = engine::sync_steps();
  boost::asio::awaitable<void> round_step(engine::Engine e) override {
    co_await real->round_step(std::move(e));
  }
  boost::asio::awaitable<void> share_step(engine::Engine) override { co_return; }
};

// An engine on a private data directory with an injected clock; shut down at the end.
struct EngineFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(local_noon_ms());
  // The monotonic clock, which only the test moves (advance moves both).
  std::shared_ptr<std::atomic<std::int64_t>> mono =
      std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::optional<engine::Engine> eng;

  engine::Options options(std::chrono::milliseconds period = std::chrono::hours(1)) {
    engine::Options o;
    o.clock = [c = clock] { return c->load(); };
    o.monotonic = [m = mono] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load()));
    };
    o.pass_period = period;
    return o;
  }

  // Once the first read of the agents' files (beside the first pass) is over: its change message
  // comes before anything a test counts.
  engine::Engine& start(engine::Options o) {
    eng.emplace(engine::Engine::start(dir.path(), std::move(o)));
    EXPECT_TRUE(wait_until([&] { return inner().agents_read(); }));
    return *eng;
  }
  engine::Engine& start() { return start(options()); }

  engine::Inner& inner() { return *engine::Testing::inner(*eng); }
  gateway::Sink& sink() { return inner().gateway->sink(); }
  void advance(std::chrono::milliseconds d) {
    *clock += d.count();
    *mono += d.count();
  }

  bool has_event(std::string_view text, common::EventLevel level, std::string_view category) {
    for (const auto& e : eng->events())
      if (e.text == text && e.level == level && e.category == category) return true;
    return false;
  }

  void TearDown() override {
    if (eng) eng->shutdown();
    eng.reset();
  }
};

}  // namespace engine_test
