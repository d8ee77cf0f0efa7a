#include "pages/me/devices.hpp"

#include "engine/engine.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "text/text.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

DevicesCard::DevicesCard(shell::Nav nav, QWidget* page, QWidget* window,
                         std::function<void()> render)
    : Card(page, window, std::move(render)), nav_(nav) {
  remove_code_ =
      form::text_field(page, "me-remove-code", "邮件里的验证码", "6 位数字", form::Number{});
  connect(remove_code_.line.data(), &QLineEdit::returnPressed, this, [this] { remove_device(); });

  devices_reload_ = on_click(
      kit::button("me-devices-reload", "刷新", kit::Style::ghost, kit::Size::small), this, [this] {
        reload_devices();
        render_page();
      });
  auto* header = kit::line(8, {kit::heading("我的设备")});
  kit::stretch(header);
  kit::add(header, devices_reload_);
  devices_notice_ = named(kit::notice(kit::Tone::danger, ""), "me-devices-error");
  device_list_ = named(kit::column(12), "me-devices");
  device_rows_.emplace(
      device_list_,
      [this](const std::string& id, const DeviceRow& d, std::size_t position) {
        return device_row(id, d, position);
      },
      [this](QWidget*, const std::string& id, const DeviceRow& d, std::size_t position) {
        update_device_row(id, d, position);
      });

  // It holds the account's address, which may be longer than a narrow window.
  removal_notice_ =
      named(kit::wrap_anywhere(kit::notice(kit::Tone::warning, "")), "me-remove-notice");
  remove_ok_ = on_click(kit::button("me-remove-ok", "确认移除", kit::Style::danger), this,
                        [this] { remove_device(); });
  auto* cancel =
      on_click(kit::button("me-remove-cancel", "取消"), this, [this] { cancel_remove(); });
  auto* buttons = kit::packed(8, {remove_ok_, cancel});
  removal_ = kit::column(12, {kit::divider(), removal_notice_, remove_code_.show(), buttons});

  widget_ = named(kit::card({header, devices_notice_, device_list_, removal_}), "me-devices-card");
}

void DevicesCard::render(const engine::account::AccountView& a) {
  using kit::set_text;
  using kit::show_if;
  if (!a.signed_in) {
    devices_.reset();
    devices_error_.reset();
    removing_.reset();
  } else if (!devices_ && !devices_error_ && !loading_devices_) {
    // The list loads by itself once after signing in (and when the page first shows signed in);
    // after a failure only "刷新" loads it again.
    loading_devices_ = true;
    QPointer<DevicesCard> self(this);
    kit::defer(this, [self] {
      if (self) self->reload_devices();
    });
  }
  show_if(widget_, a.signed_in);
  if (!a.signed_in) return;
  kit::set_button(devices_reload_, loading_devices_ ? "读取中…" : "刷新");
  kit::set_busy(devices_reload_, loading_devices_);
  show_if(devices_notice_, devices_error_.has_value());
  if (devices_error_) set_text(devices_notice_, fmt::format("读取设备失败:{}", *devices_error_));

  const std::int64_t now = nav_.seams().now_secs();
  std::vector<kit::Keyed<std::string, DeviceRow>::Item> rows;
  if (devices_) {
    for (const auto& d : *devices_) {
      rows.push_back({d.id, DeviceRow{d.name,
                                      fmt::format("最近 {} · 加入于 {}",
                                                  zirozuru_ui::text::ago(d.last_seen_at, now),
                                                  zirozuru_ui::text::date(d.created_at)),
                                      d.current}});
    }
  }
  device_rows_->set(std::move(rows));
  for (auto it = device_lines_.begin(); it != device_lines_.end();) {
    if (device_rows_->widget(it->first) == nullptr)
      it = device_lines_.erase(it);
    else
      ++it;
  }
  show_if(device_list_, devices_ && !devices_->empty());
  // The "移除" that asked for a code waits busy, keeping the keyboard; the others are off.
  for (const auto& [id, line] : device_lines_) {
    const bool asking = asking_ == id;
    kit::set_busy(line.remove, asking);
    kit::set_enabled(line.remove, asking || !device_busy_);
  }

  show_if(removal_, removing_.has_value());
  if (removing_)
    set_text(removal_notice_,
             fmt::format("要移除「{}」,先输入发到 {} 的验证码。", removing_->name, a.email));
  // Busy while the removal it sent runs; off while a code is asked for.
  kit::set_busy(remove_ok_, device_busy_ && !asking_);
  kit::set_enabled(remove_ok_, !asking_);
}

