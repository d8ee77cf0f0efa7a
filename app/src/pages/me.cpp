#include "pages/me.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "text/text.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "link/timers.hpp"
#include "pages/me_text.hpp"
#include "pages/privacy_labels.hpp"
#include "platform.hpp"

#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace zirozuru::pages::me {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;
using kit::set_button;
using kit::set_text;
using kit::set_tone;
using kit::show_if;
using std::chrono::milliseconds;

template <class Fn>
QPushButton* on_click(QPushButton* b, QObject* context, Fn fn) {
  QObject::connect(b, &QPushButton::clicked, context, std::move(fn));
  return b;
}

// A row's left side: a column that may shrink to nothing, so the button on the right keeps its
// room however long the text is.
QWidget* shrinking(QWidget* w) {
  w->setMinimumWidth(0);
  w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return w;
}

// A line of a shrinking cell that takes the free width and a control on the right.
QWidget* split_row(float gap, QWidget* left, QWidget* right) {
  auto* r = kit::line(gap);
  qobject_cast<QBoxLayout*>(r->layout())->addWidget(shrinking(left), 1);
  if (right != nullptr) kit::add(r, right);
  return r;
}

template <class W>
W* named(W* w, const char* id) {
  w->setObjectName(QString::fromLatin1(id));
  return w;
}

QWidget* heading_card(std::string_view title) { return kit::card({kit::heading(title)}); }

}  // namespace

MePage::Loaded MePage::loaded_from(const model::Settings& s) {
  return Loaded{s.upstream_proxy, s.fallback_model, s.first_byte_timeout_secs, s.stream_idle_timeout_secs,
                s.max_attempts, s.port};
}

MePage::MePage(shell::Nav nav, QWidget* window) : Page("me-page"), nav_(nav), window_(window) {
  zirozuru_ui::link::follow(this, [this] { render(); });
  // Whether or not the page is on screen: the outcome of a saved port is told where the user is.
  connect(zirozuru_ui::link::pulse(), &zirozuru_ui::link::Pulse::changed, this, [this] { tell_port(); });
  loaded_ = loaded_from(zirozuru::app_engine().settings());

  email_ = form::text_field(this, "me-email", "邮箱", "name@example.com", form::Email{});
  code_ = form::text_field(this, "me-code", "邮件里的验证码", "6 位数字", form::Number{});
  remove_code_ = form::text_field(this, "me-remove-code", "邮件里的验证码", "6 位数字", form::Number{});
  port_ = form::text_field(this, "me-port", "端口", "18800", form::Number{});
  attempts_ = form::text_field(this, "me-attempts", "一个请求最多试几次(换 Key 或服务商算一次)", "4", form::Number{});
  first_byte_ = form::text_field(this, "me-first-byte", "等上游开口的时间上限(秒)", "90", form::Number{});
  idle_ = form::text_field(this, "me-idle", "流式回复中途停顿的时间上限(秒)", "120", form::Number{});
  proxy_ = form::text_field(this, "me-proxy", "全局上游代理(留空 = 直连)", "http://127.0.0.1:7890", form::Url{});
  fallback_ = form::text_field(this, "me-fallback", "兜底模型(请求的模型找不到时改用它,留空 = 报错)", "gpt-4o-mini",
                               form::Plain{});
  import_text_ = form::text_field(this, "me-import", "要导入的配置", "把导出的配置粘贴在这里", form::Lines{4});
  fill_fields();

  const auto enter = [this](const form::Field& f, void (MePage::*action)()) {
    connect(f.line.data(), &QLineEdit::returnPressed, this, [this, action] { (this->*action)(); });
  };
  enter(email_, &MePage::send_code);
  enter(code_, &MePage::verify_code);
  enter(remove_code_, &MePage::remove_device);
  enter(port_, &MePage::save_port);
  for (const auto* f : {&attempts_, &first_byte_, &idle_, &proxy_, &fallback_}) enter(*f, &MePage::save_advanced);

  add(kit::figure("我的"));
  add(account_card());
  add(devices_card());
  add(delete_card());
  add(links_card());
  add(gateway_card());
  add(tools_card());
  add(advanced_card());
  add(backup_card());
  add(appearance_card());
  add(about_card());
  render();
}

void MePage::fill_fields() {
  port_.set_text(std::to_string(loaded_.port));
  attempts_.set_text(std::to_string(loaded_.attempts));
  first_byte_.set_text(std::to_string(loaded_.first_byte));
  idle_.set_text(std::to_string(loaded_.idle));
  proxy_.set_text(loaded_.proxy);
  fallback_.set_text(loaded_.fallback);
}

// ---- Cards, made once.

