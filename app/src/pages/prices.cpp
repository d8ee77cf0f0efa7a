/*
 * Lists the engine's models with their prices and limits in cards by provider, and lets the user
 * update the price catalog or open a price form. `refresh` reads the engine and turns its rows
 * into keyed card and row data; the keyed lists then call the make functions for new entries and
 * the show functions to fill them. `card_parts_` and each card's `parts` hold the widget pointers
 * the show functions need, so they must be filled before showing and pruned after each update.
 */
#include "pages/prices.hpp"

#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::prices {
namespace {

namespace kit = zirozuru_ui::kit;

}  // namespace

Badge state_look(engine::extras::PriceState state) {
  switch (state) {
    case engine::extras::PriceState::own:
      return {"自己填的", Tone::accent};
    case engine::extras::PriceState::catalog:
      return {"价格表", Tone::muted};
    default:
      return {"没有价格", Tone::warning};
  }
}

// Only an absent price reads as "没有价格"; a price whose figures are zero is still written out in
// full.
std::string price_line(const std::optional<model::Price>& price) {
  if (!price) return "没有价格";
  return fmt::format(
      "输入 {} · 输出 {} · 缓存读 {} · 缓存写 {}(每百万 token)",
      zirozuru_ui::text::price(price->input), zirozuru_ui::text::price(price->output),
      zirozuru_ui::text::price(price->cache_read), zirozuru_ui::text::price(price->cache_write));
}

// Zero stands for an unknown limit and is left out. With both at zero the line is empty, and
// `show_row` hides its label.
std::string limits_line(std::uint32_t context, std::uint32_t max_output) {
  using util::compact_number;
  if (context != 0 && max_output != 0)
    return fmt::format("上下文 {} · 最大输出 {}", compact_number(context),
                       compact_number(max_output));
  if (context != 0) return "上下文 " + compact_number(context);
  if (max_output != 0) return "最大输出 " + compact_number(max_output);
  return {};
}

struct PricesPage::Row {
  QWidget* divider = nullptr;
  kit::Label* name = nullptr;
  kit::Label* badge = nullptr;
  kit::Label* price = nullptr;
  kit::Label* limits = nullptr;
  QPushButton* edit = nullptr;
};

// What `show_card` needs to update a card in place. The callbacks of `rows` keep a raw pointer to
// this object, so it must stay at one address for as long as `rows` can call them.
struct PricesPage::Card {
  QWidget* card = nullptr;
  std::string provider_id;
  kit::Label* heading = nullptr;
  std::unique_ptr<kit::Keyed<RowKey, RowShown>> rows;
  std::map<RowKey, Row> parts;
};

PricesPage::PricesPage(shell::Nav nav, QWidget* window)
    : Page("prices-page"), nav_(nav), window_(window) {
  auto* body = kit::column(16);
  kit::add(body, zirozuru_ui::nav::back_bar("模型价格", [nav = nav_] { nav.back(); }));
  kit::add(
      body,
      kit::hint(
          "用量里的费用是估算出来的:token 数乘以价格(美元 / 百万 token)。价格先看你自己填的,没有就查价格表;"
          "服务商里的「价格倍率」只乘在价格表的价格上(中转站打五折就填 0.5)。"));

  builtin_ = kit::hint("");
  overlay_ = kit::hint("");
  overlay_->setObjectName(u"prices-overlay"_s);
  refresh_ = kit::button("prices-refresh", "更新价格表");
  QObject::connect(refresh_, &QPushButton::clicked, this, [this] { refresh_catalog(); });
  kit::add(
      body,
      kit::card(
          {kit::heading("价格表"), kit::row("内置", builtin_), kit::row("联网更新", overlay_),
           kit::with_hint(kit::alone(refresh_),
                          "从公开的模型价格目录(models.dev)下载最新价格。只读取,不上传任何东西;"
                          "更新失败时继续用现在的价格。")}));

  empty_ = kit::add(
      body, kit::card({kit::section(
                "还没有模型", "先到「服务商」里添加服务商并填上模型,这里就会列出它们的价格。")}));
  unpriced_ = kit::notice(kit::Tone::warning, "");
  unpriced_->setObjectName(u"prices-unpriced"_s);
  kit::add(body, unpriced_);
  // The create callback also shows the new card, because `make_card` leaves the heading and rows
  // empty. `make_card` must run first: `show_card` finds the card through `card_parts_`.
  cards_ = std::make_unique<kit::Keyed<CardKey, CardShown>>(
      kit::add(body, kit::column(16)),
      [this](const CardKey& key, const CardShown& shown, std::size_t) {
        QWidget* card = make_card(key);
        show_card(key, shown);
        return card;
      },
      [this](QWidget*, const CardKey& key, const CardShown& shown, std::size_t) {
        show_card(key, shown);
      });
  add(body);

  // Comes after every widget is built, since `refresh` writes to all of them.
  refresh();
  zirozuru_ui::link::follow(this);
}

