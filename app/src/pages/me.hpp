#pragma once

// The "我的" tab: one scrolling page of cards for the cloud account and its devices, the links to
// the feature pages, the gateway and advanced settings, the coding agents, backup, appearance and
// the about box with the event log.
//
// The page is made once with the shell and lives as long as it: typed text, loaded devices and
// running operations survive tab switches. Its text fields are made once; every render (each
// Pulse, each action, each reply) re-reads the engine and updates what is shown in place. The six
// settings fields are written from the engine only when one of those six engine values changed
// since they were last written, so unsaved typing survives unrelated re-renders.
//
// Slow operations (every cloud call, the update check, writing and restoring an agent's files,
// the login item) reply through link::await_reply; each has a busy flag of its own that keeps it
// from being started twice. Lists (devices, the event log) are keyed rows: a render adds, moves
// and removes rows and leaves unchanged ones alone. The agents' statuses are the engine's copy;
// a render reads no file.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "engine/account/views.hpp"
#include "engine/engine.hpp"
#include "form/form.hpp"
#include "kit/blocks.hpp"
#include "kit/update.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QPushButton;

namespace cloud {
struct CodeSent;
}

namespace zirozuru_ui::kit {
class Switch;
class Segmented;
}  // namespace zirozuru_ui::kit

namespace zirozuru::pages::me {

// The product's web site that "me-site" opens.
inline constexpr std::string_view kSite = "https://zirozuru.app";

class MePage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  MePage(shell::Nav nav, QWidget* window);

  // Re-reads the engine and shows it (the Pulse's observer, and after every action).
  void render();

  // Account (the handlers of the account and devices cards).
  void send_code();
  void verify_code();
  void reload_devices();
  void request_remove_code(const std::string& id, const std::string& name);
  void remove_device();
  void cancel_remove();
  void sync_now();

  // Settings edits; each returns the settings edit's refusal.
  std::optional<std::string> set_lan(bool on);
  std::optional<std::string> set_log_requests(bool on);
  std::optional<std::string> set_launch_at_login(bool on);
  std::optional<std::string> set_keep_awake(bool on);
  std::optional<std::string> set_theme(model::Theme theme);
  std::optional<std::string> set_advanced(std::string proxy, std::string fallback, std::uint64_t first_byte,
                                          std::uint64_t idle, std::uint64_t attempts);
  std::optional<std::string> set_port(std::uint16_t port);
  void save_advanced();
  void save_port();

  // Tools, backup, update, about.
  void apply_tool(unsigned agent);
  // Restores the agent's own settings (after the confirmation).
  void restore_tool(unsigned agent);
  void paste_import();
  void import();
  void clear_import();
  void check_update();
  void open_site();
  void toggle_events();

 private:
  // The six settings the text fields were last filled with.
  struct Loaded {
    std::string proxy;
    std::string fallback;
    std::uint64_t first_byte = 0;
    std::uint64_t idle = 0;
    std::uint32_t attempts = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  static Loaded loaded_from(const model::Settings& s);
  void fill_fields();

  struct Removing {
    std::string id;
    std::string name;
  };

  // One coding agent's row in the tools card.
  struct ToolRow {
    zirozuru_ui::kit::Label* badge = nullptr;
    zirozuru_ui::kit::Label* path = nullptr;
    QPushButton* apply = nullptr;
    QPushButton* restore = nullptr;
    bool busy = false;  // a write or a restore is on its way
  };

  // What a device's row shows.
  struct DeviceRow {
    std::string name;
    std::string hint;
    bool current = false;
    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
  };
  struct DeviceLine {
    QWidget* divider = nullptr;
    zirozuru_ui::kit::Label* name = nullptr;
    QWidget* here = nullptr;
    zirozuru_ui::kit::Label* hint = nullptr;
    QPushButton* remove = nullptr;
  };
  // An event log entry as its line shows it; `repeat` tells identical entries apart. The hint of
  // an empty log is a row of its own (`none`), so the log holds rows only.
  struct EventKey {
    bool none = false;
    std::int64_t time = 0;
    std::string category;
    std::uint8_t level = 0;
    std::string text;
    std::size_t repeat = 0;
    friend auto operator<=>(const EventKey&, const EventKey&) = default;
  };