QWidget* MePage::account_card() {
  auto* c = heading_card("账号");

  send_ = on_click(kit::button("me-send-code", "发送验证码"), this, [this] { send_code(); });
  login_ = on_click(kit::button("me-login", "登录", kit::Style::primary), this, [this] { verify_code(); });
  code_hint_ = named(kit::hint(""), "me-code-hint");
  code_box_ = kit::column(12, {code_hint_, code_.show(), kit::alone(login_)});
  account_notice_ = named(kit::notice(2, ""), "me-account-error");
  signed_out_ = kit::column(12, {kit::hint("登录后,服务商和路由会加密同步到你所有的设备,也可以创建访问码分享给别人。不用密码,只要邮箱验证码。"),
                                 email_.show(), kit::alone(send_), code_box_, account_notice_});

  email_value_ = named(kit::text(""), "me-account-email");
  sync_badge_ = named(kit::badge("", 0), "me-sync-badge");
  expired_notice_ =
      named(kit::notice(1, "登录已经失效,需要重新登录。先退出这台设备,再用邮箱验证码登录一次(本机的配置不会丢)。"), "me-expired");
  sync_notice_ = named(kit::notice(2, ""), "me-sync-error");
  summary_ = named(kit::hint(""), "me-sync-summary");
  oversize_ = named(kit::notice(1, ""), "me-oversize");
  sync_ = on_click(kit::button("me-sync", "立即同步"), this, [this] { sync_now(); });
  logout_ = on_click(kit::button("me-logout", "退出这台设备"), this, [this] {
    QPointer<MePage> self(this);
    kit::confirm(window_, "退出这台设备?", "本机的服务商和路由会留着,只是不再同步,也不能管理访问码。", "退出", false,
                 [self](QWidget*) {
                   if (self) self->logout();
                 });
  });
  auto* logout_all = on_click(kit::button("me-logout-all", "退出所有设备", kit::Style::danger), this, [this] {
    kit::confirm(window_, "退出所有设备?", "所有登录了这个账号的设备都会退出。各设备上的配置不会丢,但要重新登录才能同步。", "全部退出",
                 true, [](QWidget* w) { zirozuru_ui::link::notify_result(w, zirozuru::app_engine().account_logout(true), "已退出所有设备"); });
  });
  signed_in_ = kit::column(12, {kit::row("邮箱", email_value_), kit::row("同步", sync_badge_), expired_notice_, sync_notice_,
                                summary_, oversize_, kit::flow(8, {sync_, logout_, logout_all})});
  kit::add(c, signed_out_);
  kit::add(c, signed_in_);
  return c;
}

QWidget* MePage::devices_card() {
  devices_reload_ = on_click(kit::button("me-devices-reload", "刷新", kit::Style::ghost, kit::Size::small), this, [this] {
    reload_devices();
    render();
  });
  auto* header = kit::line(8, {kit::heading("我的设备")});
  kit::stretch(header);
  kit::add(header, devices_reload_);
  devices_notice_ = named(kit::notice(2, ""), "me-devices-error");
  device_list_ = named(kit::column(12), "me-devices");
  device_rows_.emplace(
      device_list_,
      [this](const std::string& id, const DeviceRow& d, std::size_t position) { return device_row(id, d, position); },
      [this](QWidget*, const std::string& id, const DeviceRow& d, std::size_t position) {
        update_device_row(id, d, position);
      });

  removal_notice_ = named(kit::notice(1, ""), "me-remove-notice");
  remove_ok_ = on_click(kit::button("me-remove-ok", "确认移除", kit::Style::danger), this, [this] { remove_device(); });
  auto* cancel = on_click(kit::button("me-remove-cancel", "取消"), this, [this] { cancel_remove(); });
  auto* buttons = kit::line(8, {remove_ok_, cancel});
  kit::stretch(buttons);
  removal_ = kit::column(12, {kit::divider(), removal_notice_, remove_code_.show(), buttons});

  devices_card_ = named(kit::card({header, devices_notice_, device_list_, removal_}), "me-devices-card");
  return devices_card_;
}

QWidget* MePage::delete_card() {
  auto* del = on_click(kit::button("me-delete", "删除账号", kit::Style::danger), this, [this] {
    kit::confirm(window_, "删除账号?", "云端的同步数据和所有访问码都会被删除,不能恢复。别人手里的访问码会立刻失效。", "删除", true,
                 [](QWidget* w) { zirozuru_ui::link::notify_result(w, zirozuru::app_engine().account_delete(), "账号已删除"); });
  });
  delete_card_ = kit::card({kit::heading("删除账号"),
                            kit::hint("会删除云端的账号数据(同步的配置、访问码)。各设备上的本地配置不受影响。"), kit::alone(del)});
  return delete_card_;
}

