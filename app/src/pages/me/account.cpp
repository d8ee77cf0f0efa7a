/*
 * Signs the device in with a mailed code, signs it out and syncs it, showing either the sign-in
 * form or the account's state. Both halves are built once, and render shows the one that matches
 * the engine's account view. An operation checks its flag, sets it, renders, starts the engine
 * call, then clears the flag and renders again when the reply arrives. Sign-in has a fixed order:
 * a sent code sets code_email_, which opens the code box and lets verify_code go ahead.
 */
#include "pages/me/account.hpp"

#include "engine/engine.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "pages/me_text.hpp"

#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

AccountCard::AccountCard(shell::Nav nav, QWidget* page, QWidget* window,
                         std::function<void()> render, std::function<void()> signed_in)
    : Card(page, window, std::move(render)), nav_(nav), signed_in_callback_(std::move(signed_in)) {
  email_ = form::text_field(page, "me-email", "邮箱", "name@example.com", form::Email{});
  code_ = form::text_field(page, "me-code", "邮件里的验证码", "6 位数字", form::Number{});
  // Enter calls the same functions as the buttons but does not pass through a button's off or busy
  // state, so send_code and verify_code must check for themselves whether they may run.
  connect(email_.line.data(), &QLineEdit::returnPressed, this, [this] { send_code(); });
  connect(code_.line.data(), &QLineEdit::returnPressed, this, [this] { verify_code(); });

  auto* c = heading_card("账号");

  send_ = on_click(kit::button("me-send-code", "发送验证码"), this, [this] { send_code(); });
  login_ = on_click(kit::button("me-login", "登录", kit::Style::primary), this,
                    [this] { verify_code(); });
  // The texts that hold the address wrap anywhere: an address may be longer than a narrow window,
  // and is read whole.
  code_hint_ = named(kit::wrap_anywhere(kit::hint("")), "me-code-hint");
  // One container for the hint, the field and the button, so render shows or hides the whole
  // second step at once.
  code_box_ = kit::column(12, {code_hint_, code_.show(), kit::alone(login_)});
  account_notice_ = named(kit::notice(kit::Tone::danger, ""), "me-account-error");
  signed_out_ = kit::column(
      12,
      {kit::hint(
           "登录后,服务商和路由会加密同步到你所有的设备,也可以创建访问码分享给别人。不用密码,只要邮箱验证码。"),
       email_.show(), kit::alone(send_), code_box_, account_notice_});

  email_value_ = named(kit::wrap_anywhere(kit::text("")), "me-account-email");
  sync_badge_ = named(kit::badge("", kit::Tone::success), "me-sync-badge");
  expired_notice_ = named(
      kit::notice(
          kit::Tone::warning,
          "登录已经失效,需要重新登录。先退出这台设备,再用邮箱验证码登录一次(本机的配置不会丢)。"),
      "me-expired");
  sync_notice_ = named(kit::notice(kit::Tone::danger, ""), "me-sync-error");
  summary_ = named(kit::hint(""), "me-sync-summary");
  oversize_ = named(kit::notice(kit::Tone::warning, ""), "me-oversize");
  sync_ = on_click(kit::button("me-sync", "立即同步"), this, [this] { sync_now(); });
  // Signs this device out (after a question whose Enter confirms): the focus never lands on it.
  logout_ = on_click(kit::destructive(kit::button("me-logout", "退出这台设备")), this, [this] {
    // The answer may come after the card is gone; the guarded pointer is then null and nothing
    // happens.
    QPointer<AccountCard> self(this);
    kit::confirm(window_, "退出这台设备?",
                 "本机的服务商和路由会留着,只是不再同步,也不能管理访问码。", "退出",
                 kit::Risk::none, [self](QWidget*) {
                   if (self) self->logout();
                 });
  });
  logout_all_ =
      on_click(kit::button("me-logout-all", "退出所有设备", kit::Style::danger), this, [this] {
        QPointer<AccountCard> self(this);
        kit::confirm(
            window_, "退出所有设备?",
            "所有登录了这个账号的设备都会退出。各设备上的配置不会丢,但要重新登录才能同步。",
            "全部退出", kit::Risk::destroys, [self](QWidget*) {
              if (self) self->logout_all();
            });
      });
  signed_in_ = kit::column(
      12, {kit::row("邮箱", email_value_), kit::row("同步", sync_badge_), expired_notice_,
           sync_notice_, summary_, oversize_, kit::flow(8, {sync_, logout_, logout_all_})});
  kit::add(c, signed_out_);
  kit::add(c, signed_in_);
  widget_ = c;
}