// Defined here, where `Card` is a complete type, because destroying `card_parts_` destroys the
// cards.
PricesPage::~PricesPage() = default;

void PricesPage::refresh() {
  const std::vector<engine::extras::PriceRow> rows = zirozuru::app_engine().price_rows();

  const engine::CatalogInfo catalog = zirozuru::app_engine().catalog_info();
  kit::set_text(builtin_, fmt::format("{} 个模型", catalog.builtin));
  // `updated_at` is used only when something was downloaded; a count of 0 reads as never updated.
  kit::set_text(overlay_, catalog.downloaded == 0
                              ? std::string("还没有联网更新过,用的是内置的")
                              : fmt::format("已更新:{} 个模型 · {}", catalog.downloaded,
                                            zirozuru_ui::text::ago(catalog.updated_at,
                                                                   nav_.seams().now_secs())));
  kit::set_button(refresh_, refreshing_ ? "更新中…" : "更新价格表");
  kit::set_busy(refresh_, refreshing_);

  const std::size_t unpriced =
      static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) {
        return r.price_state == engine::extras::PriceState::none;
      }));
  kit::show_if(empty_, rows.empty());
  kit::show_if(unpriced_, unpriced > 0);
  if (unpriced > 0)
    kit::set_text(
        unpriced_,
        fmt::format("有 {} 个模型没有价格,它们的请求不会算进费用。点「填价格」补上。", unpriced));
  kit::show_if(cards_->container(), !rows.empty());

  // One card per run of rows of one provider, as the engine orders them.
  std::vector<kit::Keyed<CardKey, CardShown>::Item> cards;
  // These counters make keys unique when names repeat. Rows of providers A, A, B, A give the cards
  // (A, 0), (B, 0) and (A, 1); a model listed twice in one card gets (m, 0) and (m, 1). `models`
  // starts over with each card, `runs` spans the whole page.
  std::map<std::string, std::size_t> runs;
  std::map<std::string, std::size_t> models;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The `cards.empty()` test also covers the first row, where `rows[i - 1]` would read before
    // the start.
    if (cards.empty() || r.provider_id != rows[i - 1].provider_id) {
      cards.push_back({{r.provider_id, runs[r.provider_id]++}, CardShown{r.provider_name, {}}});
      models.clear();
    }
    RowShown row;
    row.state = state_look(r.price_state);
    row.priced = r.price_state != engine::extras::PriceState::none;
    row.price = price_line(r.price);
    row.limits = limits_line(r.context, r.max_output);
    row.provider = r.provider_name;
    // Counts over the whole page, not within the card, so the widget ids built from it differ
    // between cards.
    row.index = i;
    cards.back().data.rows.push_back({{r.model, models[r.model]++}, std::move(row)});
  }
  cards_->set(std::move(cards));
  // Drops the parts of cards the list no longer holds. This has to follow `set`, as only then does
  // `widget` answer for the new list; `erase` returns the next valid iterator.
  for (auto it = card_parts_.begin(); it != card_parts_.end();) {
    if (cards_->widget(it->first) == nullptr)
      it = card_parts_.erase(it);
    else
      ++it;
  }
}

QWidget* PricesPage::make_card(const CardKey& key) {
  auto c = std::make_unique<Card>();
  c->provider_id = key.first;
  // A provider's name, perhaps without a space: it wraps anywhere rather than widen the card.
  c->heading = kit::wrap_anywhere(kit::heading(""));
  // The rows and their dividers keep the card's own gap, as if they stood in the card itself.
  auto* list = kit::column(12);
  auto* card = kit::card({c->heading, list});
  c->card = card;
  // The callbacks keep this plain pointer. Moving `c` into `card_parts_` below moves only the
  // owner, so the `Card` stays at the same address.
  Card* parts = c.get();
  c->rows = std::make_unique<kit::Keyed<RowKey, RowShown>>(
      list,
      [this, parts](const RowKey& row, const RowShown& shown, std::size_t position) {
        // `make_row` registers the row in `parts`, where `show_row` looks it up, so the order
        // matters.
        QWidget* w = make_row(*parts, parts->provider_id, row);
        show_row(*parts, row, shown, position);
        return w;
      },
      [this, parts](QWidget*, const RowKey& row, const RowShown& shown, std::size_t position) {
        show_row(*parts, row, shown, position);
      });
  card_parts_[key] = std::move(c);
  return card;
}