QWidget* MePage::links_card() {
  auto* c = heading_card("网关功能");
  const auto link_row = [this, c](std::string_view title, kit::Label* status, std::string_view id, std::string_view label,
                                  shell::Push target, bool first) {
    if (!first) kit::add(c, kit::divider());
    auto* b = kit::button(id, label);
    const shell::Nav nav = nav_;
    connect(b, &QPushButton::clicked, this, [nav, target] { nav.push(target); });
    kit::add(c, split_row(10, kit::column(2, {kit::strong(title), status}), b));
  };
  privacy_hint_ = named(kit::hint(""), "me-privacy-status");
  rewrite_hint_ = named(kit::hint(""), "me-rewrite-status");
  keys_hint_ = named(kit::hint(""), "me-keys-status");
  prices_hint_ = named(kit::hint(""), "me-prices-status");
  link_row("隐私遮蔽", privacy_hint_, "me-privacy", "设置", shell::sub::PrivacyPage{}, true);
  link_row("请求改写", rewrite_hint_, "me-rewrite", "设置", shell::sub::RewritePage{}, false);
  link_row("访问密钥", keys_hint_, "me-keys", "管理", shell::sub::KeysPage{}, false);
  link_row("模型价格", prices_hint_, "me-prices", "查看", shell::sub::PricesPage{}, false);
  link_row("导入本机配置", kit::hint("读取 Claude Code、Codex、OpenCode 里已经配好的服务商"), "me-import-local", "导入",
           shell::sub::ImportPage{}, false);
  return c;
}

QWidget* MePage::gateway_card() {
  auto* save = on_click(kit::button("me-port-save", "保存端口", kit::Style::primary), this, [this] { save_port(); });
  lan_ = kit::toggle("me-lan", "允许局域网内的设备访问", false, [this](bool on) { switched(set_lan(on)); });
  log_ = kit::toggle("me-log", "记录最近的请求", false, [this](bool on) { switched(set_log_requests(on)); });
  launch_ = kit::toggle("me-launch", "登录系统时自动启动", false, [this](bool on) { toggle_launch(on); });
  awake_ = kit::toggle("me-awake", "网关运行时不让这台 Mac 休眠", false, [this](bool on) { switched(set_keep_awake(on)); });
  awake_hint_ = named(kit::hint(""), "me-awake-hint");
  return kit::card({kit::heading("网关"), port_.show(), kit::alone(save), kit::divider(),
                    kit::with_hint(lan_, "同一网络里的其他设备,用你的本地密钥就能连上来。"),
                    kit::with_hint(log_, "只记模型、用量、耗时,不记对话内容。"),
                    kit::with_hint(launch_, "开机后在后台提供网关,不弹出窗口。"), kit::column(4, {awake_, awake_hint_})});
}

QWidget* MePage::tools_card() {
  auto* c = kit::card({kit::heading("接入工具"),
                       kit::hint("把这个网关的地址和本地密钥写进工具自己的配置文件。只改这两项、别的内容不动;第一次改之前会记下原样,可以随时还原。")});
  for (unsigned i = 0; i < tools_.size(); ++i) {
    ToolRow& row = tools_[i];
    row.badge = kit::badge("", 4);
    row.badge->setObjectName(kit::indexed("tool-status", i));
    row.path = kit::ellipsis(kit::hint(""));
    row.path->setObjectName(kit::indexed("tool-path", i));
    row.apply = on_click(kit::button("tool-apply", i, "写入配置"), this, [this, i] { apply_tool(i); });
    row.restore = on_click(kit::button("tool-restore", i, "还原", kit::Style::ghost, kit::Size::small), this, [this, i] {
      const std::string_view name = kAgentNames[i];
      QPointer<MePage> self(this);
      kit::confirm(window_, fmt::format("还原 {} 的配置?", name), "把写入前的原样放回去,别的内容不动。", "还原", false,
                   [self, i](QWidget*) {
                     if (self) self->restore_tool(i);
                   });
    });
    auto* title = kit::line(8, {kit::strong(kAgentNames[i]), row.badge});
    kit::stretch(title);
    kit::add(c, kit::divider());
    kit::add(c, kit::column(6, {title, row.path, kit::flow(8, {row.apply, row.restore})}));
  }
  return c;
}

QWidget* MePage::advanced_card() {
  auto* save = on_click(kit::button("me-advanced-save", "保存", kit::Style::primary), this, [this] { save_advanced(); });
  return kit::card({kit::heading("高级"), kit::hint("尝试次数、超时、代理和兜底模型会随账号同步到你的其他设备。"), attempts_.show(),
                    first_byte_.show(), idle_.show(), proxy_.show(), fallback_.show(), kit::alone(save)});
}

