// The coding agents seen from the engine: providers found in their files, writing the gateway
// into them and putting them back, and the usage exports the usage page saves.

#include "agents/agents.hpp"
#include "engine/candidates.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "gateway/route/table.hpp"
#include "gateway/shared.hpp"
#include "usage/csv.hpp"
#include "util/text.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

namespace engine {

bool is_known(const agents::Candidate& candidate, const std::vector<model::Provider>& providers) {
  std::string_view base = candidate.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto holds_key = [&](const model::Provider& p) {
    return std::any_of(p.api_keys.begin(), p.api_keys.end(), [&](const std::string& k) {
      const std::string_view key = util::trim(k);
      return !key.empty() && key == candidate.api_key;
    });
  };
  return std::any_of(providers.begin(), providers.end(), [&](const model::Provider& p) {
    const bool same_base = base.empty() ? util::trim(p.base_url).empty() : p.base() == base;
    return same_base && holds_key(p);
  });
}

model::Provider provider_from(const agents::Candidate& candidate) {
  model::Provider p;
  p.name = candidate.name;
  p.kind = candidate.kind;
  p.base_url = candidate.base_url;
  p.api_keys = {candidate.api_key};
  for (const std::string& name : candidate.models)
    p.models.push_back(model::ModelCfg{name, 1.0, std::nullopt, 0, 0});
  return p;
}

std::pair<std::uint16_t, std::string> Engine::port_and_key() const {
  std::lock_guard lock(inner_->state_mu);
  const model::Settings& s = inner_->state.config.settings;
  return {s.port, s.local_key};
}

namespace {

thread_local std::uint64_t agent_reads = 0;

constexpr agents::Tool kTools[] = {agents::Tool::claude_code, agents::Tool::codex,
                                   agents::Tool::opencode, agents::Tool::gemini};
static_assert(std::size(kTools) == std::tuple_size_v<AgentStatuses>);

}  // namespace

std::uint64_t agent_reads_on_this_thread() { return agent_reads; }

bool Inner::read_agents(const std::lock_guard<std::mutex>&) {
  ++agent_reads;
  const auto [port, key] = handle().port_and_key();
  AgentStatuses now;
  for (agents::Tool tool : kTools)
    now[static_cast<std::size_t>(tool)] = agents::status(tool, data_dir, port, key);
  std::lock_guard lock(state_mu);
  if (state.agents == now) return false;
  state.agents = std::move(now);
  return true;
}

void Inner::refresh_agents() {
  bool changed = false;
  {
    std::lock_guard files(agents_mu);
    {
      // Once shut down the engine reads no more of the user's files: whoever shut it down may be
      // moving them, or the home they live in, away.
      std::lock_guard lock(state_mu);
      if (state.shut_down) return;
    }
    changed = read_agents(files);
  }
  if (changed) changes.send();
}

void Inner::refresh_agents_aside() {
  if (agents_reading.exchange(true)) return;
  spawn_detached(
      [weak = weak_from_this()]() -> boost::asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        struct Done {
          Inner& inner;
          ~Done() {
            ++inner.agent_refreshes;
            inner.agents_reading = false;
          }
        } done{*self};
        self->refresh_agents();
        co_return;
      },
      "读取接入工具的状态");
}

AgentStatuses Engine::agent_statuses() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.agents;
}

Pending<AgentStatuses> Engine::refresh_agent_statuses() const {
  return inner_->spawn_slow<AgentStatuses>(
      [](std::shared_ptr<Inner> self) -> boost::asio::awaitable<common::Result<AgentStatuses>> {
        self->refresh_agents();
        co_return self->handle().agent_statuses();
      });
}

Pending<std::vector<std::pair<agents::Candidate, bool>>> Engine::import_candidates() const {
  using Found = std::vector<std::pair<agents::Candidate, bool>>;
  return inner_->spawn_slow<Found>(
      [](std::shared_ptr<Inner> self) -> boost::asio::awaitable<common::Result<Found>> {
        // The agents' files are read without the state lock: a slow disk must not hold up the
        // gateway's accounting.
        auto found = agents::import_local(self->handle().port_and_key().first);
        Found out;
        out.reserve(found.size());
        std::lock_guard lock(self->state_mu);
        for (agents::Candidate& c : found) {
          const bool known = is_known(c, self->state.config.providers);
          out.emplace_back(std::move(c), known);
        }
        co_return out;
      });
}

common::Result<std::string> Engine::import_candidate(const agents::Candidate& candidate) const {
  return save_provider(provider_from(candidate));
}

namespace {

// Runs a write to an agent's files, then reads the statuses again before answering, so the
// answer's receiver renders what the write left. A success sends one change message.
Pending<std::string> agent_write(
    const std::shared_ptr<Inner>& inner,
    std::function<common::Result<std::string>(const std::shared_ptr<Inner>&)> write) {
  return inner->spawn_slow<std::string>([write = std::move(write)](std::shared_ptr<Inner> self)
                                            -> boost::asio::awaitable<common::Result<std::string>> {
    common::Result<std::string> done = common::err(std::string(kEngineStopped));
    bool changed = false;
    {
      std::lock_guard files(self->agents_mu);
      done = write(self);
      changed = self->read_agents(files);
    }
    if (done || changed) self->changes.send();
    co_return done;
  });
}

}  // namespace

Pending<std::string> Engine::agent_apply(agents::Tool tool) const {
  return agent_write(inner_, [tool](const std::shared_ptr<Inner>& self) {
    const auto [port, key] = self->handle().port_and_key();
    const std::vector<std::string> models = self->gateway->table()->model_names();
    return agents::apply(tool, self->data_dir, port, key, models);
  });
}

Pending<std::string> Engine::agent_restore(agents::Tool tool) const {
  return agent_write(inner_, [tool](const std::shared_ptr<Inner>& self) {
    return agents::restore(tool, self->data_dir);
  });
}

Pending<void> Engine::run_blocking(std::function<common::Status()> step) const {
  return inner_->spawn_slow<void>(
      [step = std::move(step)](std::shared_ptr<Inner>)
          -> boost::asio::awaitable<common::Result<void>> { co_return step(); });
}

std::string Engine::export_usage_csv() const {
  const auto pricing = inner_->prices();
  auto lock = inner_->lock_usage();
  std::map<std::string, std::string> names;
  for (const model::Provider& p : inner_->state.config.providers) names.emplace(p.id, p.name);
  return inner_->state.stores.ledger.csv(*pricing, names);
}

std::string Engine::export_requests_csv() const {
  std::vector<gateway::RequestRecord> records;
  {
    auto lock = inner_->lock_usage();
    records = inner_->state.stores.log.all();
  }
  return usage::requests_csv(records);
}

namespace {

boost::asio::awaitable<common::Result<SavedCsv>> saved_csv(std::string csv, CsvSaver save) {
  SavedCsv out;
  out.csv = std::move(csv);
  if (save) {
    auto written = save(out.csv);
    if (written)
      out.path = std::move(*written);
    else
      out.failure = written.message();
  }
  co_return out;
}

}  // namespace

Pending<SavedCsv> Engine::save_usage_csv(CsvSaver save) const {
  return inner_->spawn_slow<SavedCsv>([save = std::move(save)](std::shared_ptr<Inner> self) {
    return saved_csv(self->handle().export_usage_csv(), save);
  });
}

Pending<SavedCsv> Engine::save_requests_csv(CsvSaver save) const {
  return inner_->spawn_slow<SavedCsv>([save = std::move(save)](std::shared_ptr<Inner> self) {
    return saved_csv(self->handle().export_requests_csv(), save);
  });
}

}  // namespace engine