void PricesPage::show_card(const CardKey& key, const CardShown& shown) {
  auto it = card_parts_.find(key);
  if (it == card_parts_.end()) return;
  Card& c = *it->second;
  kit::set_text(c.heading, shown.provider_name);
  // Its heading changes after it was made: named here, for where the keyboard may wait.
  kit::set_name(c.card, shown.provider_name);
  std::vector<kit::Keyed<RowKey, RowShown>::Item> rows;
  rows.reserve(shown.rows.size());
  // `shown` is const, so the row data is copied into the items the keyed list takes over.
  for (const auto& [row, data] : shown.rows) rows.push_back({row, data});
  c.rows->set(std::move(rows));
  // Same pruning as in `refresh`, one level down: rows that left the card lose their stored
  // pointers.
  for (auto part = c.parts.begin(); part != c.parts.end();) {
    if (c.rows->widget(part->first) == nullptr)
      part = c.parts.erase(part);
    else
      ++part;
  }
}

// Builds the row with blank texts and stores its pointers in `card.parts`; `show_row` fills in
// everything that can change. The model name is set only here, since it is part of the key and a
// row never changes its key.
QWidget* PricesPage::make_row(Card& card, const std::string& provider_id, const RowKey& key) {
  Row r;
  r.divider = kit::divider();
  r.name = kit::ellipsis(kit::mono(key.first));
  // Its full width when there is room (the badge follows it), down to nothing when there is not.
  r.name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  r.badge = kit::badge("", kit::Tone::muted);
  auto* cell = kit::column(3, {kit::packed(8, {r.name, r.badge})});
  r.price = kit::hint("");
  kit::add(cell, r.price);
  r.limits = kit::hint("");
  kit::add(cell, r.limits);

  r.edit = kit::button("price-edit", 0, "修改");
  // The click handler holds copies of the provider id and model, so it depends on neither the
  // `Card` nor the key reference. With the button as context, the connection ends when the button
  // is destroyed.
  QObject::connect(r.edit, &QPushButton::clicked, r.edit,
                   [nav = nav_, id = provider_id, model = key.first] {
                     nav.push(shell::sub::PriceForm{id, model});
                   });
  auto* row = kit::spread(kit::shrinkable(cell), r.edit);
  card.parts[key] = r;
  return kit::column(12, {r.divider, row});
}

// Uses two different positions: `position` counts within the card and decides the divider,
// `shown.index` counts over the page and goes into the ids. After a first card of three rows, the
// second card's first row has position 0, so no divider, and index 3.
void PricesPage::show_row(Card& card, const RowKey& key, const RowShown& shown,
                          std::size_t position) {
  auto it = card.parts.find(key);
  if (it == card.parts.end()) return;
  const Row& r = it->second;
  // Dividers stand between the rows of a card.
  kit::show_if(r.divider, position > 0);
  kit::set_badge(r.badge, shown.state.text, shown.state.tone);
  kit::set_text(r.price, shown.price);
  kit::set_id(r.price, kit::indexed("price-line", shown.index));
  kit::show_if(r.limits, !shown.limits.empty());
  kit::set_text(r.limits, shown.limits);
  kit::set_id(r.limits, kit::indexed("price-limits", shown.index));
  kit::set_button(r.edit, shown.priced ? "修改" : "填价格");
  // Every row has one: a screen reader says which model of which provider it prices.
  kit::set_whose(r.edit, fmt::format("{}({})", key.first, shown.provider));
  kit::set_id(r.edit, kit::indexed("price-edit", shown.index));
}

void PricesPage::refresh_catalog() {
  // One update at a time: further calls are ignored until `on_refreshed` clears the flag.
  if (refreshing_) return;
  refreshing_ = true;
  // Runs after the flag is set, so the button turns busy before the reply arrives.
  refresh();
  zirozuru_ui::link::await_reply(this, window_.data(), zirozuru::app_engine().refresh_catalog(),
                                 [](PricesPage* page, common::Result<std::size_t> result,
                                    QWidget*) { page->on_refreshed(result); });
}

void PricesPage::on_refreshed(const common::Result<std::size_t>& result) {
  // Cleared on success and failure alike, and before the `refresh` below, which would otherwise
  // leave the button busy. That same `refresh` also rereads the prices and catalog figures.
  refreshing_ = false;
  if (result)
    kit::toast(window_, kit::kSuccess, fmt::format("价格表已更新,共 {} 个模型", *result));
  else
    kit::toast(window_, kit::kFailure, "更新失败:" + result.message());
  refresh();
}

}  // namespace zirozuru::pages::prices