QWidget* MePage::backup_card() {
  auto* exp = on_click(kit::button("me-export", "复制配置"), this, [this] {
    kit::confirm(window_, "复制配置?", "复制的文字里有你所有服务商的 API Key(明文),不要发给别人,用完记得清掉剪贴板。", "复制", false,
                 // The export holds every API key in clear: it goes to the clipboard and nowhere else.
                 [](QWidget* w) { kit::copy(w, zirozuru::app_engine().export_config(), "配置"); });
  });
  auto* paste = on_click(kit::button("me-import-paste", "粘贴"), this, [this] { paste_import(); });
  auto* run = on_click(kit::button("me-import-run", "导入", kit::Style::primary), this, [this] { import(); });
  return kit::card({kit::heading("备份与迁移"),
                    kit::hint("把服务商、路由和隐私遮蔽与请求改写的设置(包含 API Key)导出成一段文字,换电脑或做备份时再导入。导入时 id "
                              "相同的服务商和路由会被覆盖,遮蔽与改写设置整份替换,别的都不动。访问密钥只属于这台设备,不在里面。"),
                    kit::alone(exp), kit::divider(), import_text_.show(), kit::flow(8, {paste, run})});
}

QWidget* MePage::appearance_card() {
  std::vector<kit::Text> items;
  for (auto t : kThemes) items.emplace_back(theme_label(t));
  theme_ = new kit::Segmented("me-theme", items, 0, [this](int position) {
    if (auto refusal = set_theme(theme_at(position))) toast_error(*refusal);
    render();
  });
  auto* holder = kit::line(0, {theme_});
  kit::stretch(holder);
  return kit::card({kit::heading("外观"), holder});
}

QWidget* MePage::about_card() {
  update_ = on_click(kit::button("me-update", "检查更新"), this, [this] { check_update(); });
  auto* site = on_click(kit::button("me-site", "打开官网"), this, [this] { open_site(); });
  events_ = on_click(kit::button("me-events", "查看日志"), this, [this] { toggle_events(); });
  event_log_ = named(kit::column(8), "me-event-log");
  event_rows_.emplace(
      event_log_, [](const EventKey& key, const std::monostate&, std::size_t) { return event_line(key); },
      [](QWidget*, const EventKey&, const std::monostate&, std::size_t) {});
  return kit::card({kit::heading("关于"), kit::row("版本", kit::text(update::kCurrentVersion)),
                    kit::flow(8, {update_, site, events_}), event_log_});
}

// ---- Rendering.

void MePage::render() {
  const model::Settings settings = zirozuru::app_engine().settings();
  if (const Loaded now = loaded_from(settings); now != loaded_) {
    loaded_ = now;
    fill_fields();
  }
  const engine::account::AccountView account = zirozuru::app_engine().account();
  if (!account.signed_in) {
    devices_.reset();
    devices_error_.reset();
    removing_.reset();
  } else if (!devices_ && !devices_error_ && !loading_devices_) {
    // The list loads by itself once after signing in (and when the page first shows signed in);
    // after a failure only "刷新" loads it again.
    loading_devices_ = true;
    QPointer<MePage> self(this);
    kit::defer(this, [self] {
      if (self) self->reload_devices();
    });
  }
  render_account(account);
  render_devices(account);
  render_links();
  render_settings(settings);
  render_tools();
  render_events();
}

std::optional<milliseconds> MePage::resend_left() const {
  if (!resend_at_) return std::nullopt;
  const milliseconds left = *resend_at_ - nav_.seams().monotonic();
  if (left.count() <= 0) return std::nullopt;
  return left;
}

void MePage::render_account(const engine::account::AccountView& a) {
  show_if(signed_out_, !a.signed_in);
  show_if(signed_in_, a.signed_in);
  // Set signed out too: the sign-out it waited for has just ended.
  set_button(logout_, logging_out_ ? "退出中…" : "退出这台设备", !logging_out_);
  if (!a.signed_in) {
    const auto left = resend_left();
    set_button(send_, send_code_label(sending_, left, code_email_.has_value()), !sending_ && !left);
    show_if(code_box_, code_email_.has_value());
    if (code_email_) set_text(code_hint_, fmt::format("验证码已发到 {}(几分钟内有效)。", *code_email_));
    set_button(login_, verifying_ ? "登录中…" : "登录", !verifying_);
    show_if(account_notice_, account_error_.has_value());
    if (account_error_) set_text(account_notice_, *account_error_);
    return;
  }
  set_text(email_value_, a.email);
  const Badge badge = sync_badge(a, nav_.seams().now_secs());
  set_text(sync_badge_, badge.text);
  set_tone(sync_badge_, badge.tone);
  show_if(expired_notice_, a.expired);
  show_if(sync_notice_, !a.expired && !a.error.empty());
  if (!a.error.empty()) set_text(sync_notice_, a.error);
  show_if(summary_, !a.meeting.empty());
  set_text(summary_, a.meeting);
  show_if(oversize_, a.oversize > 0);
  if (a.oversize > 0) set_text(oversize_, fmt::format("有 {} 项太大,放不进账号,只留在这台设备上。", a.oversize));
  kit::set_enabled(sync_, !a.syncing);
}

