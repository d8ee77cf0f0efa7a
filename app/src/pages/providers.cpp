/*
 * Shows the configured providers and the model routes as two lists of cards, one list at a time.
 * The constructor builds both panels once; refresh() then reads the engine's config and renders
 * the chosen segment, turning each record into a plain value for a keyed list. The list's
 * callbacks build a card for a new id and fill it through show_provider or show_route, which find
 * its widgets by id in provider_cards_ or route_cards_. Card buttons and switches hold just the
 * record's id: they call the engine or open a form, and the cards take the stored state at the
 * next refresh.
 */
#include "pages/providers.hpp"

#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "text/text.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::providers {
namespace {

namespace kit = zirozuru_ui::kit;

// Spending is counted in millionths of a dollar, budget limits in dollars: 2500000 becomes 2.5.
double dollars(std::uint64_t millionths) { return static_cast<double>(millionths) / 1'000'000.0; }

// A row whose first item takes the free width.
QWidget* title_row(kit::Label* title, const std::vector<QWidget*>& rest) {
  auto* row = kit::line(8, {kit::grow(title)});
  for (QWidget* w : rest) kit::add(row, w);
  return row;
}

// The make functions pass index 0 as a placeholder; the show functions set the id that belongs to
// the card's place.
QPushButton* row_button(std::string_view id, std::size_t index, const char* label) {
  return kit::button(id, index, label, kit::Style::ghost, kit::Size::small);
}

}  // namespace

// spent is in millionths already, while limit is in whole units and is converted first, so both
// amounts are formatted alike: a limit of 20 becomes 20000000.
std::string budget_text(model::Period period, std::uint64_t spent, double limit) {
  return fmt::format("{}预算:{} / {}(估算)", labels::period_name(period), util::money(spent),
                     util::money(zirozuru_ui::text::millionths(limit)));
}

