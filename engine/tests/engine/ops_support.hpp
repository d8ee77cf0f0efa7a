#pragma once

// Records for the configuration-edit tests, and a fixture that checks a call left the engine's
// configuration, dirty flag, commit time and change feed exactly as they were.

#include "engine_support.hpp"

#include <string>
#include <vector>

namespace engine_test {

inline model::Provider provider_named(std::string id, std::string name = {}) {
  model::Provider p;
  p.id = std::move(id);
  p.name = name.empty() ? "P-" + p.id : std::move(name);
  p.base_url = "http://127.0.0.1:1";
  p.api_keys = {"sk-" + p.id};
  return p;
}

inline model::Route route_to(std::string id, std::string name, std::string provider_id) {
  model::Route r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.targets.push_back(model::RouteTarget{std::move(provider_id), "", 1});
  return r;
}

inline model::ClientKey client_key(std::string id, std::string name) {
  model::ClientKey k;
  k.id = std::move(id);
  k.name = std::move(name);
  k.key = "qv-" + std::string(40, 'k') + k.id;
  k.created_at = 1000;
  return k;
}

template <class T>
std::string refusal(const common::Result<T>& r) {
  return r.ok() ? "(accepted)" : r.message();
}
inline std::string refusal(const std::optional<std::string>& r) { return r ? *r : "(accepted)"; }

template <class Record>
std::vector<std::string> ids(const std::vector<Record>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

struct OpsFixture : EngineFixture {
  std::shared_ptr<engine::ChangeReceiver> rx;

  // Starts on `c` with the gateway task's first run over, so later messages are the operations'.
  engine::Engine& start_on(const model::Config& c) {
    write_config(dir.path(), c);
    auto& e = start();
    EXPECT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
    rx = e.changes();
    return e;
  }

  // Whether a commit marked the configuration for saving since the start or forget_dirty. The
  // flag itself is no witness: a wake-up's save pass may already have cleared it.
  bool dirty() {
    std::lock_guard lock(inner().state_mu);
    return inner().state.config_commits != commits_seen;
  }
  std::optional<std::int64_t> changed_at() {
    std::lock_guard lock(inner().state_mu);
    return inner().state.sync.round().changed_at;
  }
  // Marks the configuration saved, as a save pass would, so the next commit shows.
  void forget_dirty() {
    std::lock_guard lock(inner().state_mu);
    commits_seen = inner().state.config_commits;
  }
  std::uint64_t commits_seen = 0;
};

}  // namespace engine_test