void MePage::render_devices(const engine::account::AccountView& a) {
  show_if(devices_card_, a.signed_in);
  show_if(delete_card_, a.signed_in);
  if (!a.signed_in) return;
  set_button(devices_reload_, loading_devices_ ? "读取中…" : "刷新", !loading_devices_);
  show_if(devices_notice_, devices_error_.has_value());
  if (devices_error_) set_text(devices_notice_, fmt::format("读取设备失败:{}", *devices_error_));

  const std::int64_t now = nav_.seams().now_secs();
  std::vector<kit::Keyed<std::string, DeviceRow>::Item> rows;
  if (devices_) {
    for (const auto& d : *devices_) {
      rows.push_back({d.id, DeviceRow{d.name,
                                      fmt::format("最近 {} · 加入于 {}", zirozuru_ui::text::ago(d.last_seen_at, now),
                                                  zirozuru_ui::text::date(d.created_at)),
                                      d.current}});
    }
  }
  device_rows_->set(std::move(rows));
  for (auto it = device_lines_.begin(); it != device_lines_.end();) {
    if (device_rows_->widget(it->first) == nullptr) it = device_lines_.erase(it);
    else ++it;
  }
  show_if(device_list_, devices_ && !devices_->empty());
  for (const auto& [id, line] : device_lines_) kit::set_enabled(line.remove, !device_busy_);

  show_if(removal_, removing_.has_value());
  if (removing_) set_text(removal_notice_, fmt::format("要移除「{}」,先输入发到 {} 的验证码。", removing_->name, a.email));
  kit::set_enabled(remove_ok_, !device_busy_);
}

void MePage::render_links() {
  const engine::Engine e = zirozuru::app_engine();
  set_text(privacy_hint_, privacy::status_text(e.policies().mask).text);
  set_text(rewrite_hint_, rewrite_status(e.policies()));
  set_text(keys_hint_, keys_status(e.keys().size()));
  std::size_t unpriced = 0;
  for (const auto& row : e.price_rows())
    if (row.price_state == engine::extras::kNoPrice) ++unpriced;
  const engine::CatalogInfo catalog = e.catalog_info();
  set_text(prices_hint_, prices_status(unpriced, catalog.builtin, catalog.downloaded));
}

void MePage::render_settings(const model::Settings& s) {
  kit::set_checked(lan_, s.lan);
  kit::set_checked(log_, s.log_requests);
  // While the login item is being written the switch shows where it is going.
  kit::set_checked(launch_, launch_pending_.value_or(s.launch_at_login));
  kit::set_checked(awake_, s.keep_awake);
  const engine::Engine e = zirozuru::app_engine();
  set_text(awake_hint_, awake_hint(e.keeping_awake(), e.keep_awake_problem()));
  theme_->set_selected(theme_position(s.theme));
}

void MePage::render_tools() {
  // The engine's copy: the agents' files are read on its threads, never here.
  const engine::AgentStatuses statuses = zirozuru::app_engine().agent_statuses();
  for (unsigned i = 0; i < tools_.size(); ++i) {
    const agents::Status& st = statuses[i];
    ToolRow& row = tools_[i];
    const Badge badge = tool_badge(st.found, st.connected);
    kit::set_badge(row.badge, badge.text, badge.tone);
    set_text(row.path, st.path);
    set_button(row.apply, st.connected ? "重新写入" : "写入配置", true);
    show_if(row.restore, st.can_restore);
  }
}

void MePage::render_events() {
  set_button(update_, checking_update_ ? "检查中…" : "检查更新", !checking_update_);
  set_button(events_, show_events_ ? "收起日志" : "查看日志", true);
  show_if(event_log_, show_events_);
  // A hidden log is neither read nor updated; it catches up when shown.
  if (!show_events_) return;
  std::vector<common::Event> events = zirozuru::app_engine().events();
  // Identical entries are told apart by how many like them came before, counted from the oldest,
  // so a new entry never changes the key of one already shown.
  std::map<EventKey, std::size_t> seen;
  std::vector<kit::Keyed<EventKey, std::monostate>::Item> rows(events.size());
  for (std::size_t i = events.size(); i-- > 0;) {
    const auto& ev = events[i];
    EventKey key{.time = ev.time, .category = std::string(ev.category), .level = ev.level, .text = ev.text};
    key.repeat = seen[key]++;
    rows[i] = {std::move(key), {}};
  }
  if (rows.size() > 100) rows.resize(100);
  if (rows.empty()) rows.push_back({EventKey{.none = true}, {}});
  event_rows_->set(std::move(rows));
}

