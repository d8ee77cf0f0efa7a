#include "pages/me/features.hpp"

#include "kit/controls.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "pages/me_text.hpp"
#include "pages/privacy_text.hpp"

#include <QPushButton>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

FeaturesCard::FeaturesCard(shell::Nav nav, QWidget* page, QWidget* window,
                           std::function<void()> render)
    : Card(page, window, std::move(render)) {
  auto* c = heading_card("网关功能");
  const auto link_row = [this, c, nav](std::string_view title, kit::Label* status,
                                       std::string_view id, std::string_view label,
                                       shell::Push target, bool first) {
    if (!first) kit::add(c, kit::divider());
    auto* b = kit::button(id, label);
    // Two rows say "设置": each says what it sets.
    kit::set_whose(b, title);
    connect(b, &QPushButton::clicked, this, [nav, target] { nav.push(target); });
    kit::add(c, kit::spread(kit::shrinkable(kit::column(2, {kit::strong(title), status})), b, 10));
  };
  privacy_hint_ = named(kit::hint(""), "me-privacy-status");
  rewrite_hint_ = named(kit::hint(""), "me-rewrite-status");
  keys_hint_ = named(kit::hint(""), "me-keys-status");
  prices_hint_ = named(kit::hint(""), "me-prices-status");
  link_row("隐私遮蔽", privacy_hint_, "me-privacy", "设置", shell::sub::PrivacyPage{}, true);
  link_row("请求改写", rewrite_hint_, "me-rewrite", "设置", shell::sub::RewritePage{}, false);
  link_row("访问密钥", keys_hint_, "me-keys", "管理", shell::sub::KeysPage{}, false);
  link_row("模型价格", prices_hint_, "me-prices", "查看", shell::sub::PricesPage{}, false);
  link_row("导入本机配置", kit::hint("读取 Claude Code、Codex、OpenCode 里已经配好的服务商"),
           "me-import-local", "导入", shell::sub::ImportPage{}, false);
  widget_ = c;
}

void FeaturesCard::render() {
  using kit::set_text;
  const engine::Engine e = zirozuru::app_engine();
  set_text(privacy_hint_, privacy::status_text(e.policies().mask).text);
  set_text(rewrite_hint_, rewrite_status(e.policies()));
  set_text(keys_hint_, keys_status(e.keys().size()));
  std::size_t unpriced = 0;
  for (const auto& row : e.price_rows())
    if (row.price_state == engine::extras::PriceState::none) ++unpriced;
  const engine::CatalogInfo catalog = e.catalog_info();
  set_text(prices_hint_, prices_status(unpriced, catalog.builtin, catalog.downloaded));
}

}  // namespace zirozuru::pages::me