// Empty both when no code was sent and when the wait is over, so callers only ask whether to wait.
// With resend_at_ at 60 s, a clock of 45 s gives 15 s, and a clock of 60 s gives nothing.
std::optional<std::chrono::milliseconds> AccountCard::resend_left() const {
  if (!resend_at_) return std::nullopt;
  const std::chrono::milliseconds left = *resend_at_ - nav_.seams().monotonic();
  if (left.count() <= 0) return std::nullopt;
  return left;
}

void AccountCard::render(const engine::account::AccountView& a) {
  using kit::set_button;
  using kit::set_text;
  using kit::show_if;
  show_if(signed_out_, !a.signed_in);
  show_if(signed_in_, a.signed_in);
  // Set signed out too: the sign-out it waited for has just ended. One sign-out at a time: both
  // wait for the one that runs.
  // The sign-out that runs is busy and keeps the keyboard; the other waits for it, off.
  set_button(logout_, logging_out_ ? "退出中…" : "退出这台设备", !logging_out_all_);
  kit::set_busy(logout_, logging_out_);
  set_button(logout_all_, logging_out_all_ ? "退出中…" : "退出所有设备", !logging_out_);
  kit::set_busy(logout_all_, logging_out_all_);
  // The signed-out half ends with its own return. The hidden account texts keep their old values
  // and are written again at the next signed-in render.
  if (!a.signed_in) {
    // Read once, so that the label and the button's state come from the same moment.
    const auto left = resend_left();
    // Busy while the code is on its way; off while the next one must wait.
    set_button(send_, send_code_label(sending_, left, code_email_.has_value()), sending_ || !left);
    kit::set_busy(send_, sending_);
    show_if(code_box_, code_email_.has_value());
    if (code_email_)
      set_text(code_hint_, fmt::format("验证码已发到 {}(几分钟内有效)。", *code_email_));
    set_button(login_, verifying_ ? "登录中…" : "登录");
    kit::set_busy(login_, verifying_);
    show_if(account_notice_, account_error_.has_value());
    if (account_error_) set_text(account_notice_, *account_error_);
    return;
  }
  set_text(email_value_, a.email);
  // The badge takes the wall clock in seconds, unlike the resend wait, which is measured on the
  // monotonic one.
  const Badge badge = sync_badge(a, nav_.seams().now_secs());
  set_text(sync_badge_, badge.text);
  kit::set_tone(sync_badge_, badge.tone);
  show_if(expired_notice_, a.expired);
  const auto notice = sync_notice(a);
  // The text is written only when there is a notice; otherwise the old one stays behind the hidden
  // widget.
  show_if(sync_notice_, notice.has_value());
  if (notice) set_text(sync_notice_, *notice);
  show_if(summary_, !a.meeting.empty());
  set_text(summary_, a.meeting);
  show_if(oversize_, a.oversize > 0);
  if (a.oversize > 0)
    set_text(oversize_, fmt::format("有 {} 项太大,放不进账号,只留在这台设备上。", a.oversize));
  // Busy while a round runs, whoever started it: pressed again it would only wait for that round.
  kit::set_busy(sync_, syncing_ || a.syncing);
}

void AccountCard::send_code() {
  // Also stops an Enter pressed while a code is on its way or the wait still runs.
  if (sending_ || resend_left()) return;
  const auto email = login_email(form::value(email_));
  if (!email) {
    // A bad address is reported in the card's notice and starts no call, so neither the flag nor
    // the wait changes.
    account_error_ = "填一个有效的邮箱";
    render_page();
    return;
  }
  sending_ = true;
  account_error_.reset();
  render_page();
  // The reply carries its own copy of the address, because the field can be edited while the call
  // runs and the code belongs to the address it was sent to.
  zirozuru_ui::link::await_reply(
      this, window_, zirozuru::app_engine().account_send_code(*email),
      [email = *email](AccountCard* card, common::Result<cloud::CodeSent> r, QWidget*) {
        card->on_code_sent(email, std::move(r));
      });
}