// The filled share of the budget bar, from 0 to 1. 5000000 spent of a limit of 20 gives 0.25;
// 30000000 gives 1.5, which is cut to 1.
double budget_fill(std::uint64_t spent, double limit) {
  // Written as a negation so that a NaN limit is caught together with zero and negative ones.
  if (!(limit > 0)) return 0;
  const double f = dollars(spent) / limit;
  // Tested before the clamp: a tiny limit can make the quotient infinite, which the clamp alone
  // would turn into a full bar.
  return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

// Reaching the limit exactly counts as used up. Without a positive limit there is no budget, so
// the answer is false whatever was spent. It compares the amounts themselves, not the clamped
// share from budget_fill.
bool budget_used_up(std::uint64_t spent, double limit) {
  return limit > 0 && dollars(spent) >= limit;
}

// A known balance wins over an error when an entry carries both. No entry, or one with neither
// text nor error, reads as not queried yet.
std::string balance_line(const std::optional<engine::extras::BalanceEntry>& entry,
                         std::int64_t now_secs) {
  if (entry && !entry->text.empty())
    return fmt::format("余额 {} · {}", entry->text,
                       zirozuru_ui::text::ago(entry->queried_at, now_secs));
  if (entry && !entry->error.empty()) return fmt::format("余额查询失败:{}", entry->error);
  return "余额:还没查到";
}

// True when at least one key of the provider is still held back. A key whose time is exactly now
// is free again, as the comparison is strict. A negative now_ms is raised to 0 first, since the
// cast to unsigned would make it huge and no key would ever count as cooling.
bool cooling(std::string_view provider_id, const std::vector<gateway::route::KeyHealth>& health,
             std::int64_t now_ms) {
  return std::any_of(health.begin(), health.end(), [&](const gateway::route::KeyHealth& h) {
    return h.provider_id == provider_id &&
           h.until_ms > static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  });
}

// One target as the route card shows it, such as "→ A · 原模型名 · 权重 3". A target may name a provider
// that no longer exists; the text set at the start then stays. A blank model stands for the name
// the client sent, and the weight is shown only where the strategy uses it.
std::string target_line(const model::RouteTarget& target,
                        const std::vector<model::Provider>& providers, model::Strategy strategy) {
  std::string name = "(已删除的服务商)";
  for (const auto& p : providers)
    if (p.id == target.provider_id) name = p.name;
  std::string upstream(util::trim(target.model));
  if (upstream.empty()) upstream = "原模型名";
  std::string out = fmt::format("→ {} · {}", name, upstream);
  if (strategy == model::Strategy::weighted) out += fmt::format(" · 权重 {}", target.weight);
  return out;
}

// Plain pointers to the widgets of one card, which they do not own. An entry is usable only as
// long as providers_ still holds the card, so render_providers drops it as soon as the list has
// let the card go.
struct ProvidersPage::ProviderCard {
  QWidget* card = nullptr;
  kit::Label* name = nullptr;
  kit::Label* kind = nullptr;
  kit::Label* off = nullptr;
  kit::Label* cooling = nullptr;
  kit::Label* used_up = nullptr;
  kit::Switch* on = nullptr;
  kit::Label* base = nullptr;
  kit::Label* counts = nullptr;
  QProgressBar* budget_bar = nullptr;
  kit::Label* budget = nullptr;
  kit::Label* balance = nullptr;
  kit::Label* note = nullptr;
  QPushButton* edit = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* up = nullptr;
  QPushButton* down = nullptr;
};

// The same for a route's card, under route_cards_ and routes_.
struct ProvidersPage::RouteCard {
  QWidget* card = nullptr;
  kit::Label* name = nullptr;
  kit::Label* strategy = nullptr;
  kit::Label* sticky = nullptr;
  kit::Label* off = nullptr;
  kit::Switch* on = nullptr;
  // Owned by the entry, unlike the pointers around it: the card's inner list of target lines,
  // keyed by their place in the route.
  std::unique_ptr<kit::Keyed<std::size_t, std::string>> targets;
  QPushButton* edit = nullptr;
  QPushButton* up = nullptr;
  QPushButton* down = nullptr;
};

ProvidersPage::ProvidersPage(shell::Nav nav, QWidget* window)
    : Page("providers-page"), nav_(nav), window_(window) {
  add(kit::figure("服务商"));
  // The labels must stand in the order of Segment's values, because the choice is cast to an index
  // here and back in the callback.
  segments_ = new kit::Segmented("providers-segment", {"服务商", "模型路由"},
                                 static_cast<int>(segment_), [this](int picked) {
                                   segment_ = static_cast<Segment>(picked);
                                   refresh();
                                 });
  add(segments_);
  // Must exist before the two build calls, which add their panels to it.
  body_ = add(kit::column(16));
  build_providers();
  build_routes();
  // Comes after both build calls, since it shows one panel and hides the other whichever is
  // chosen.
  refresh();
  zirozuru_ui::link::follow(this);
}

// Defined here, where ProviderCard and RouteCard are complete, as deleting them through unique_ptr
// requires.
ProvidersPage::~ProvidersPage() = default;

void ProvidersPage::refresh() {
  // One copy of the config serves the whole pass, so the cards and the names of their targets come
  // from the same state.
  const model::Config config = zirozuru::app_engine().config();
  segments_->set_selected(static_cast<int>(segment_));
  kit::show_if(provider_panel_, segment_ == Segment::providers);
  kit::show_if(route_panel_, segment_ != Segment::providers);
  // Only the chosen segment is read; the other one catches up when it is chosen.
  if (segment_ == Segment::providers)
    render_providers(config);
  else
    render_routes(config);
}

// Builds the fixed parts of the provider panel and an empty keyed list. Texts, visibility and
// cards come with render_providers.
void ProvidersPage::build_providers() {
  provider_panel_ = kit::add(body_, kit::column(16));
  auto* add_button = kit::button("provider-add", "添加服务商");
  connect(add_button, &QPushButton::clicked, this,
          [nav = nav_] { nav.push(shell::sub::ProviderForm{}); });
  auto* import = kit::button("provider-import", "导入本机配置");
  connect(import, &QPushButton::clicked, this,
          [nav = nav_] { nav.push(shell::sub::ImportPage{}); });
  // Shown only while some provider has its balance query switched on; render_providers decides
  // that.
  balance_refresh_ = kit::button("provider-balance-refresh", "刷新余额");
  connect(balance_refresh_, &QPushButton::clicked, this, [this] {
    zirozuru_ui::link::notify_result(
        window_.data(), zirozuru::app_engine().refresh_balance(std::string()), "余额已刷新");
  });
  kit::add(provider_panel_, kit::flow(8, {add_button, import, balance_refresh_}));
  kit::add(
      provider_panel_,
      kit::hint(
          "这里放你自己的上游账号。Key 只保存在你的设备上;登录账号后会加密同步到你的其他设备。"));
  no_providers_ = kit::add(
      provider_panel_,
      kit::card({kit::section("还没有服务商", "点「添加服务商」,选一个预设,填上 Key 就能用。")}));
  auto* cards = kit::add(provider_panel_, kit::column(16));
  // The keyboard waits on the list when the provider it was on goes; a screen reader names it.
  kit::set_name(cards, "服务商列表");
  // make_provider has to run first: it enters the card in provider_cards_, and show_provider does
  // nothing for an id it cannot find there. Without the second call a new card would appear blank.
  providers_ = std::make_unique<kit::Keyed<std::string, ProviderShown>>(
      cards,
      [this](const std::string& id, const ProviderShown& shown, std::size_t index) {
        QWidget* card = make_provider(id);
        show_provider(id, shown, index);
        return card;
      },
      [this](QWidget*, const std::string& id, const ProviderShown& shown, std::size_t index) {
        show_provider(id, shown, index);
      });
}

// Turns each provider into the values its card shows, hands them to the list in config order, then
// tidies up the card entries.
void ProvidersPage::render_providers(const model::Config& config) {
  const bool any_balance = std::any_of(config.providers.begin(), config.providers.end(),
                                       [](const model::Provider& p) { return p.balance.on; });
  kit::show_if(balance_refresh_, any_balance);
  kit::show_if(no_providers_, config.providers.empty());
  kit::show_if(providers_->container(), !config.providers.empty());

  const auto e = zirozuru::app_engine();
  // Health, balances and the time are read once before the loop, so all cards are judged by the
  // same moment.
  const auto health = e.key_health();
  const auto balances = e.balances();
  const std::int64_t now = std::max<std::int64_t>(nav_.seams().now_ms(), 0);
  const std::size_t count = config.providers.size();
  std::vector<kit::Keyed<std::string, ProviderShown>::Item> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const model::Provider& p = config.providers[i];
    // The engine is asked for the spending only when there is a limit to hold it against; the 0
    // used otherwise never shows.
    const std::uint64_t spent = p.budget.limit > 0 ? e.spent(p.budget.period, p.id).cost : 0;
    ProviderShown shown;
    shown.name = p.name;
    shown.base = p.base();
    shown.kind = labels::kind_short(p.kind);
    shown.enabled = p.enabled;
    shown.cooling = cooling(p.id, health, now);
    shown.used_up = budget_used_up(spent, p.budget.limit);
    shown.counts =
        fmt::format("{} 个 Key · {} 个模型", engine::Engine::usable_key_count(p), p.models.size());
    // budget_fill stays unset without a limit, and show_provider takes that as the sign to hide
    // both the bar and its text.
    if (p.budget.limit > 0) {
      shown.budget_fill = budget_fill(spent, p.budget.limit);
      shown.budget = budget_text(p.budget.period, spent, p.budget.limit);
    }
    // Two different cases: with the query off the card has no balance line at all, while with it
    // on and no entry yet the line says that nothing was found so far.
    if (p.balance.on) {
      std::optional<engine::extras::BalanceEntry> entry;
      if (auto it = balances.find(p.id); it != balances.end()) entry = it->second;
      shown.balance = balance_line(entry, now / 1000);
    }
    // A note of nothing but blanks counts as none; otherwise it is passed on as typed, untrimmed.
    if (!util::trim(p.note).empty()) shown.note = p.note;
    // These switch off the move buttons at the ends. A single provider is first and last at once,
    // so it can move neither way.
    shown.first = i == 0;
    shown.last = i + 1 == count;
    items.push_back({p.id, std::move(shown)});
  }
  providers_->set(std::move(items));
  // Has to come after set(), when widget() returns null for the cards that went. Skipping it would
  // leave entries pointing at widgets the list no longer holds.
  for (auto it = provider_cards_.begin(); it != provider_cards_.end();) {
    if (providers_->widget(it->first) == nullptr)
      it = provider_cards_.erase(it);
    else
      ++it;
  }
  // A switch the engine did not follow (the record went meanwhile) shows the stored state again.
  for (const auto& [id, card] : provider_cards_)
    if (const ProviderShown* shown = providers_->find(id))
      kit::set_checked(card->on, shown->enabled);
}

