#pragma once

// The account card of the "我的" page: signing in with a mailed code (the resend wait counts down
// on the page's clocks) while signed out; the address, the sync state, "立即同步" and signing out
// while signed in.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "engine/account/views.hpp"
#include "form/form.hpp"
#include "kit/blocks.hpp"
#include "pages/me/card.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QPushButton;

namespace cloud {
struct CodeSent;
}

namespace zirozuru::pages::me {

class AccountCard : public Card {
 public:
  // `nav` gives the shell's clock and timers; `signed_in` runs when a login succeeds.
  AccountCard(shell::Nav nav, QWidget* page, QWidget* window, std::function<void()> render,
              std::function<void()> signed_in);

  void render(const engine::account::AccountView& account);

  void send_code();
  void verify_code();
  void sync_now();

 private:
  shell::Nav nav_;

  void on_code_sent(const std::string& email, common::Result<cloud::CodeSent> result);
  void on_verified(common::Result<engine::account::LoggedIn> result);
  void on_resend_tick();
  void schedule_resend_tick();
  // What remains of the resend wait; none when it does not run.
  std::optional<std::chrono::milliseconds> resend_left() const;
  void logout();
  void logout_all();

  std::function<void()> signed_in_callback_;
  std::optional<std::string> code_email_;
  std::optional<std::string> account_error_;
  std::optional<std::chrono::milliseconds> resend_at_;
  bool sending_ = false;
  bool verifying_ = false;
  bool logging_out_ = false;
  bool logging_out_all_ = false;
  // A sync asked for here and not answered yet.
  bool syncing_ = false;

  zirozuru_ui::form::Field email_, code_;

  QWidget* signed_out_ = nullptr;
  QWidget* signed_in_ = nullptr;
  QPushButton* send_ = nullptr;
  QWidget* code_box_ = nullptr;
  zirozuru_ui::kit::Label* code_hint_ = nullptr;
  QPushButton* login_ = nullptr;
  zirozuru_ui::kit::Label* account_notice_ = nullptr;
  zirozuru_ui::kit::Label* email_value_ = nullptr;
  zirozuru_ui::kit::Label* sync_badge_ = nullptr;
  zirozuru_ui::kit::Label* expired_notice_ = nullptr;
  zirozuru_ui::kit::Label* sync_notice_ = nullptr;
  zirozuru_ui::kit::Label* summary_ = nullptr;
  zirozuru_ui::kit::Label* oversize_ = nullptr;
  QPushButton* sync_ = nullptr;
  QPushButton* logout_ = nullptr;
  QPushButton* logout_all_ = nullptr;
};

}  // namespace zirozuru::pages::me
