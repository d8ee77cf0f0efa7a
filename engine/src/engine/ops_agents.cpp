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

std::size_t row_of(agents::Tool tool) { return static_cast<std::size_t>(tool); }

// Runs `use` on the engine under the link's lock (not under state_mu) while the engine stands and
// is not shut down: once shut down it reads none of the user's files (whoever shut it down may be
// moving them, or the home they live in, away). None otherwise. `use` must not take a handle of
// the engine: its last one may be gone already, the engine waiting for the lock to go.
template <class Use>
auto while_running(AgentLink& link, Use use) -> std::optional<decltype(use(*link.inner))> {
  std::lock_guard lock(link.mu);
  if (link.inner == nullptr) return std::nullopt;
  {
    std::lock_guard state(link.inner->state_mu);
    if (link.inner->state.shut_down) return std::nullopt;
  }
  return use(*link.inner);
}

// Whether the engine stands and is not shut down, for a job that then goes on without it.
bool running(AgentLink& link) {
  return while_running(link, [](Inner&) { return true; }).has_value();
}

// Reads one agent's status, with the port and key of the moment, and stores it, with a change
// message when it differs; true then. On the agent's lane, so that a read never lands after a
// later write's read. Nothing once the engine is shut down or gone.
bool read_row(AgentLink& link, agents::Tool tool) {
  const auto port_and_key = while_running(link, [](Inner& in) {
    std::lock_guard lock(in.state_mu);
    const model::Settings& s = in.state.config.settings;
    return std::make_pair(s.port, s.local_key);
  });
  if (!port_and_key) return false;
  ++agent_reads;
  agents::Status now = link.read(tool, link.data_dir, port_and_key->first, port_and_key->second);
  bool changed = false;
  {
    std::lock_guard lock(link.mu);
    if (Inner* in = link.inner) {
      {
        std::lock_guard state(in->state_mu);
        std::optional<agents::Status>& row = in->state.agents[row_of(tool)];
        changed = row != now;
        if (changed) row = std::move(now);
      }
      if (changed) in->changes.send();
    }
  }
  ++link.stored[row_of(tool)];
  return changed;
}

}  // namespace

std::uint64_t agent_reads_on_this_thread() { return agent_reads; }

void Inner::refresh_agents_aside() {
  for (agents::Tool tool : kTools) {
    const std::size_t row = row_of(tool);
    if (agent_link->reading[row].exchange(true)) continue;
    // Cleared however the job ends, run or dropped unrun: when the last copy of it goes.
    std::shared_ptr<void> clear(nullptr,
                                [link = agent_link, row](void*) { link->reading[row] = false; });
    agent_lanes[row].post(
        [link = agent_link, tool, clear = std::move(clear)] { read_row(*link, tool); });
  }
}

bool Inner::agents_read() const {
  for (const auto& stored : agent_link->stored)
    if (stored.load() == 0) return false;
  return true;
}

AgentStatuses Engine::agent_statuses() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.agents;
}

Pending<AgentStatuses> Engine::refresh_agent_statuses() const {
  auto [reply, pending] = make_pending<AgentStatuses>();
  // Answered by the last of the four reads to end, with the engine's copy.
  struct Gather {
    Reply<AgentStatuses> reply;
    std::atomic<std::size_t> left{std::size(kTools)};
  };
  auto gather = std::make_shared<Gather>();
  gather->reply = std::move(reply);
  for (agents::Tool tool : kTools) {
    inner_->agent_lanes[row_of(tool)].post([link = inner_->agent_link, tool, gather] {
      read_row(*link, tool);
      if (--gather->left != 0) return;
      std::optional<AgentStatuses> copy;
      {
        std::lock_guard lock(link->mu);
        if (Inner* in = link->inner) {
          std::lock_guard state(in->state_mu);
          copy = in->state.agents;
        }
      }
      if (copy) gather->reply.send(std::move(*copy));
    });
  }
  return std::move(pending);
}

Pending<std::vector<std::pair<agents::Candidate, bool>>> Engine::import_candidates() const {
  using Found = std::vector<std::pair<agents::Candidate, bool>>;
  auto [reply, pending] = make_pending<Found>();
  const std::uint16_t port = port_and_key().first;
  inner_->import_lane.post(
      [link = inner_->agent_link, port, reply = std::make_shared<Reply<Found>>(std::move(reply))] {
        if (!running(*link)) return;
        std::vector<agents::Candidate> found = agents::import_local(port);
        Found out;
        out.reserve(found.size());
        const bool answered = while_running(*link, [&](Inner& in) {
                                std::lock_guard lock(in.state_mu);
                                for (agents::Candidate& c : found) {
                                  const bool known = is_known(c, in.state.config.providers);
                                  out.emplace_back(std::move(c), known);
                                }
                                return true;
                              }).has_value();
        if (answered) reply->send(std::move(out));
      });
  return std::move(pending);
}

common::Result<std::string> Engine::import_candidate(const agents::Candidate& candidate) const {
  return save_provider(provider_from(candidate));
}

namespace {

// Runs a write to an agent's files on its lane, then reads its status again before answering, so
// the answer's receiver renders what the write left. A success sends a change message.
Pending<std::string> agent_write(
    Inner& inner, agents::Tool tool,
    std::function<common::Result<std::string>(const std::filesystem::path& data_dir)> write) {
  auto [reply, pending] = make_pending<std::string>();
  inner.agent_lanes[row_of(tool)].post(
      [link = inner.agent_link, tool, write = std::move(write),
       reply = std::make_shared<Reply<std::string>>(std::move(reply))] {
        if (!running(*link)) return;
        common::Result<std::string> done = write(link->data_dir);
        if (!read_row(*link, tool) && done) {
          std::lock_guard lock(link->mu);
          if (link->inner != nullptr) link->inner->changes.send();
        }
        reply->send(std::move(done));
      });
  return std::move(pending);
}

}  // namespace

Pending<std::string> Engine::agent_apply(agents::Tool tool) const {
  const auto [port, key] = port_and_key();
  std::vector<std::string> models = inner_->gateway->table()->model_names();
  return agent_write(
      *inner_, tool,
      [tool, p = port, k = key, models = std::move(models)](const std::filesystem::path& dir) {
        return agents::apply(tool, dir, p, k, models);
      });
}

Pending<std::string> Engine::agent_restore(agents::Tool tool) const {
  return agent_write(*inner_, tool, [tool](const std::filesystem::path& dir) {
    return agents::restore(tool, dir);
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