QWidget* MePage::event_line(const EventKey& ev) {
  if (ev.none) return kit::hint("还没有记录。");
  auto* line = new QWidget;
  line->setObjectName("me-event");
  auto* l = new QHBoxLayout(line);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  l->addWidget(kit::hint(zirozuru_ui::text::time_of_day(ev.time)), 0, Qt::AlignTop);
  l->addWidget(kit::badge(ev.category, event_tone(ev.level)), 0, Qt::AlignTop);
  auto* text = kit::text(ev.text);
  text->setMinimumWidth(0);
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  l->addWidget(text, 1, Qt::AlignTop);
  return line;
}

QWidget* MePage::device_row(const std::string& id, const DeviceRow& d, std::size_t position) {
  DeviceLine line;
  line.divider = kit::divider();
  line.name = kit::ellipsis(kit::strong(d.name));
  line.name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  line.here = kit::badge("这台", 3);
  auto* name_line = kit::line(8, {line.name, line.here});
  kit::stretch(name_line);
  line.hint = kit::hint(d.hint);
  line.remove = kit::button("me-device-remove", position, "移除", kit::Style::ghost, kit::Size::small);
  // The device's name as it is when clicked, not as it was when the row was made.
  connect(line.remove, &QPushButton::clicked, this, [this, id] {
    if (const DeviceRow* now = device_rows_->find(id)) request_remove_code(id, now->name);
  });
  // The divider belongs to the row, so the list holds rows only; the first row hides it.
  auto* row =
      kit::column(12, {line.divider, split_row(8, kit::column(2, {shrinking(name_line), line.hint}), line.remove)});
  show_if(line.divider, position > 0);
  show_if(line.here, d.current);
  show_if(line.remove, !d.current);
  device_lines_[id] = line;
  return row;
}

void MePage::update_device_row(const std::string& id, const DeviceRow& d, std::size_t position) {
  auto it = device_lines_.find(id);
  if (it == device_lines_.end()) return;
  const DeviceLine& line = it->second;
  set_text(line.name, d.name);
  set_text(line.hint, d.hint);
  show_if(line.divider, position > 0);
  show_if(line.here, d.current);
  show_if(line.remove, !d.current);
  kit::set_id(line.remove, kit::indexed("me-device-remove", position));
}

// ---- Account.

void MePage::send_code() {
  if (sending_ || resend_left()) return;
  const auto email = login_email(form::value(email_));
  if (!email) {
    account_error_ = "填一个有效的邮箱";
    render();
    return;
  }
  sending_ = true;
  account_error_.reset();
  render();
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_send_code(*email),
                                [email = *email](MePage* page, common::Result<cloud::CodeSent> r, QWidget*) {
                                  page->on_code_sent(email, std::move(r));
                                });
}

void MePage::on_code_sent(const std::string& email, common::Result<cloud::CodeSent> r) {
  sending_ = false;
  if (r) {
    code_email_ = email;
    resend_at_ = nav_.seams().monotonic() + std::chrono::seconds(r->resend_after);
    kit::toast(window_, kit::kSuccess, "验证码已发送,请查收邮件");
    schedule_resend_tick();
    QPointer<MePage> self(this);
    kit::defer(this, [self] {
      if (self && self->code_.line) self->code_.line->setFocus(Qt::OtherFocusReason);
    });
  } else {
    account_error_ = r.message();
  }
  render();
}

void MePage::schedule_resend_tick() {
  nav_.seams().timers->once(std::chrono::seconds(1), this, [this] { on_resend_tick(); });
}

void MePage::on_resend_tick() {
  render();
  if (resend_left()) schedule_resend_tick();
}

void MePage::verify_code() {
  if (verifying_ || !code_email_) return;
  const std::string code = form::value(code_);
  if (code.empty()) {
    account_error_ = "填邮件里的验证码";
    render();
    return;
  }
  verifying_ = true;
  account_error_.reset();
  render();
  // The address the code went to, whatever "me-email" says now.
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_verify(*code_email_, code),
                                [](MePage* page, common::Result<engine::account::LoggedIn> r, QWidget*) {
                                  page->on_verified(std::move(r));
                                });
}

void MePage::on_verified(common::Result<engine::account::LoggedIn> r) {
  verifying_ = false;
  if (r) {
    kit::toast(window_, kit::kSuccess, r->is_new ? "账号已创建,已登录" : "登录成功");
    code_email_.reset();
    resend_at_.reset();
    code_.set_text("");
    // The new account's devices load at the next render.
    devices_.reset();
    devices_error_.reset();
  } else {
    account_error_ = r.message();
  }
  render();
}