QWidget* DevicesCard::device_row(const std::string& id, const DeviceRow& d, std::size_t position) {
  using kit::show_if;
  DeviceLine line;
  line.divider = kit::divider();
  line.name = kit::ellipsis(kit::strong(d.name));
  line.name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  line.here = kit::badge("这台", kit::Tone::accent);
  auto* name_line = kit::packed(8, {line.name, line.here});
  line.hint = kit::hint(d.hint);
  line.remove = kit::destructive(
      kit::button("me-device-remove", position, "移除", kit::Style::ghost, kit::Size::small));
  // The device's name as it is when clicked, not as it was when the row was made.
  connect(line.remove, &QPushButton::clicked, this, [this, id] {
    if (const DeviceRow* now = device_rows_->find(id)) request_remove_code(id, now->name);
  });
  // The divider belongs to the row, so the list holds rows only; the first row hides it.
  auto* row = kit::column(
      12, {line.divider,
           kit::spread(kit::shrinkable(kit::column(2, {kit::shrinkable(name_line), line.hint})),
                       line.remove, 8)});
  show_if(line.divider, position > 0);
  show_if(line.here, d.current);
  show_if(line.remove, !d.current);
  // Every row has one: a screen reader says whose it is.
  kit::set_name(line.remove, "移除 " + d.name);
  device_lines_[id] = line;
  return row;
}

void DevicesCard::update_device_row(const std::string& id, const DeviceRow& d,
                                    std::size_t position) {
  using kit::set_text;
  using kit::show_if;
  auto it = device_lines_.find(id);
  if (it == device_lines_.end()) return;
  const DeviceLine& line = it->second;
  set_text(line.name, d.name);
  set_text(line.hint, d.hint);
  show_if(line.divider, position > 0);
  show_if(line.here, d.current);
  show_if(line.remove, !d.current);
  kit::set_id(line.remove, kit::indexed("me-device-remove", position));
  kit::set_name(line.remove, "移除 " + d.name);
}

void DevicesCard::forget() {
  devices_.reset();
  devices_error_.reset();
}

void DevicesCard::reload_devices() {
  loading_devices_ = true;
  zirozuru_ui::link::await_reply(
      this, window_, zirozuru::app_engine().account_devices(),
      [](DevicesCard* card, common::Result<std::vector<engine::account::DeviceView>> r, QWidget*) {
        card->on_devices(std::move(r));
      });
}

void DevicesCard::on_devices(common::Result<std::vector<engine::account::DeviceView>> r) {
  loading_devices_ = false;
  if (r) {
    devices_ = std::move(r).value();
    devices_error_.reset();
  } else {
    devices_error_ = r.message();
  }
  render_page();
}

void DevicesCard::request_remove_code(std::string id, std::string name) {
  if (device_busy_) return;
  device_busy_ = true;
  asking_ = id;
  render_page();
  auto pending = zirozuru::app_engine().account_device_code(id);
  zirozuru_ui::link::await_reply(this, window_, std::move(pending),
                                 [id = std::move(id), name = std::move(name)](
                                     DevicesCard* card, common::Result<cloud::CodeSent> r,
                                     QWidget*) { card->on_remove_code(id, name, std::move(r)); });
}

void DevicesCard::on_remove_code(const std::string& id, const std::string& name,
                                 common::Result<cloud::CodeSent> r) {
  device_busy_ = false;
  asking_.reset();
  if (r) {
    removing_ = Removing{id, name};
    remove_code_.set_text("");
    kit::toast(window_, kit::kSuccess, "验证码已发送到你的邮箱");
  } else {
    toast_error(r.message());
  }
  render_page();
  // The keyboard goes on where the removal does, as it does after a sign-in code, unless it has
  // left the card meanwhile.
  const QWidget* focus = widget_->window()->focusWidget();
  if (r && remove_code_.line && (focus == widget_ || widget_->isAncestorOf(focus)))
    remove_code_.line->setFocus(Qt::OtherFocusReason);
}

void DevicesCard::remove_device() {
  if (device_busy_ || !removing_) return;
  const std::string code = form::value(remove_code_);
  if (code.empty()) {
    toast_error("填邮件里的验证码");
    return;
  }
  device_busy_ = true;
  render_page();
  zirozuru_ui::link::await_reply(this, window_,
                                 zirozuru::app_engine().account_device_remove(removing_->id, code),
                                 [](DevicesCard* card, common::Result<void> r, QWidget*) {
                                   card->on_device_removed(std::move(r));
                                 });
}

void DevicesCard::on_device_removed(common::Result<void> r) {
  device_busy_ = false;
  if (r) {
    removing_.reset();
    kit::toast(window_, kit::kSuccess, "设备已移除");
    reload_devices();
  } else {
    // The device stays pending with the code as typed, so it can be corrected.
    toast_error(r.message());
  }
  render_page();
}

void DevicesCard::cancel_remove() {
  removing_.reset();
  render_page();
}

}  // namespace zirozuru::pages::me
