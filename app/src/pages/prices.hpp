#pragma once

// The prices in effect for every model of every provider, where each comes from (the user's own,
// the price table, or none), the price table's state with its download, and the way into the price
// form. Every render reads the engine afresh.
//
// Thread safety: UI thread only (the text functions: any thread).

#include "engine/extras.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "pages/figures.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zirozuru::pages::prices {

// "自己填的" accent, "价格表" muted, "没有价格" amber.
Badge state_look(std::uint8_t state);
// "输入 {} · 输出 {} · 缓存读 {} · 缓存写 {}(每百万 token)", or "没有价格".
std::string price_line(const std::optional<model::Price>& price);
// "上下文 {} · 最大输出 {}", either alone, or empty when neither is known.
std::string limits_line(std::uint32_t context, std::uint32_t max_output);

class PricesPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  PricesPage(shell::Nav nav, QWidget* window);

  void refresh();
  // Downloads the public price table (one at a time from this page).
  void refresh_catalog();
  void on_refreshed(const common::Result<std::size_t>& result);

  bool refreshing() const { return refreshing_; }

 private:
  QWidget* build();

  shell::Nav nav_;
  QPointer<QWidget> window_;
  bool refreshing_ = false;
};

}  // namespace zirozuru::pages::prices
