#include "pages/me/gateway.hpp"

#include "common/log.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/me_text.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

GatewayCard::GatewayCard(shell::Nav nav, QWidget* page, QWidget* window,
                         std::function<void()> render)
    : Card(page, window, std::move(render)), nav_(nav) {
  // Whether or not the page is on screen: the outcome of a saved port is told where the user is.
  connect(zirozuru_ui::link::pulse(), &zirozuru_ui::link::Pulse::changed, this,
          [this] { tell_port(); });
  port_ = form::text_field(page, "me-port", "端口", "18800", form::Number{});
  connect(port_.line.data(), &QLineEdit::returnPressed, this, [this] { save_port(); });

  auto* save = on_click(kit::button("me-port-save", "保存端口", kit::Style::primary), this,
                        [this] { save_port(); });
  lan_ = kit::toggle("me-lan", "允许局域网内的设备访问", false,
                     [this](bool on) { switched(set_lan(on)); });
  log_ = kit::toggle("me-log", "记录最近的请求", false,
                     [this](bool on) { switched(set_log_requests(on)); });
  launch_ =
      kit::toggle("me-launch", "登录系统时自动启动", false, [this](bool on) { toggle_launch(on); });
  awake_ = kit::toggle("me-awake", "网关运行时不让这台 Mac 休眠", false,
                       [this](bool on) { switched(set_keep_awake(on)); });
  awake_hint_ = named(kit::hint(""), "me-awake-hint");
  widget_ = kit::card({kit::heading("网关"), port_.show(), kit::alone(save), kit::divider(),
                       kit::with_hint(lan_, "同一网络里的其他设备,用你的本地密钥就能连上来。"),
                       kit::with_hint(log_, "只记模型、用量、耗时,不记对话内容。"),
                       kit::with_hint(launch_, "开机后在后台提供网关,不弹出窗口。"),
                       kit::column(4, {awake_, awake_hint_})});
}

void GatewayCard::fill(std::uint16_t port) { port_.set_text(std::to_string(port)); }

void GatewayCard::render(const model::Settings& s) {
  kit::set_checked(lan_, s.lan);
  kit::set_checked(log_, s.log_requests);
  // While the login item is being written the switch shows where it is going.
  kit::set_checked(launch_, launch_pending_.value_or(s.launch_at_login));
  kit::set_checked(awake_, s.keep_awake);
  const engine::Engine e = zirozuru::app_engine();
  kit::set_text(awake_hint_, awake_hint(e.keeping_awake(), e.keep_awake_problem()));
}

std::optional<std::string> GatewayCard::set_lan(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.lan = on; });
}
std::optional<std::string> GatewayCard::set_log_requests(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.log_requests = on; });
}
std::optional<std::string> GatewayCard::set_launch_at_login(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.launch_at_login = on; });
}
std::optional<std::string> GatewayCard::set_keep_awake(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.keep_awake = on; });
}
std::optional<std::string> GatewayCard::set_port(std::uint16_t port) {
  return zirozuru::app_engine().edit_settings([port](model::Settings& s) { s.port = port; });
}

void GatewayCard::switched(std::optional<std::string> refusal) {
  if (refusal) toast_error(*refusal);
  // The switch shows the stored setting, never a value of its own.
  render_page();
}

void GatewayCard::toggle_launch(bool on) {
  // One login-item write at a time; the switch shows the one on its way.
  if (launch_pending_) return render_page();
  const bool before = zirozuru::app_engine().settings().launch_at_login;
  launch_pending_ = on;
  render_page();
  zirozuru_ui::link::await_reply(
      this, window_,
      zirozuru::app_engine().run_blocking(
          [set = nav_.seams().set_launch_at_login, on] { return set(on); }),
      [on, before](GatewayCard* card, common::Status written, QWidget*) {
        card->on_login_item(on, before, std::move(written));
      });
}

void GatewayCard::on_login_item(bool on, bool before, common::Status written) {
  if (!written) {
    launch_pending_.reset();
    return switched(written.message());
  }
  auto refusal = set_launch_at_login(on);
  if (!refusal) {
    launch_pending_.reset();
    return switched(std::nullopt);
  }
  // The login item was written but the setting refused: put the item back as it was, so what
  // starts at login and the switch never disagree.
  launch_pending_ = before;
  render_page();
  zirozuru_ui::link::await_reply(
      this, window_,
      zirozuru::app_engine().run_blocking(
          [set = nav_.seams().set_launch_at_login, before] { return set(before); }),
      [refusal = std::move(*refusal)](GatewayCard* card, common::Status back, QWidget*) {
        if (!back)
          common::logger_for("zirozuru::pages")->warn("开机启动项没能恢复:{}", back.message());
        card->launch_pending_.reset();
        card->switched(refusal);
      });
}

void GatewayCard::save_port() {
  const auto port = parse_port(form::value(port_));
  if (!port) return toast_error(std::string(kPortMessage));
  if (auto refusal = set_port(*port)) {
    toast_error(*refusal);
  } else {
    port_saved_ = *port;
    tell_port();
  }
  render_page();
}

void GatewayCard::tell_port() {
  if (!port_saved_) return;
  const engine::Engine e = zirozuru::app_engine();
  // Saved over since (another save, a sync): that save tells its own outcome.
  if (e.settings().port != *port_saved_) return port_saved_.reset();
  const engine::GatewayStatus g = e.gateway();
  // Until the gateway's task has tried the port, what it reports is of the port before.
  if (g.gateway_on && (g.starting || g.port != *port_saved_)) return;
  port_saved_.reset();
  if (g.gateway_on && !g.running && !g.text.empty())
    toast_error(fmt::format("端口已保存,但网关没能启动:{}", g.text));
  else
    zirozuru_ui::link::notify_saved(window_, "端口已保存,网关会换到新端口");
}

}  // namespace zirozuru::pages::me
