/*
 * Lets the user set their own price and limits for one provider's model. On opening, the
 * constructor takes the price now in effect as `base_` and shows it as hints, while values the
 * user set earlier go into the fields themselves. Saving parses the fields, lets `complete` fill
 * blank prices from `base_`, and hands the result to the engine. Resetting sends the engine no
 * price and zero limits through the same call.
 */
#include "forms/price.hpp"

#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "text/text.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

#include <limits>

using namespace Qt::StringLiterals;

namespace zirozuru::forms::price {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

// Ignores case for ASCII letters alone, whatever the locale; other bytes must match exactly.
// "GPT-4" equals "gpt-4".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string table_hint(std::optional<std::string> value) {
  return value ? "价格表:" + *value : std::string("如 3");
}

}  // namespace

// Drops the first character, the currency sign, so that the text can go back into a number field.
std::string plain_price(double dollars) { return zirozuru_ui::text::price(dollars).substr(1); }

// The two layers mean different things: an error is a text that cannot be read, an empty optional
// is a blank field. A typed 0 is therefore a real price and not a blank.
common::Result<std::optional<double>> parse_price(std::string_view text, std::string_view label) {
  if (text.empty()) return std::optional<double>{};
  if (auto v = zirozuru_ui::text::parse_number(text)) return std::optional<double>{*v};
  return common::err(fmt::format("{}写不对:写一个不小于 0 的数,如 3 或 0.28", label));
}

common::Result<std::uint32_t> parse_tokens(std::string_view text, std::string_view label) {
  if (text.empty()) return std::uint32_t{0};
  // Capped before the narrowing cast, which would otherwise wrap: 5000000000 becomes 4294967295
  // instead of 705032704.
  if (auto v = zirozuru_ui::text::parse_amount(text))
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
  return common::err(fmt::format("{}写不对:写一个整数,可以带单位,如 200000 或 200k", label));
}

common::Result<std::optional<model::Price>> complete(const Entered& in,
                                                     const std::optional<model::Price>& base) {
  // Four blanks mean no own price. This has to be tested before the base is used, or a blank form
  // would store a copy of the base as the user's price.
  if (!in.input && !in.output && !in.cache_read && !in.cache_write)
    return std::optional<model::Price>{};
  if (base) {
    // With a base of 3, 15, 0.3 and 3.75 and just the output typed as 12, the result is 3, 12, 0.3
    // and 3.75. The values are given in the member order of `model::Price`.
    return std::optional<model::Price>{model::Price{
        in.input.value_or(base->input), in.output.value_or(base->output),
        in.cache_read.value_or(base->cache_read), in.cache_write.value_or(base->cache_write)}};
  }
  if (!in.input) return common::err("输入价格要填");
  if (!in.output) return common::err("输出价格要填");
  // Input 3 and output 15 with blank cache prices give 3, 15, 3 and 3.
  return std::optional<model::Price>{model::Price{*in.input, *in.output,
                                                  in.cache_read.value_or(*in.input),
                                                  in.cache_write.value_or(*in.input)}};
}