// Builds a card with empty texts, placeholder ids and its buttons wired, and enters it in
// provider_cards_. The callbacks capture the id by value and never a place in the list, so they
// still act on the right provider after cards have moved.
QWidget* ProvidersPage::make_provider(const std::string& id) {
  auto c = std::make_unique<ProviderCard>();
  c->name = kit::ellipsis(kit::strong(""));
  c->kind = kit::badge("", kit::Tone::accent);
  c->off = kit::badge("已停用", kit::Tone::muted);
  c->cooling = kit::badge("有 Key 在冷却", kit::Tone::warning);
  c->used_up = kit::badge("预算用完", kit::Tone::warning);
  // Only passes the wish to the engine. Whether it was followed shows when a render sets the
  // switch from the stored state.
  c->on = kit::toggle("provider-on", "", false,
                      [id](bool state) { zirozuru::app_engine().set_provider_enabled(id, state); });

  auto* card = kit::card();
  c->card = card;
  kit::add(card, title_row(c->name, {c->kind, c->off, c->cooling, c->used_up, c->on}));
  c->base = kit::ellipsis(kit::hint(""));
  kit::add(card, c->base);
  c->counts = kit::hint("");
  kit::add(card, c->counts);
  c->budget_bar = kit::progress("provider-budget", "", 0);
  kit::add(card, c->budget_bar);
  c->budget = kit::hint("");
  kit::add(card, c->budget);
  c->balance = kit::hint("");
  kit::add(card, c->balance);
  // Typed by the user, perhaps without a space: it wraps anywhere rather than widen the card.
  c->note = kit::wrap_anywhere(kit::hint(""));
  kit::add(card, c->note);

  c->edit = row_button("provider-edit", 0, "编辑");
  connect(c->edit, &QPushButton::clicked, this,
          [nav = nav_, id] { nav.push(shell::sub::ProviderForm{id}); });
  c->copy = row_button("provider-copy", 0, "复制");
  // Copies the record in the engine alone; the new card comes from a later render, so just the
  // outcome is told here.
  connect(c->copy, &QPushButton::clicked, this, [this, id] {
    auto done = zirozuru::app_engine().duplicate_provider(id);
    if (done)
      kit::toast(window_.data(), kit::kSuccess, "已复制一份,就在它下面");
    else
      kit::toast(window_.data(), kit::kFailure, done.message());
  });
  // The offset given to move_provider is relative: -1 moves one place up, 1 one place down.
  c->up = row_button("provider-up", 0, "上移");
  connect(c->up, &QPushButton::clicked, this,
          [id] { zirozuru::app_engine().move_provider(id, -1); });
  c->down = row_button("provider-down", 0, "下移");
  connect(c->down, &QPushButton::clicked, this,
          [id] { zirozuru::app_engine().move_provider(id, 1); });
  kit::move_pair(c->up, c->down);
  auto* buttons = kit::packed(4, {c->edit, c->copy, c->up, c->down});
  kit::add(card, buttons);
  // c is empty from here on, which is why the widget to return is kept in card.
  provider_cards_[id] = std::move(c);
  return card;
}