void MePage::reload_devices() {
  loading_devices_ = true;
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_devices(),
                                [](MePage* page, common::Result<std::vector<engine::account::DeviceView>> r, QWidget*) {
                                  page->on_devices(std::move(r));
                                });
}

void MePage::on_devices(common::Result<std::vector<engine::account::DeviceView>> r) {
  loading_devices_ = false;
  if (r) {
    devices_ = std::move(r).value();
    devices_error_.reset();
  } else {
    devices_error_ = r.message();
  }
  render();
}

void MePage::request_remove_code(const std::string& id, const std::string& name) {
  device_busy_ = true;
  render();
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_device_code(id),
                                [id, name](MePage* page, common::Result<cloud::CodeSent> r, QWidget*) {
                                  page->on_remove_code(id, name, std::move(r));
                                });
}

void MePage::on_remove_code(const std::string& id, const std::string& name, common::Result<cloud::CodeSent> r) {
  device_busy_ = false;
  if (r) {
    removing_ = Removing{id, name};
    remove_code_.set_text("");
    kit::toast(window_, kit::kSuccess, "验证码已发送到你的邮箱");
  } else {
    toast_error(r.message());
  }
  render();
}

void MePage::remove_device() {
  if (device_busy_ || !removing_) return;
  const std::string code = form::value(remove_code_);
  if (code.empty()) {
    toast_error("填邮件里的验证码");
    return;
  }
  device_busy_ = true;
  render();
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_device_remove(removing_->id, code),
                                [](MePage* page, common::Result<void> r, QWidget*) { page->on_device_removed(std::move(r)); });
}

void MePage::on_device_removed(common::Result<void> r) {
  device_busy_ = false;
  if (r) {
    removing_.reset();
    kit::toast(window_, kit::kSuccess, "设备已移除");
    reload_devices();
  } else {
    // The device stays pending with the code as typed, so it can be corrected.
    toast_error(r.message());
  }
  render();
}

void MePage::cancel_remove() {
  removing_.reset();
  render();
}

void MePage::logout() {
  if (logging_out_) return;
  logging_out_ = true;
  render();
  // Without the network this waits for the service's time-out; this device signs out either way.
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_logout(false),
                                [](MePage* page, common::Result<void> r, QWidget* window) {
                                  page->logging_out_ = false;
                                  zirozuru_ui::link::show_result(window, QStringLiteral("已退出这台设备"), r);
                                  page->render();
                                });
}

void MePage::sync_now() { zirozuru_ui::link::notify_result(window_, zirozuru::app_engine().account_sync(), "已同步"); }

// ---- Settings.

std::optional<std::string> MePage::set_lan(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.lan = on; });
}
std::optional<std::string> MePage::set_log_requests(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.log_requests = on; });
}
std::optional<std::string> MePage::set_launch_at_login(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.launch_at_login = on; });
}
std::optional<std::string> MePage::set_keep_awake(bool on) {
  return zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.keep_awake = on; });
}
std::optional<std::string> MePage::set_theme(model::Theme theme) {
  return zirozuru::app_engine().edit_settings([theme](model::Settings& s) { s.theme = theme; });
}
std::optional<std::string> MePage::set_advanced(std::string proxy, std::string fallback, std::uint64_t first_byte,
                                                std::uint64_t idle, std::uint64_t attempts) {
  return zirozuru::app_engine().edit_settings([&](model::Settings& s) {
    s.upstream_proxy = std::move(proxy);
    s.fallback_model = std::move(fallback);
    s.first_byte_timeout_secs = first_byte;
    s.stream_idle_timeout_secs = idle;
    s.max_attempts = static_cast<std::uint32_t>(std::min<std::uint64_t>(attempts, std::numeric_limits<std::uint32_t>::max()));
  });
}
std::optional<std::string> MePage::set_port(std::uint16_t port) {
  return zirozuru::app_engine().edit_settings([port](model::Settings& s) { s.port = port; });
}

void MePage::switched(std::optional<std::string> refusal) {
  if (refusal) toast_error(*refusal);
  // The switch shows the stored setting, never a value of its own.
  render();
}

void MePage::toggle_launch(bool on) {
  // One login-item write at a time; the switch shows the one on its way.
  if (launch_pending_) return render();
  const bool before = zirozuru::app_engine().settings().launch_at_login;
  launch_pending_ = on;
  render();
  zirozuru_ui::link::await_reply(this, window_,
                                zirozuru::app_engine().run_blocking([set = nav_.seams().set_launch_at_login, on] { return set(on); }),
                                [on, before](MePage* page, common::Status written, QWidget*) {
                                  page->on_login_item(on, before, std::move(written));
                                });
}