// Reads the engine twice: the price rows give the price in effect and its state, the configuration
// gives what the user has set. Provider ids must match exactly, model names without regard to
// ASCII case.
PriceForm::PriceForm(shell::Nav nav, QWidget* window, std::string provider_id, std::string model)
    : EditPage(nav, window, "price-form"),
      provider_id_(std::move(provider_id)),
      model_(std::move(model)) {
  engine::Engine e = zirozuru::app_engine();
  std::optional<engine::extras::PriceRow> row;
  for (auto& r : e.price_rows())
    if (r.provider_id == provider_id_ && same_name(r.model, model_)) {
      row = std::move(r);
      break;
    }
  // Without a row, `base_` stays empty and `state_` stays `none`, so `complete` will insist on an
  // input and an output price.
  if (row) {
    base_ = row->price;
    state_ = row->price_state;
  }
  // Held in a local because `configured` points into it until the fields are filled.
  const model::Config config = e.config();
  const model::ModelCfg* configured = nullptr;
  // Stays as the name shown when no provider has this id.
  provider_name_ = "已删除的服务商";
  for (const auto& p : config.providers) {
    if (p.id != provider_id_) continue;
    provider_name_ = p.name;
    for (const auto& m : p.models)
      if (same_name(m.id, model_)) {
        configured = &m;
        break;
      }
    break;
  }

  // Takes a pointer to a member of `model::Price`, so the same lambda makes the hint for any of
  // the prices.
  const auto from_base = [&](double model::Price::*field) {
    return table_hint(base_ ? std::optional<std::string>(plain_price((*base_).*field))
                            : std::nullopt);
  };
  // A limit of 0 counts as unknown and gives no hint, just like a missing row.
  const auto limit_hint = [](std::optional<std::uint32_t> v) {
    return v && *v != 0 ? "价格表:" + util::compact_number(*v) : std::string();
  };
  input_ = form::text_field(this, "price-input", "输入价格(美元 / 百万 token)",
                            from_base(&model::Price::input), form::Number{});
  output_ = form::text_field(this, "price-output", "输出价格(美元 / 百万 token)",
                             from_base(&model::Price::output), form::Number{});
  cache_read_ = form::text_field(this, "price-cache-read",
                                 "缓存命中的输入价格(留空 = 按价格表;没有就和输入价格一样)",
                                 from_base(&model::Price::cache_read), form::Number{});
  cache_write_ = form::text_field(this, "price-cache-write",
                                  "写入缓存的输入价格(留空 = 按价格表;没有就和输入价格一样)",
                                  from_base(&model::Price::cache_write), form::Number{});
  context_ =
      form::text_field(this, "price-context", "上下文窗口(token,留空 = 按价格表)",
                       limit_hint(row ? std::optional(row->context) : std::nullopt), form::Plain{});
  max_output_ = form::text_field(this, "price-max-output", "最大输出(token,留空 = 按价格表)",
                                 limit_hint(row ? std::optional(row->max_output) : std::nullopt),
                                 form::Plain{});

  // Only the user's own values become field text; those from the price row stay hints. A field
  // left blank thus stays blank, and saving does not turn a limit from the table into an own one.
  if (configured != nullptr) {
    if (configured->price) {
      input_.set_text(plain_price(configured->price->input));
      output_.set_text(plain_price(configured->price->output));
      cache_read_.set_text(plain_price(configured->price->cache_read));
      cache_write_.set_text(plain_price(configured->price->cache_write));
    }
    if (configured->context != 0) context_.set_text(std::to_string(configured->context));
    if (configured->max_output != 0) max_output_.set_text(std::to_string(configured->max_output));
    // One own value is enough, even a lone context window, to offer the way back to the table.
    has_own_ = configured->price || configured->context != 0 || configured->max_output != 0;
  }

  begin("模型价格");
  // The state is the index into `STATE_TEXT`; the cap at 2 keeps an unexpected larger value inside
  // the three entries.
  auto* state = kit::hint(STATE_TEXT[std::min<std::size_t>(static_cast<std::size_t>(state_), 2)]);
  state->setObjectName(u"price-state"_s);
  // Names may run long without a space: they wrap anywhere rather than widen the form.
  add(kit::card({kit::wrap_anywhere(kit::strong(model_)),
                 kit::wrap_anywhere(kit::hint("服务商:" + provider_name_)), state}));
  QWidget* prices = add(kit::card(
      {kit::hint(
           "填的是你实际付的价格,单位美元 / 百万 token,不会再乘价格倍率。只想改其中几项,别的留空就按价格表补;"
           "四项都留空就是用价格表的。"),
       input_.show(), output_.show(), cache_read_.show(), cache_write_.show()}));
  QWidget* limits = add(kit::card(
      {kit::hint(
           "上下文窗口和最大输出会用在「/v1/models」的返回里,也用来把过大的最大输出压到上限(在「请求改写」里打开)。"),
       context_.show(), max_output_.show()}));
  // Cards without a heading are named for a screen reader, which reads the name when the
  // keyboard waits on one.
  kit::set_name(prices, "价格");
  kit::set_name(limits, "上下文与最大输出");
  Footer footer{.prefix = "price", .save = [this] { save(); }, .error_id = "price-error"};
  if (has_own_) {
    auto* reset_button = kit::destructive(
        kit::button("price-reset", "改回价格表", kit::Style::ghost, kit::Size::small));
    QObject::connect(reset_button, &QPushButton::clicked, this, [this] { reset(); });
    // This form sets no `remove`, so the reset button lands directly after cancel.
    footer.more.push_back(reset_button);
  }
  end(std::move(footer));
}

// The separator keeps a value tied to its field: "3" as input and "3" as output give different
// snapshots.
std::string PriceForm::snapshot() const {
  const QChar sep(0x1F);
  return QStringList{form::typed(input_),       form::typed(output_),  form::typed(cache_read_),
                     form::typed(cache_write_), form::typed(context_), form::typed(max_output_)}
      .join(sep)
      .toStdString();
}

// Nothing reaches the engine until the prices and both limits have been read. The first problem
// found goes to the red notice and the page stays open with what was typed.
void PriceForm::save() {
  Entered entered;
  // Pairs each field with the label for its error message and the member of `entered` it fills.
  // The order here decides which bad price is reported first.
  const std::array<std::tuple<const form::Field*, std::string_view, std::optional<double>*>, 4>
      prices{{
          {&input_, "输入价格", &entered.input},
          {&output_, "输出价格", &entered.output},
          {&cache_read_, "缓存命中的价格", &entered.cache_read},
          {&cache_write_, "写入缓存的价格", &entered.cache_write},
      }};
  for (const auto& [field, label, out] : prices) {
    auto v = parse_price(form::value(*field), label);
    if (!v) return show_error(v.message());
    *out = *v;
  }
  // `base_` is the price from when the page opened, the same one the hints show, so blanks are
  // filled with what the user saw.
  auto price = complete(entered, base_);
  if (!price) return show_error(price.message());
  // A blank limit comes back as 0, which the engine call below receives as no own limit.
  auto context = parse_tokens(form::value(context_), "上下文窗口");
  if (!context) return show_error(context.message());
  auto max_output = parse_tokens(form::value(max_output_), "最大输出");
  if (!max_output) return show_error(max_output.message());
  // The returned optional holds the reason for a refusal, so a value here means failure and an
  // empty one means success.
  if (auto refused = zirozuru::app_engine().set_model_price(provider_id_, model_, *price, *context,
                                                            *max_output))
    return show_error(*refused);
  zirozuru_ui::link::notify_saved(window_, "已保存");
  nav_.back();
}

// Ignores whatever is typed in the fields. A refusal appears as a toast, not in the red notice
// that `save` uses, and leaves the page open.
void PriceForm::reset() {
  if (auto refused =
          zirozuru::app_engine().set_model_price(provider_id_, model_, std::nullopt, 0, 0)) {
    kit::toast(window_, kit::kFailure, *refused);
    return;
  }
  zirozuru_ui::link::notify_saved(window_, "已改回价格表");
  // Leaves without the guard's question, since any typed values are meant to be dropped by the
  // reset.
  nav_.back();
}

}  // namespace zirozuru::forms::price
