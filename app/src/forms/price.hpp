#pragma once

// The price the user actually pays for one model of one provider, and optionally its context
// window and maximum output, over the price table. Prices left blank are completed from the price
// the model has now; all four blank gives the model back to the price table. The form reads the
// engine only when it opens.
//
// Thread safety: UI thread only (the text functions: any thread).

#include "common/result.hpp"
#include "engine/extras.hpp"
#include "form/form.hpp"
#include "forms/edit_page.hpp"
#include "model/config.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirozuru_ui::kit {
class Label;
}

namespace zirozuru::forms::price {

// Where the model's price comes from now, in `engine::extras::PriceState` order.
inline constexpr std::array<std::string_view, 3> STATE_TEXT{
    "现在用的是你自己填的价格。",
    "现在用的是价格表里的价格(已经乘了这个服务商的价格倍率)。",
    "价格表里没有这个模型,所以现在没有价格,它的请求不会算进费用。",
};

// A price as typed into a field: 3 → "3", 0.28 → "0.28".
std::string plain_price(double dollars);

// Empty: none; else a number not below 0, or "{label}写不对:写一个不小于 0 的数,如 3 或 0.28".
common::Result<std::optional<double>> parse_price(std::string_view text, std::string_view label);
// Empty: 0; else a whole count with an optional unit ("200k"), capped at 4294967295, or
// "{label}写不对:写一个整数,可以带单位,如 200000 或 200k".
common::Result<std::uint32_t> parse_tokens(std::string_view text, std::string_view label);

// The price to store from the four entries: none when all are empty; blanks taken from `base`;
// without a base the input and output prices are required and the cache prices default to input.
struct Entered {
  std::optional<double> input, output, cache_read, cache_write;
};
common::Result<std::optional<model::Price>> complete(const Entered& entered,
                                                     const std::optional<model::Price>& base);

class PriceForm : public EditPage {
  Q_OBJECT
 public:
  PriceForm(shell::Nav nav, QWidget* window, std::string provider_id, std::string model);

  std::string snapshot() const override;
  void save();
  // Back to the price table: no own price, no own limits.
  void reset();

  const std::string& provider_id() const { return provider_id_; }
  const std::string& model() const { return model_; }
  engine::extras::PriceState state() const { return state_; }

 private:
  std::optional<model::Price> base_;
  std::string provider_id_;
  std::string model_;
  std::string provider_name_;
  zirozuru_ui::form::Field input_, output_, cache_read_, cache_write_, context_, max_output_;
  bool has_own_ = false;
  engine::extras::PriceState state_ = engine::extras::PriceState::none;
};

}  // namespace zirozuru::forms::price
