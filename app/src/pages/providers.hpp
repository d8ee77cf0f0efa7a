#pragma once

// The providers tab: the user's upstream providers as cards (budget, balance, cool-down state),
// and on its second segment the routes; switching, reordering and copying act on the engine, whose
// change signal re-renders the page. Everything but the chosen segment is read afresh at every
// render. Row controls act on the record id they were drawn for, never on a position.
//
// The widgets are built once; a render updates the cards in place, one card per record id, so a
// focused control, a hover or the scroll position survive every change signal.
//
// Thread safety: UI thread only.

#include "engine/engine.hpp"
#include "engine/extras.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QProgressBar;
class QPushButton;

namespace zirozuru_ui::kit {
class Label;
class Segmented;
class Switch;
template <class Key, class Data>
class Keyed;
}  // namespace zirozuru_ui::kit

namespace zirozuru::pages::providers {

// "{period}预算:{spent} / {limit}(估算)"; `spent` in millionths of a dollar, `limit` in dollars.
std::string budget_text(model::Period period, std::uint64_t spent, double limit);
// How full the budget bar is, 0 to 1.
double budget_fill(std::uint64_t spent, double limit);
// A budget above 0 that the spending has reached.
bool budget_used_up(std::uint64_t spent, double limit);
// The balance line of a card whose balance query is on.
std::string balance_line(const std::optional<engine::extras::BalanceEntry>& entry,
                         std::int64_t now_secs);
// Whether any key of the provider cools down past `now_ms`.
bool cooling(std::string_view provider_id, const std::vector<gateway::route::KeyHealth>& health,
             std::int64_t now_ms);
// "→ {provider} · {model}" and, on weighted routes, " · 权重 {weight}".
std::string target_line(const model::RouteTarget& target,
                        const std::vector<model::Provider>& providers, model::Strategy strategy);

class ProvidersPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  ProvidersPage(shell::Nav nav, QWidget* window);
  ~ProvidersPage() override;

  void refresh();
  // The segments of "providers-segment"; the value is the item's position.
  enum class Segment : std::uint8_t { providers = 0, routes = 1 };
  Segment segment() const { return segment_; }

  // What one card shows; a card is touched only when this changes.
  struct ProviderShown {
    std::string name;
    std::string base;
    std::string kind;
    bool enabled = true;
    bool cooling = false;
    bool used_up = false;
    std::string counts;
    std::optional<double> budget_fill;
    std::string budget;
    std::optional<std::string> balance;
    std::string note;
    bool first = false;
    bool last = false;
    friend bool operator==(const ProviderShown&, const ProviderShown&) = default;
  };
  struct RouteShown {
    std::string name;
    std::string strategy;
    std::string sticky;
    bool enabled = true;
    std::vector<std::string> targets;
    bool first = false;
    bool last = false;
    friend bool operator==(const RouteShown&, const RouteShown&) = default;
  };

 private:
  struct ProviderCard;
  struct RouteCard;

  void build_providers();
  void build_routes();
  void render_providers(const model::Config& config);
  void render_routes(const model::Config& config);
  QWidget* make_provider(const std::string& id);
  void show_provider(const std::string& id, const ProviderShown& shown, std::size_t index);
  QWidget* make_route(const std::string& id);
  void show_route(const std::string& id, const RouteShown& shown, std::size_t index);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  Segment segment_ = Segment::providers;
  zirozuru_ui::kit::Segmented* segments_ = nullptr;
  QWidget* body_ = nullptr;

  QWidget* provider_panel_ = nullptr;
  QPushButton* balance_refresh_ = nullptr;
  QWidget* no_providers_ = nullptr;
  std::unique_ptr<zirozuru_ui::kit::Keyed<std::string, ProviderShown>> providers_;
  std::map<std::string, std::unique_ptr<ProviderCard>> provider_cards_;

  QWidget* route_panel_ = nullptr;
  QPushButton* route_add_ = nullptr;
  QWidget* no_routes_ = nullptr;
  std::unique_ptr<zirozuru_ui::kit::Keyed<std::string, RouteShown>> routes_;
  std::map<std::string, std::unique_ptr<RouteCard>> route_cards_;
};

}  // namespace zirozuru::pages::providers
