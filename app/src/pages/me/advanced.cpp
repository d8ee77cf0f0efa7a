#include "pages/me/advanced.hpp"

#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "model/config.hpp"
#include "pages/me_text.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <limits>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

AdvancedCard::AdvancedCard(QWidget* page, QWidget* window, std::function<void()> render)
    : Card(page, window, std::move(render)) {
  attempts_ = form::text_field(page, "me-attempts", "一个请求最多试几次(换 Key 或服务商算一次)",
                               "4", form::Number{});
  first_byte_ =
      form::text_field(page, "me-first-byte", "等上游开口的时间上限(秒)", "90", form::Number{});
  idle_ =
      form::text_field(page, "me-idle", "流式回复中途停顿的时间上限(秒)", "120", form::Number{});
  proxy_ = form::text_field(page, "me-proxy", "全局上游代理(留空 = 直连)", "http://127.0.0.1:7890",
                            form::Url{});
  fallback_ =
      form::text_field(page, "me-fallback", "兜底模型(请求的模型找不到时改用它,留空 = 报错)",
                       "gpt-4o-mini", form::Plain{});
  for (const auto* f : {&attempts_, &first_byte_, &idle_, &proxy_, &fallback_})
    connect(f->line.data(), &QLineEdit::returnPressed, this, [this] { save_advanced(); });

  auto* save = on_click(kit::button("me-advanced-save", "保存", kit::Style::primary), this,
                        [this] { save_advanced(); });
  widget_ = kit::card({kit::heading("高级"),
                       kit::hint("尝试次数、超时、代理和兜底模型会随账号同步到你的其他设备。"),
                       attempts_.show(), first_byte_.show(), idle_.show(), proxy_.show(),
                       fallback_.show(), kit::alone(save)});
}

void AdvancedCard::fill(std::uint32_t attempts, std::uint64_t first_byte, std::uint64_t idle,
                        const std::string& proxy, const std::string& fallback) {
  attempts_.set_text(std::to_string(attempts));
  first_byte_.set_text(std::to_string(first_byte));
  idle_.set_text(std::to_string(idle));
  proxy_.set_text(proxy);
  fallback_.set_text(fallback);
}

std::optional<std::string> AdvancedCard::set_advanced(std::string proxy, std::string fallback,
                                                      std::uint64_t first_byte, std::uint64_t idle,
                                                      std::uint64_t attempts) {
  return zirozuru::app_engine().edit_settings([&](model::Settings& s) {
    s.upstream_proxy = std::move(proxy);
    s.fallback_model = std::move(fallback);
    s.first_byte_timeout_secs = first_byte;
    s.stream_idle_timeout_secs = idle;
    s.max_attempts = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(attempts, std::numeric_limits<std::uint32_t>::max()));
  });
}

void AdvancedCard::save_advanced() {
  const auto attempts = parse_count(form::value(attempts_), "尝试次数");
  if (!attempts) return toast_error(attempts.message());
  const auto first_byte = parse_count(form::value(first_byte_), "等待上游的时间");
  if (!first_byte) return toast_error(first_byte.message());
  const auto idle = parse_count(form::value(idle_), "流式停顿的时间");
  if (!idle) return toast_error(idle.message());
  if (auto refusal =
          set_advanced(form::value(proxy_), form::value(fallback_), *first_byte, *idle, *attempts))
    toast_error(*refusal);
  else
    zirozuru_ui::link::notify_saved(window_, "已保存");
  render_page();
}

}  // namespace zirozuru::pages::me
