#pragma once

// The prices in effect for every model of every provider, where each comes from (the user's own,
// the price table, or none), the price table's state with its download, and the way into the price
// form. Every render reads the engine afresh and updates the page in place: one card per provider,
// one row per model, each touched only when what it shows changes.
//
// Thread safety: UI thread only (the text functions: any thread).

#include "engine/extras.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "pages/figures_text.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPushButton;

namespace zirozuru_ui::kit {
class Label;
template <class Key, class Data>
class Keyed;
}  // namespace zirozuru_ui::kit

namespace zirozuru::pages::prices {

// "自己填的" accent, "价格表" muted, "没有价格" amber.
Badge state_look(engine::extras::PriceState state);
// "输入 {} · 输出 {} · 缓存读 {} · 缓存写 {}(每百万 token)", or "没有价格".
std::string price_line(const std::optional<model::Price>& price);
// "上下文 {} · 最大输出 {}", either alone, or empty when neither is known.
std::string limits_line(std::uint32_t context, std::uint32_t max_output);

class PricesPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  PricesPage(shell::Nav nav, QWidget* window);
  ~PricesPage() override;

  void refresh();
  // Downloads the public price table (one at a time from this page).
  void refresh_catalog();
  void on_refreshed(const common::Result<std::size_t>& result);

  bool refreshing() const { return refreshing_; }

  // What one model row shows; `index` counts rows over the whole page (its element ids).
  struct RowShown {
    Badge state;
    bool priced = false;
    std::string price;
    std::string limits;
    // The provider's name: the same model under several providers is told apart by it.
    std::string provider;
    std::size_t index = 0;
    friend bool operator==(const RowShown&, const RowShown&) = default;
  };
  // A row is its model's; the same model twice under one provider keeps both rows apart.
  using RowKey = std::pair<std::string, std::size_t>;
  struct CardShown {
    std::string provider_name;
    std::vector<std::pair<RowKey, RowShown>> rows;
    friend bool operator==(const CardShown&, const CardShown&) = default;
  };
  using CardKey = std::pair<std::string, std::size_t>;

 private:
  struct Card;
  struct Row;

  QWidget* make_card(const CardKey& key);
  void show_card(const CardKey& key, const CardShown& shown);
  QWidget* make_row(Card& card, const std::string& provider_id, const RowKey& key);
  void show_row(Card& card, const RowKey& key, const RowShown& shown, std::size_t position);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  bool refreshing_ = false;

  zirozuru_ui::kit::Label* builtin_ = nullptr;
  zirozuru_ui::kit::Label* overlay_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QWidget* empty_ = nullptr;
  zirozuru_ui::kit::Label* unpriced_ = nullptr;
  std::unique_ptr<zirozuru_ui::kit::Keyed<CardKey, CardShown>> cards_;
  std::map<CardKey, std::unique_ptr<Card>> card_parts_;
};

}  // namespace zirozuru::pages::prices
