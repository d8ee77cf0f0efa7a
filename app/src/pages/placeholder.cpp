/*
 * Builds simple pages that carry a title and a hint that the page is still being prepared. A tab
 * page gets just those two; a sub-page gets a back bar and keeps its push arguments, from which
 * `describe` draws the detail named in the hint. The guarded variant adds a text field and reports
 * its text as the snapshot.
 */
#include "pages/placeholder.hpp"

#include "kit/blocks.hpp"

#include <QLineEdit>

#include <fmt/format.h>

namespace zirozuru::pages {
namespace {

using zirozuru_ui::kit::Text;

// A line telling what the page was opened for, so a stand-in still shows where a push led.
std::string describe(const shell::Push& args) {
  // An absent id means a new entry: a `ProviderForm` without `provider_id` yields "新建", and the
  // hint then reads "这一页还在准备中(新建)。".
  const auto or_new = [](const std::optional<std::string>& id) { return id ? *id : std::string("新建"); };
  return std::visit(
      [&](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, shell::sub::ProviderForm>) return or_new(a.provider_id);
        else if constexpr (std::is_same_v<A, shell::sub::RouteForm>) return or_new(a.route_id);
        else if constexpr (std::is_same_v<A, shell::sub::ShareForm>) return or_new(a.code_id);
        else if constexpr (std::is_same_v<A, shell::sub::ShareDetail>) return a.code_id;
        else if constexpr (std::is_same_v<A, shell::sub::KeyForm>) return or_new(a.key_id);
        else if constexpr (std::is_same_v<A, shell::sub::PriceForm>) return fmt::format("{} · {}", a.provider_id, a.model);
        else if constexpr (std::is_same_v<A, shell::sub::RequestPage>) return a.record.model;
        else return {};
      },
      args);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a title; a value outside
// the enum yields an empty view.
std::string_view kind_title(shell::Kind kind) {
  switch (kind) {
    case shell::Kind::provider_form: return "服务商";
    case shell::Kind::route_form: return "路由";
    case shell::Kind::share_form: return "访问码";
    case shell::Kind::share_detail: return "访问码详情";
    case shell::Kind::privacy_page: return "隐私保护";
    case shell::Kind::rewrite_page: return "请求改写";
    case shell::Kind::keys_page: return "访问密钥";
    case shell::Kind::key_form: return "访问密钥设置";
    case shell::Kind::prices_page: return "模型价格";
    case shell::Kind::price_form: return "价格设置";
    case shell::Kind::import_page: return "导入服务商";
    case shell::Kind::request_page: return "请求详情";
  }
  return {};
}

Placeholder::Placeholder(std::string_view id, Text title) : Page(id) {
  add(zirozuru_ui::kit::figure(title));
  add(zirozuru_ui::kit::hint("这一页还在准备中。"));
}

Placeholder::Placeholder(std::string_view id, Text title, shell::Push args, shell::Nav nav, bool guarded)
    : Page(id), args_(std::move(args)) {
  // The lambda outlives the constructor, so it holds `nav` and `guarded` by value.
  add(zirozuru_ui::nav::back_bar(title, [nav, guarded] { guarded ? nav.leave() : nav.back(); }));
  // Reads `args_`, since `args` was moved from in the initializer list. Push types that `describe`
  // has no branch for give an empty string, and the hint then drops its parentheses.
  const std::string what = describe(*args_);
  add(zirozuru_ui::kit::hint(what.empty() ? std::string("这一页还在准备中。") : fmt::format("这一页还在准备中({})。", what)));
}

// Passes `true` for `guarded`, so the back button calls `nav.leave()` instead of `nav.back()`.
GuardedPlaceholder::GuardedPlaceholder(std::string_view id, Text title, shell::Push args, shell::Nav nav)
    : Placeholder(id, title, std::move(args), nav, true),
      field_(zirozuru_ui::form::text_field(this, "placeholder-field", "备注", "", zirozuru_ui::form::Plain{})) {
  add(field_.show());
}

// Reads the field live on each call; without a line edit the snapshot is empty.
std::string GuardedPlaceholder::snapshot() const {
  return field_.line ? field_.line->text().toStdString() : std::string();
}

}  // namespace zirozuru::pages
