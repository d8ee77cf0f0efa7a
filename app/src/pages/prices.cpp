#include "pages/prices.hpp"

#include "catalog/catalog.hpp"
#include "catalog/overlay.hpp"
#include "fmt/fmt.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "util/money.hpp"

#include <QBoxLayout>
#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::prices {
namespace {

namespace kit = zirozuru_ui::kit;

}  // namespace

Badge state_look(std::uint8_t state) {
  switch (state) {
    case engine::extras::kOwnPrice: return {"自己填的", 3};
    case engine::extras::kCatalogPrice: return {"价格表", 4};
    default: return {"没有价格", 1};
  }
}

std::string price_line(const std::optional<model::Price>& price) {
  if (!price) return "没有价格";
  return fmt::format("输入 {} · 输出 {} · 缓存读 {} · 缓存写 {}(每百万 token)", zirozuru_ui::fmt::price(price->input),
                     zirozuru_ui::fmt::price(price->output), zirozuru_ui::fmt::price(price->cache_read),
                     zirozuru_ui::fmt::price(price->cache_write));
}

std::string limits_line(std::uint32_t context, std::uint32_t max_output) {
  using util::compact_number;
  if (context != 0 && max_output != 0)
    return fmt::format("上下文 {} · 最大输出 {}", compact_number(context), compact_number(max_output));
  if (context != 0) return "上下文 " + compact_number(context);
  if (max_output != 0) return "最大输出 " + compact_number(max_output);
  return {};
}

PricesPage::PricesPage(shell::Nav nav, QWidget* window) : Page("prices-page"), nav_(nav), window_(window) {
  refresh();
  zirozuru_ui::link::follow(this);
}

void PricesPage::refresh() { replace_content(this, build()); }

void PricesPage::refresh_catalog() {
  if (refreshing_) return;
  refreshing_ = true;
  refresh();
  zirozuru_ui::link::reply_task(this, window_.data(), zirozuru::engine().refresh_catalog(),
                                [](PricesPage* page, common::Result<std::size_t> result, QWidget*) {
                                  page->on_refreshed(result);
                                });
}

void PricesPage::on_refreshed(const common::Result<std::size_t>& result) {
  refreshing_ = false;
  if (result) kit::toast(window_, kit::kSuccess, fmt::format("价格表已更新,共 {} 个模型", *result));
  else kit::toast(window_, kit::kFailure, "更新失败:" + result.message());
  refresh();
}

QWidget* PricesPage::build() {
  const std::vector<engine::extras::PriceRow> rows = zirozuru::engine().price_rows();
  auto* body = kit::column(16);
  kit::add(body, zirozuru_ui::nav::back_bar("模型价格", [nav = nav_] { nav.back(); }));
  kit::add(body, kit::hint("用量里的费用是估算出来的:token 数乘以价格(美元 / 百万 token)。价格先看你自己填的,没有就查价格表;"
                           "服务商里的「价格倍率」只乘在价格表的价格上(中转站打五折就填 0.5)。"));

  {
    const catalog::OverlayInfo overlay = catalog::overlay_info();
    auto* downloaded = kit::hint(overlay.count == 0 ? std::string("还没有联网更新过,用的是内置的")
                                                    : fmt::format("已更新:{} 个模型 · {}", overlay.count,
                                                                  zirozuru_ui::fmt::ago(overlay.updated_at)));
    downloaded->setObjectName("prices-overlay");
    auto* button = kit::button("prices-refresh", refreshing_ ? "更新中…" : "更新价格表");
    button->setEnabled(!refreshing_);
    QObject::connect(button, &QPushButton::clicked, this, [this] { refresh_catalog(); });
    kit::add(body, kit::card({kit::heading("价格表"),
                              kit::row("内置", kit::hint(fmt::format("{} 个模型", catalog::builtin_table().size()))),
                              kit::row("联网更新", downloaded),
                              kit::with_hint(kit::alone(button),
                                             "从公开的模型价格目录(models.dev)下载最新价格。只读取,不上传任何东西;"
                                             "更新失败时继续用现在的价格。")}));
  }

  if (rows.empty()) {
    kit::add(body, kit::card({kit::section("还没有模型", "先到「服务商」里添加服务商并填上模型,这里就会列出它们的价格。")}));
    return body;
  }

  std::size_t unpriced = 0;
  for (const auto& r : rows)
    if (r.price_state == engine::extras::kNoPrice) ++unpriced;
  if (unpriced > 0) {
    auto* n = kit::notice(1, fmt::format("有 {} 个模型没有价格,它们的请求不会算进费用。点「填价格」补上。", unpriced));
    n->setObjectName("prices-unpriced");
    kit::add(body, n);
  }

  QWidget* card = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (card == nullptr || r.provider_id != rows[i - 1].provider_id) {
      card = kit::card({kit::heading(r.provider_name)});
      kit::add(body, card);
    } else {
      kit::add(card, kit::divider());
    }
    const Badge badge = state_look(r.price_state);
    auto* name = kit::ellipsis(kit::mono(r.model));
    // Its full width when there is room (the badge follows it), down to nothing when there is not.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* name_line = kit::line(8);
    qobject_cast<QBoxLayout*>(name_line->layout())->addWidget(name, 0);
    kit::add(name_line, kit::badge(badge.text, badge.tone));
    kit::stretch(name_line);
    auto* cell = kit::column(3, {name_line});
    auto* price = kit::hint(price_line(r.price));
    price->setObjectName(kit::indexed("price-line", i));
    kit::add(cell, price);
    if (const std::string limits = limits_line(r.context, r.max_output); !limits.empty()) {
      auto* l = kit::hint(limits);
      l->setObjectName(kit::indexed("price-limits", i));
      kit::add(cell, l);
    }
    cell->setMinimumWidth(0);
    cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* edit = kit::button("price-edit", i, r.price_state == engine::extras::kNoPrice ? "填价格" : "修改");
    QObject::connect(edit, &QPushButton::clicked, edit, [nav = nav_, id = r.provider_id, model = r.model] {
      nav.push(shell::sub::PriceForm{id, model});
    });
    auto* row = kit::line(8);
    qobject_cast<QBoxLayout*>(row->layout())->addWidget(cell, 1);
    kit::add(row, edit);
    kit::add(card, row);
  }
  return body;
}

}  // namespace zirozuru::pages::prices