// Writes every changeable part of the card from shown, hiding what does not apply, so nothing of
// an earlier state stays visible.
void ProvidersPage::show_provider(const std::string& id, const ProviderShown& shown,
                                  std::size_t index) {
  auto it = provider_cards_.find(id);
  if (it == provider_cards_.end()) return;
  ProviderCard& c = *it->second;
  kit::set_text(c.name, shown.name);
  // Where the keyboard waits when a control of the card turns off: named as its record.
  kit::set_name(c.card, "服务商 " + shown.name);
  kit::set_badge(c.kind, shown.kind, kit::Tone::accent);
  kit::show_if(c.off, !shown.enabled);
  kit::show_if(c.cooling, shown.cooling);
  kit::show_if(c.used_up, shown.used_up);
  kit::set_checked(c.on, shown.enabled);
  // Element ids follow the place, not the record: a card that moves from place 2 to 1 takes over
  // the id with index 1. They are therefore set on every call, here and for the controls below.
  kit::set_id(c.on, kit::indexed("provider-on", index));
  // Every card has one: a screen reader says whose it is.
  kit::set_name(c.on, "启用 " + shown.name);
  kit::set_text(c.base, shown.base);
  kit::set_text(c.counts, shown.counts);

  // The bar and its text appear and vanish together. Without a budget the bar keeps its old value,
  // which is harmless as it is hidden and set again before it next shows.
  kit::show_if(c.budget_bar, shown.budget_fill.has_value());
  kit::show_if(c.budget, shown.budget_fill.has_value());
  if (shown.budget_fill) kit::set_progress(c.budget_bar, *shown.budget_fill);
  kit::set_id(c.budget_bar, kit::indexed("provider-budget", index));
  kit::set_name(c.budget_bar, shown.budget);
  kit::set_text(c.budget, shown.budget);
  kit::show_if(c.balance, shown.balance.has_value());
  // An unset balance clears the label, so a hidden line does not hold an outdated amount.
  kit::set_text(c.balance, shown.balance.value_or(std::string()));
  kit::show_if(c.note, !shown.note.empty());
  kit::set_text(c.note, shown.note);

  kit::set_id(c.edit, kit::indexed("provider-edit", index));
  kit::set_id(c.copy, kit::indexed("provider-copy", index));
  kit::set_id(c.up, kit::indexed("provider-up", index));
  kit::set_id(c.down, kit::indexed("provider-down", index));
  for (QPushButton* b : {c.edit, c.copy, c.up, c.down}) kit::set_whose(b, shown.name);
  // Together: a row moved to an edge hands the focus from the move that turns off to the other.
  kit::set_enabled({{c.up, !shown.first}, {c.down, !shown.last}});
}