  QWidget* account_card();
  QWidget* devices_card();
  QWidget* delete_card();
  QWidget* links_card();
  QWidget* gateway_card();
  QWidget* tools_card();
  QWidget* advanced_card();
  QWidget* backup_card();
  QWidget* appearance_card();
  QWidget* about_card();

  void render_account(const engine::account::AccountView& account);
  void render_devices(const engine::account::AccountView& account);
  void render_links();
  void render_settings(const model::Settings& settings);
  void render_tools();
  void render_events();
  QWidget* device_row(const std::string& id, const DeviceRow& row, std::size_t position);
  void update_device_row(const std::string& id, const DeviceRow& row, std::size_t position);
  static QWidget* event_line(const EventKey& entry);

  void on_code_sent(const std::string& email, common::Result<cloud::CodeSent> result);
  void on_verified(common::Result<engine::account::LoggedIn> result);
  void on_devices(common::Result<std::vector<engine::account::DeviceView>> result);
  void on_remove_code(const std::string& id, const std::string& name, common::Result<cloud::CodeSent> result);
  void on_device_removed(common::Result<void> result);
  void on_tool_done(unsigned agent, common::Result<std::string> result);
  void toggle_launch(bool on);
  void on_login_item(bool on, bool before, common::Status written);
  void on_update_reply(common::Result<std::optional<update::Release>> result);
  void on_resend_tick();
  void schedule_resend_tick();
  // What remains of the resend wait; none when it does not run.
  std::optional<std::chrono::milliseconds> resend_left() const;
  void switched(std::optional<std::string> refusal);
  void toast_error(const std::string& text);
  // Tells how the gateway took the saved port once its task has tried it.
  void tell_port();
  void logout();

  shell::Nav nav_;
  QPointer<QWidget> window_;

  Loaded loaded_;
  std::optional<std::string> code_email_;
  std::optional<std::string> account_error_;
  std::optional<std::vector<engine::account::DeviceView>> devices_;
  std::optional<std::string> devices_error_;
  std::optional<Removing> removing_;
  std::optional<std::chrono::milliseconds> resend_at_;
  bool sending_ = false;
  bool verifying_ = false;
  bool loading_devices_ = false;
  bool device_busy_ = false;
  bool show_events_ = false;
  bool checking_update_ = false;
  bool logging_out_ = false;
  // A saved port whose gateway start has not been told yet.
  std::optional<std::uint16_t> port_saved_;
  // The login item's state being written; none when no write runs.
  std::optional<bool> launch_pending_;

  zirozuru_ui::form::Field email_, code_, remove_code_, port_, attempts_, first_byte_, idle_, proxy_, fallback_,
      import_text_;

  // Account card.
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
  // Devices and deletion cards.
  QWidget* devices_card_ = nullptr;
  QWidget* delete_card_ = nullptr;
  QPushButton* devices_reload_ = nullptr;
  zirozuru_ui::kit::Label* devices_notice_ = nullptr;
  QWidget* device_list_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<std::string, DeviceRow>> device_rows_;
  std::map<std::string, DeviceLine> device_lines_;
  QWidget* removal_ = nullptr;
  zirozuru_ui::kit::Label* removal_notice_ = nullptr;
  QPushButton* remove_ok_ = nullptr;
  // Feature links.
  zirozuru_ui::kit::Label* privacy_hint_ = nullptr;
  zirozuru_ui::kit::Label* rewrite_hint_ = nullptr;
  zirozuru_ui::kit::Label* keys_hint_ = nullptr;
  zirozuru_ui::kit::Label* prices_hint_ = nullptr;
  // Gateway card.
  zirozuru_ui::kit::Switch* lan_ = nullptr;
  zirozuru_ui::kit::Switch* log_ = nullptr;
  zirozuru_ui::kit::Switch* launch_ = nullptr;
  zirozuru_ui::kit::Switch* awake_ = nullptr;
  zirozuru_ui::kit::Label* awake_hint_ = nullptr;
  // Tools, appearance, about.
  std::array<ToolRow, 4> tools_{};
  zirozuru_ui::kit::Segmented* theme_ = nullptr;
  QPushButton* update_ = nullptr;
  QPushButton* events_ = nullptr;
  QWidget* event_log_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<EventKey, std::monostate>> event_rows_;
};

}  // namespace zirozuru::pages::me