// A failure leaves code_email_ and resend_at_ as they were: the box for an earlier code stays
// open, and no new wait begins.
void AccountCard::on_code_sent(const std::string& email, common::Result<cloud::CodeSent> r) {
  sending_ = false;
  if (r) {
    code_email_ = email;
    // The wait counts from the arrival of the reply, not from the press: a resend_after of 60 that
    // arrives at 100 s allows the next code at 160 s.
    resend_at_ = nav_.seams().monotonic() + std::chrono::seconds(r->resend_after);
    kit::toast(window_, kit::kSuccess, "验证码已发送,请查收邮件");
    schedule_resend_tick();
    QPointer<AccountCard> self(this);
    // For a first code the box is still hidden here and appears in the render_page call below, so
    // the focus is set later, once the field can be seen.
    kit::defer(this, [self] {
      if (self && self->code_.line) self->code_.line->setFocus(Qt::OtherFocusReason);
    });
  } else {
    account_error_ = r.message();
  }
  render_page();
}

// Arms a single one-second timer. The countdown goes on only because each tick arms the next.
void AccountCard::schedule_resend_tick() {
  nav_.seams().timers->once(std::chrono::seconds(1), this, [this] { on_resend_tick(); });
}

// Renders before it checks, so the last tick, with no wait left, still turns the button on again.
// After a 3 s wait the ticks near 1 s and 2 s rearm, and the one that finds the wait over ends the
// chain. A sign-in clears resend_at_, which ends it too.
void AccountCard::on_resend_tick() {
  render_page();
  if (resend_left()) schedule_resend_tick();
}

void AccountCard::verify_code() {
  // Without an address that a code went to there is nothing to verify, so the call returns
  // silently.
  if (verifying_ || !code_email_) return;
  const std::string code = form::value(code_);
  // Only an empty field is caught here; other input goes to the engine, and a refusal comes back
  // as the reply's message.
  if (code.empty()) {
    account_error_ = "填邮件里的验证码";
    render_page();
    return;
  }
  verifying_ = true;
  account_error_.reset();
  render_page();
  // The address the code went to, whatever "me-email" says now.
  zirozuru_ui::link::await_reply(this, window_,
                                 zirozuru::app_engine().account_verify(*code_email_, code),
                                 [](AccountCard* card, common::Result<engine::account::LoggedIn> r,
                                    QWidget*) { card->on_verified(std::move(r)); });
}

// A failure keeps the address and the typed code, so the user can correct it and try again without
// a new mail.
void AccountCard::on_verified(common::Result<engine::account::LoggedIn> r) {
  verifying_ = false;
  if (r) {
    kit::toast(window_, kit::kSuccess, r->is_new ? "账号已创建,已登录" : "登录成功");
    // Clears the finished sign-in, so that a later sign-out shows the form at its first step, with
    // no code box and no wait left over.
    code_email_.reset();
    resend_at_.reset();
    code_.set_text("");
    // Runs before render_page, so the device list of the previous account is forgotten by the time
    // the page renders for the new one.
    signed_in_callback_();
  } else {
    account_error_ = r.message();
  }
  render_page();
}

void AccountCard::logout() {
  // Checks both flags, as logout_all does, so only one sign-out runs at a time, whichever button
  // began it.
  if (logging_out_ || logging_out_all_) return;
  logging_out_ = true;
  render_page();
  // Without the network this waits for the service's time-out; this device signs out either way.
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_logout(false),
                                 [](AccountCard* card, common::Result<void> r, QWidget* window) {
                                   // Cleared on success and failure alike, before the render; left
                                   // set, it would block both sign-outs. The result only decides
                                   // the message, while the half of the card that shows follows
                                   // the engine's signed_in.
                                   card->logging_out_ = false;
                                   zirozuru_ui::link::show_result(
                                       window, QStringLiteral("已退出这台设备"), r);
                                   card->render_page();
                                 });
}

void AccountCard::logout_all() {
  if (logging_out_ || logging_out_all_) return;
  logging_out_all_ = true;
  render_page();
  // The argument true is what makes this the sign-out of all devices; logout passes false.
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_logout(true),
                                 [](AccountCard* card, common::Result<void> r, QWidget* window) {
                                   card->logging_out_all_ = false;
                                   zirozuru_ui::link::show_result(
                                       window, QStringLiteral("已退出所有设备"), r);
                                   card->render_page();
                                 });
}

void AccountCard::sync_now() {
  // syncing_ covers only a sync started from this card. Rounds begun elsewhere show through
  // a.syncing in render.
  if (syncing_) return;
  syncing_ = true;
  render_page();
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().account_sync(),
                                 [](AccountCard* card, common::Result<void> r, QWidget* window) {
                                   card->syncing_ = false;
                                   zirozuru_ui::link::show_result(window, QStringLiteral("已同步"),
                                                                  r);
                                   card->render_page();
                                 });
}

}  // namespace zirozuru::pages::me
