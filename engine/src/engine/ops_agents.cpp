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
#include <map>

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

std::vector<std::pair<agents::Candidate, bool>> Engine::import_candidates() const {
  // The agents' files are read without the state lock: a slow disk must not hold up the
  // gateway's accounting.
  auto found = agents::import_local(port_and_key().first);
  std::vector<std::pair<agents::Candidate, bool>> out;
  out.reserve(found.size());
  std::lock_guard lock(inner_->state_mu);
  for (agents::Candidate& c : found) {
    const bool known = is_known(c, inner_->state.config.providers);
    out.emplace_back(std::move(c), known);
  }
  return out;
}

common::Result<std::string> Engine::import_candidate(const agents::Candidate& candidate) const {
  return save_provider(provider_from(candidate));
}

common::Result<std::string> Engine::agent_apply(agents::Tool tool) const {
  const auto [port, key] = port_and_key();
  const std::vector<std::string> models = inner_->gateway->table()->model_names();
  auto done = agents::apply(tool, inner_->data_dir, port, key, models);
  if (done) inner_->changes.send();
  return done;
}

common::Result<std::string> Engine::agent_restore(agents::Tool tool) const {
  auto done = agents::restore(tool, inner_->data_dir);
  if (done) inner_->changes.send();
  return done;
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
    if (written) out.path = std::move(*written);
    else out.failure = written.message();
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