// The counterpart of build_providers for the second segment: fixed parts and an empty list, filled
// by render_routes.
void ProvidersPage::build_routes() {
  route_panel_ = kit::add(body_, kit::column(16));
  kit::add(
      route_panel_,
      kit::hint(
          "路由把客户端请求里的模型名对应到服务商与上游模型,可以写 * 通配。没有路由时,直接用各服务商里填的模型名。"));
  route_add_ = kit::button("route-add", "添加路由");
  connect(route_add_, &QPushButton::clicked, this,
          [nav = nav_] { nav.push(shell::sub::RouteForm{}); });
  kit::add(route_panel_, kit::alone(route_add_));
  no_routes_ =
      kit::add(route_panel_,
               kit::card({kit::section("还没有路由", "需要换模型名、轮流或故障转移时再添加。")}));
  auto* cards = kit::add(route_panel_, kit::column(16));
  kit::set_name(cards, "路由列表");
  // Same order as for the providers: make_route enters the card in route_cards_, then show_route
  // finds it there and fills it.
  routes_ = std::make_unique<kit::Keyed<std::string, RouteShown>>(
      cards,
      [this](const std::string& id, const RouteShown& shown, std::size_t index) {
        QWidget* card = make_route(id);
        show_route(id, shown, index);
        return card;
      },
      [this](QWidget*, const std::string& id, const RouteShown& shown, std::size_t index) {
        show_route(id, shown, index);
      });
}

// Turns each route into the values its card shows. The providers are needed too, as a target
// stores only a provider's id and its name is looked up anew on each render.
void ProvidersPage::render_routes(const model::Config& config) {
  // A route leads to a provider, so none can be added while there is none to choose.
  kit::set_enabled(route_add_, !config.providers.empty());
  kit::show_if(no_routes_, config.routes.empty());
  kit::show_if(routes_->container(), !config.routes.empty());
  const std::size_t count = config.routes.size();
  std::vector<kit::Keyed<std::string, RouteShown>::Item> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const model::Route& r = config.routes[i];
    RouteShown shown;
    shown.name = r.name;
    shown.strategy = labels::strategy_short(r.strategy);
    // Zero minutes leaves the text empty, and show_route hides the badge for an empty text.
    if (r.sticky_minutes != 0) shown.sticky = fmt::format("会话保持 {} 分钟", r.sticky_minutes);
    shown.enabled = r.enabled;
    if (r.targets.empty()) shown.targets.push_back("没有目标");
    for (const auto& t : r.targets)
      shown.targets.push_back(target_line(t, config.providers, r.strategy));
    shown.first = i == 0;
    shown.last = i + 1 == count;
    items.push_back({r.id, std::move(shown)});
  }
  routes_->set(std::move(items));
  // As for the providers: after set(), entries whose card has left the list are dropped, together
  // with the target lists they own.
  for (auto it = route_cards_.begin(); it != route_cards_.end();) {
    if (routes_->widget(it->first) == nullptr)
      it = route_cards_.erase(it);
    else
      ++it;
  }
  // Sets each switch from the stored state once more, for a route whose switch was flipped while
  // the engine kept the old value.
  for (const auto& [id, card] : route_cards_)
    if (const RouteShown* shown = routes_->find(id)) kit::set_checked(card->on, shown->enabled);
}

