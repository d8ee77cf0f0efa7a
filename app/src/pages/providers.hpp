#pragma once

// The providers tab: the user's upstream providers as cards (budget, balance, cool-down state),
// and on its second segment the routes; switching, reordering and copying act on the engine, whose
// change signal re-renders the page. Everything but the chosen segment is read afresh at every
// render. Row controls act on the record id they were drawn for, never on a position.
//
// Thread safety: UI thread only.

#include "engine/extras.hpp"
#include "gateway/route/health.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zirozuru_ui::kit {
class Segmented;
}

namespace zirozuru::pages::providers {

// "{period}预算:{spent} / {limit}(估算)"; `spent` in millionths of a dollar, `limit` in dollars.
std::string budget_text(model::Period period, std::uint64_t spent, double limit);
// How full the budget bar is, 0 to 1.
double budget_fill(std::uint64_t spent, double limit);
// A budget above 0 that the spending has reached.
bool budget_used_up(std::uint64_t spent, double limit);
// The balance line of a card whose balance query is on.
std::string balance_line(const std::optional<engine::extras::BalanceEntry>& entry, std::int64_t now_secs);
// Whether any key of the provider cools down past `now_ms`.
bool cooling(std::string_view provider_id, const std::vector<gateway::route::KeyHealth>& health, std::int64_t now_ms);
// "→ {provider} · {model}" and, on weighted routes, " · 权重 {weight}".
std::string target_line(const model::RouteTarget& target, const std::vector<model::Provider>& providers,
                        model::Strategy strategy);

class Providers : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  Providers(shell::Nav nav, QWidget* window);

  void refresh();
  int segment() const { return segment_; }

 private:
  QWidget* provider_list(const model::Config& config);
  QWidget* route_list(const model::Config& config);
  QWidget* provider_card(const model::Provider& p, std::size_t index, std::size_t count,
                         const std::vector<gateway::route::KeyHealth>& health,
                         const std::unordered_map<std::string, engine::extras::BalanceEntry>& balances,
                         std::int64_t now_ms);
  QWidget* route_card(const model::Route& r, std::size_t index, std::size_t count,
                      const std::vector<model::Provider>& providers);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  int segment_ = 0;
  zirozuru_ui::kit::Segmented* segments_ = nullptr;
  QWidget* body_ = nullptr;
};

}  // namespace zirozuru::pages::providers