void MePage::on_login_item(bool on, bool before, common::Status written) {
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
  render();
  zirozuru_ui::link::await_reply(this, window_,
                                zirozuru::app_engine().run_blocking([set = nav_.seams().set_launch_at_login, before] { return set(before); }),
                                [refusal = std::move(*refusal)](MePage* page, common::Status back, QWidget*) {
                                  if (!back)
                                    common::logger_for("zirozuru::pages")
                                        ->warn("开机启动项没能恢复:{}", back.message());
                                  page->launch_pending_.reset();
                                  page->switched(refusal);
                                });
}

void MePage::save_advanced() {
  const auto attempts = parse_count(form::value(attempts_), "尝试次数");
  if (!attempts) return toast_error(attempts.message());
  const auto first_byte = parse_count(form::value(first_byte_), "等待上游的时间");
  if (!first_byte) return toast_error(first_byte.message());
  const auto idle = parse_count(form::value(idle_), "流式停顿的时间");
  if (!idle) return toast_error(idle.message());
  if (auto refusal = set_advanced(form::value(proxy_), form::value(fallback_), *first_byte, *idle, *attempts))
    toast_error(*refusal);
  else
    kit::toast(window_, kit::kSuccess, "已保存");
  render();
}

void MePage::save_port() {
  const auto port = parse_port(form::value(port_));
  if (!port) return toast_error(std::string(kPortMessage));
  if (auto refusal = set_port(*port)) {
    toast_error(*refusal);
  } else {
    port_saved_ = *port;
    tell_port();
  }
  render();
}

void MePage::tell_port() {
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
    kit::toast(window_, kit::kSuccess, "端口已保存,网关会换到新端口");
}

void MePage::toast_error(const std::string& text) { kit::toast(window_, kit::kFailure, text); }

// ---- Tools, backup, update, about.

void MePage::apply_tool(unsigned agent) {
  if (agent >= tools_.size() || tools_[agent].busy) return;
  tools_[agent].busy = true;
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().agent_apply(static_cast<agents::Tool>(agent)),
                                [agent](MePage* page, common::Result<std::string> r, QWidget*) {
                                  page->on_tool_done(agent, std::move(r));
                                });
}

void MePage::restore_tool(unsigned agent) {
  if (agent >= tools_.size() || tools_[agent].busy) return;
  tools_[agent].busy = true;
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().agent_restore(static_cast<agents::Tool>(agent)),
                                [agent](MePage* page, common::Result<std::string> r, QWidget*) {
                                  page->on_tool_done(agent, std::move(r));
                                });
}

void MePage::on_tool_done(unsigned agent, common::Result<std::string> r) {
  tools_[agent].busy = false;
  if (r) kit::toast(window_, kit::kSuccess, *r);
  else toast_error(r.message());
  // The engine read the statuses again before it answered.
  render();
}

void MePage::paste_import() {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty()) return toast_error("剪贴板里没有文字");
  // The whole field, not only a selection.
  import_text_.lines->setPlainText(text);
}

void MePage::import() {
  // Taken as typed: the engine reads the text whole.
  const std::string text = import_text_.lines->toPlainText().toStdString();
  if (common::utf8::trim(text).empty()) return toast_error("先把导出的配置粘贴进来");
  QPointer<MePage> self(this);
  kit::confirm(window_, "导入这份配置?", "id 相同的服务商会被覆盖,同名的路由会被替换,别的不动。导入后可以在「服务商」里检查。", "导入",
               false, [self, text](QWidget* w) {
                 auto r = zirozuru::app_engine().import_config(text);
                 if (!r) {
                   kit::toast(w, kit::kFailure, r.message());
                   return;
                 }
                 kit::toast(w, kit::kSuccess, import_result_text(*r));
                 if (self) self->clear_import();
               });
}

void MePage::clear_import() { import_text_.set_text(""); }

void MePage::check_update() {
  if (nav_.seams().updater_running()) {
    nav_.seams().check_for_updates();
    return;
  }
  checking_update_ = true;
  render();
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().check_update(),
                                [](MePage* page, common::Result<std::optional<update::Release>> r, QWidget*) {
                                  page->on_update_reply(std::move(r));
                                });
}

void MePage::on_update_reply(common::Result<std::optional<update::Release>> r) {
  checking_update_ = false;
  if (!r) toast_error(r.message());
  else if (*r) kit::toast(window_, kit::kSuccess, fmt::format("有新版本 {}", (*r)->version));
  else kit::toast(window_, kit::kSuccess, "已经是最新版本");
  render();
}

void MePage::open_site() { nav_.seams().open(kSite); }

void MePage::toggle_events() {
  show_events_ = !show_events_;
  render();
}

}  // namespace zirozuru::pages::me