// Builds an empty route card, wires its buttons to the route's id and enters it in route_cards_;
// show_route fills in the rest.
QWidget* ProvidersPage::make_route(const std::string& id) {
  auto c = std::make_unique<RouteCard>();
  c->name = kit::ellipsis(kit::mono(""));
  c->strategy = kit::badge("", kit::Tone::accent);
  c->sticky = kit::badge("", kit::Tone::muted);
  c->off = kit::badge("已停用", kit::Tone::muted);
  c->on = kit::toggle("route-on", "", false,
                      [id](bool state) { zirozuru::app_engine().set_route_enabled(id, state); });

  auto* card = kit::card();
  c->card = card;
  kit::add(card, title_row(c->name, {c->strategy, c->sticky, c->off, c->on}));
  // The card's own gap between the target lines, as if they stood in the card itself.
  auto* targets = kit::add(card, kit::column(12));
  // The lines are keyed by place: a target edited or moved rewrites the text of the line standing
  // there.
  c->targets = std::make_unique<kit::Keyed<std::size_t, std::string>>(
      targets,
      [](std::size_t, const std::string& line, std::size_t) {
        // Providers' and models' names, perhaps without a space: they wrap anywhere rather than
        // widen the card.
        return kit::wrap_anywhere(kit::hint(line));
      },
      [](QWidget* w, std::size_t, const std::string& line, std::size_t) {
        // Holds only as long as the callback above returns the label itself and not a widget
        // wrapped around it.
        kit::set_text(static_cast<kit::Label*>(w), line);
      });

  c->edit = row_button("route-edit", 0, "编辑");
  connect(c->edit, &QPushButton::clicked, this,
          [nav = nav_, id] { nav.push(shell::sub::RouteForm{id}); });
  c->up = row_button("route-up", 0, "上移");
  connect(c->up, &QPushButton::clicked, this, [id] { zirozuru::app_engine().move_route(id, -1); });
  c->down = row_button("route-down", 0, "下移");
  connect(c->down, &QPushButton::clicked, this, [id] { zirozuru::app_engine().move_route(id, 1); });
  kit::move_pair(c->up, c->down);
  auto* buttons = kit::packed(4, {c->edit, c->up, c->down});
  kit::add(card, buttons);
  // As in make_provider, c is given away here and card is what remains to return.
  route_cards_[id] = std::move(c);
  return card;
}

// Fills a route's card from shown, and the list of target lines inside it through that card's own
// keyed list. An id without a card is passed over.
void ProvidersPage::show_route(const std::string& id, const RouteShown& shown, std::size_t index) {
  auto it = route_cards_.find(id);
  if (it == route_cards_.end()) return;
  RouteCard& c = *it->second;
  kit::set_text(c.name, shown.name);
  kit::set_name(c.card, "路由 " + shown.name);
  kit::set_badge(c.strategy, shown.strategy, kit::Tone::accent);
  kit::show_if(c.sticky, !shown.sticky.empty());
  kit::set_text(c.sticky, shown.sticky);
  kit::show_if(c.off, !shown.enabled);
  kit::set_checked(c.on, shown.enabled);
  kit::set_id(c.on, kit::indexed("route-on", index));
  kit::set_name(c.on, "启用 " + shown.name);
  // Each line's place is its key: when three targets become two, the keys 0 and 1 stay and the
  // line with key 2 goes.
  std::vector<kit::Keyed<std::size_t, std::string>::Item> lines;
  for (std::size_t i = 0; i < shown.targets.size(); ++i) lines.push_back({i, shown.targets[i]});
  c.targets->set(std::move(lines));
  kit::set_id(c.edit, kit::indexed("route-edit", index));
  kit::set_id(c.up, kit::indexed("route-up", index));
  kit::set_id(c.down, kit::indexed("route-down", index));
  for (QPushButton* b : {c.edit, c.up, c.down}) kit::set_whose(b, shown.name);
  // Together: a row moved to an edge hands the focus from the move that turns off to the other.
  kit::set_enabled({{c.up, !shown.first}, {c.down, !shown.last}});
}

}  // namespace zirozuru::pages::providers
