#include "pages/providers.hpp"

#include "fmt/fmt.hpp"
#include "gateway/route/keys.hpp"
#include "kit/kit.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/slot.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

#include <QBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zirozuru::pages::providers {
namespace {

namespace kit = zirozuru_ui::kit;

double dollars(std::uint64_t millionths) { return static_cast<double>(millionths) / 1'000'000.0; }

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(ms, 0);
}

// A row whose first item takes the free width.
QWidget* title_row(kit::Label* title, const std::vector<QWidget*>& rest) {
  auto* row = kit::line(8, {title});
  qobject_cast<QBoxLayout*>(row->layout())->setStretchFactor(title, 1);
  for (QWidget* w : rest) kit::add(row, w);
  return row;
}

QPushButton* row_button(std::string_view id, std::size_t index, const char* label) {
  return kit::button(id, index, label, kit::Style::ghost, kit::Size::small);
}

}  // namespace

std::string budget_text(model::Period period, std::uint64_t spent, double limit) {
  return fmt::format("{}预算:{} / {}(估算)", labels::period_name(period), util::money(spent),
                     util::money(zirozuru_ui::fmt::millionths(limit)));
}

double budget_fill(std::uint64_t spent, double limit) {
  if (!(limit > 0)) return 0;
  const double f = dollars(spent) / limit;
  return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

bool budget_used_up(std::uint64_t spent, double limit) { return limit > 0 && dollars(spent) >= limit; }

std::string balance_line(const std::optional<engine::extras::BalanceEntry>& entry, std::int64_t now_secs) {
  if (entry && !entry->text.empty())
    return fmt::format("余额 {} · {}", entry->text, zirozuru_ui::fmt::ago(entry->queried_at, now_secs));
  if (entry && !entry->error.empty()) return fmt::format("余额查询失败:{}", entry->error);
  return "余额:还没查到";
}

bool cooling(std::string_view provider_id, const std::vector<gateway::route::KeyHealth>& health, std::int64_t now_ms) {
  return std::any_of(health.begin(), health.end(), [&](const gateway::route::KeyHealth& h) {
    return h.provider_id == provider_id && h.until_ms > static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  });
}

std::string target_line(const model::RouteTarget& target, const std::vector<model::Provider>& providers,
                        model::Strategy strategy) {
  std::string name = "(已删除的服务商)";
  for (const auto& p : providers)
    if (p.id == target.provider_id) name = p.name;
  std::string upstream(util::trim(target.model));
  if (upstream.empty()) upstream = "原模型名";
  std::string out = fmt::format("→ {} · {}", name, upstream);
  if (strategy == model::Strategy::weighted) out += fmt::format(" · 权重 {}", target.weight);
  return out;
}

Providers::Providers(shell::Nav nav, QWidget* window) : Page("providers-page"), nav_(nav), window_(window) {
  add(kit::figure("服务商"));
  segments_ = new kit::Segmented("providers-segment", {"服务商", "模型路由"}, segment_, [this](int picked) {
    segment_ = picked;
    // The segmented control outlives the body, but the render still waits for the click to end.
    kit::defer(this, [this] { refresh(); });
  });
  add(segments_);
  body_ = add(kit::column(16));
  refresh();
  zirozuru_ui::link::follow(this);
}

void Providers::refresh() {
  const model::Config config = zirozuru::engine().config();
  segments_->set_selected(segment_);
  refill(body_, {segment_ == 0 ? provider_list(config) : route_list(config)});
}

QWidget* Providers::provider_list(const model::Config& config) {
  auto* list = kit::column(16);
  auto* add_button = kit::button("provider-add", "添加服务商");
  connect(add_button, &QPushButton::clicked, this, [nav = nav_] { nav.push(shell::sub::ProviderForm{}); });
  auto* import = kit::button("provider-import", "导入本机配置");
  connect(import, &QPushButton::clicked, this, [nav = nav_] { nav.push(shell::sub::ImportPage{}); });
  auto* buttons = kit::flow(8, {add_button, import});
  const bool any_balance = std::any_of(config.providers.begin(), config.providers.end(),
                                       [](const model::Provider& p) { return p.balance.on; });
  if (any_balance) {
    auto* refresh_button = kit::button("provider-balance-refresh", "刷新余额");
    connect(refresh_button, &QPushButton::clicked, this, [this] {
      zirozuru_ui::link::notify_result(window_.data(), zirozuru::engine().refresh_balance(std::string()), "余额已刷新");
    });
    kit::add(buttons, refresh_button);
  }
  kit::add(list, buttons);
  kit::add(list, kit::hint("这里放你自己的上游账号。Key 只保存在你的设备上;登录账号后会加密同步到你的其他设备。"));

  if (config.providers.empty()) {
    kit::add(list, kit::card({kit::section("还没有服务商", "点「添加服务商」,选一个预设,填上 Key 就能用。")}));
    return list;
  }
  const auto e = zirozuru::engine();
  const auto health = e.key_health();
  const auto balances = e.balances();
  const std::int64_t now = now_ms();
  for (std::size_t i = 0; i < config.providers.size(); ++i)
    kit::add(list, provider_card(config.providers[i], i, config.providers.size(), health, balances, now));
  return list;
}

QWidget* Providers::provider_card(const model::Provider& p, std::size_t index, std::size_t count,
                                  const std::vector<gateway::route::KeyHealth>& health,
                                  const std::unordered_map<std::string, engine::extras::BalanceEntry>& balances,
                                  std::int64_t now) {
  const std::uint64_t spent = p.budget.limit > 0 ? zirozuru::engine().spent(p.budget.period, p.id).cost : 0;

  std::vector<QWidget*> badges{kit::badge(labels::kind_short(p.kind), 3)};
  if (!p.enabled) badges.push_back(kit::badge("已停用", 4));
  if (cooling(p.id, health, now)) badges.push_back(kit::badge("有 Key 在冷却", 1));
  if (budget_used_up(spent, p.budget.limit)) badges.push_back(kit::badge("预算用完", 1));
  auto* on = kit::toggle(kit::indexed("provider-on", index).toStdString(), "", p.enabled, [id = p.id](bool state) {
    (void)zirozuru::engine().set_provider_enabled(id, state);
  });
  on->setAccessibleName("启用");
  badges.push_back(on);

  auto* card = kit::card();
  kit::add(card, title_row(kit::ellipsis(kit::strong(p.name)), badges));
  kit::add(card, kit::ellipsis(kit::hint(p.base())));
  kit::add(card, kit::hint(fmt::format("{} 个 Key · {} 个模型", gateway::route::usable_keys(p).size(), p.models.size())));

  if (p.budget.limit > 0) {
    kit::add(card, kit::progress(kit::indexed("provider-budget", index).toStdString(), budget_fill(spent, p.budget.limit)));
    kit::add(card, kit::hint(budget_text(p.budget.period, spent, p.budget.limit)));
  }
  if (p.balance.on) {
    std::optional<engine::extras::BalanceEntry> entry;
    if (auto it = balances.find(p.id); it != balances.end()) entry = it->second;
    kit::add(card, kit::hint(balance_line(entry, now / 1000)));
  }
  if (!util::trim(p.note).empty()) kit::add(card, kit::hint(p.note));

  auto* edit = row_button("provider-edit", index, "编辑");
  connect(edit, &QPushButton::clicked, this, [nav = nav_, id = p.id] { nav.push(shell::sub::ProviderForm{id}); });
  auto* copy = row_button("provider-copy", index, "复制");
  connect(copy, &QPushButton::clicked, this, [this, id = p.id] {
    auto done = zirozuru::engine().duplicate_provider(id);
    if (done) kit::toast(window_.data(), kit::kSuccess, "已复制一份,就在它下面");
    else kit::toast(window_.data(), kit::kFailure, done.message());
  });
  auto* up = row_button("provider-up", index, "上移");
  up->setEnabled(index > 0);
  connect(up, &QPushButton::clicked, this, [id = p.id] { zirozuru::engine().move_provider(id, -1); });
  auto* down = row_button("provider-down", index, "下移");
  down->setEnabled(index + 1 < count);
  connect(down, &QPushButton::clicked, this, [id = p.id] { zirozuru::engine().move_provider(id, 1); });
  auto* buttons = kit::line(4, {edit, copy, up, down});
  kit::stretch(buttons);
  kit::add(card, buttons);
  return card;
}

QWidget* Providers::route_list(const model::Config& config) {
  auto* list = kit::column(16);
  kit::add(list, kit::hint("路由把客户端请求里的模型名对应到服务商与上游模型,可以写 * 通配。没有路由时,直接用各服务商里填的模型名。"));
  auto* add_button = kit::button("route-add", "添加路由");
  add_button->setEnabled(!config.providers.empty());
  connect(add_button, &QPushButton::clicked, this, [nav = nav_] { nav.push(shell::sub::RouteForm{}); });
  kit::add(list, kit::alone(add_button));
  if (config.routes.empty()) {
    kit::add(list, kit::card({kit::section("还没有路由", "需要换模型名、轮流或故障转移时再添加。")}));
    return list;
  }
  for (std::size_t i = 0; i < config.routes.size(); ++i)
    kit::add(list, route_card(config.routes[i], i, config.routes.size(), config.providers));
  return list;
}

QWidget* Providers::route_card(const model::Route& r, std::size_t index, std::size_t count,
                               const std::vector<model::Provider>& providers) {
  std::vector<QWidget*> badges{kit::badge(labels::strategy_short(r.strategy), 3)};
  if (r.sticky_minutes != 0) badges.push_back(kit::badge(fmt::format("会话保持 {} 分钟", r.sticky_minutes), 4));
  if (!r.enabled) badges.push_back(kit::badge("已停用", 4));
  auto* on = kit::toggle(kit::indexed("route-on", index).toStdString(), "", r.enabled, [id = r.id](bool state) {
    zirozuru::engine().set_route_enabled(id, state);
  });
  on->setAccessibleName("启用");
  badges.push_back(on);

  auto* card = kit::card();
  kit::add(card, title_row(kit::ellipsis(kit::mono(r.name)), badges));
  if (r.targets.empty()) kit::add(card, kit::hint("没有目标"));
  for (const auto& t : r.targets) kit::add(card, kit::hint(target_line(t, providers, r.strategy)));

  auto* edit = row_button("route-edit", index, "编辑");
  connect(edit, &QPushButton::clicked, this, [nav = nav_, id = r.id] { nav.push(shell::sub::RouteForm{id}); });
  auto* up = row_button("route-up", index, "上移");
  up->setEnabled(index > 0);
  connect(up, &QPushButton::clicked, this, [id = r.id] { zirozuru::engine().move_route(id, -1); });
  auto* down = row_button("route-down", index, "下移");
  down->setEnabled(index + 1 < count);
  connect(down, &QPushButton::clicked, this, [id = r.id] { zirozuru::engine().move_route(id, 1); });
  auto* buttons = kit::line(4, {edit, up, down});
  kit::stretch(buttons);
  kit::add(card, buttons);
  return card;
}

}  // namespace zirozuru::pages::providers
