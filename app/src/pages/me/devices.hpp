#pragma once

// The devices card of the "我的" page, shown while signed in: the account's devices as keyed rows
// (loaded by themselves once after signing in, again with "刷新"), and removing one with a code
// mailed for it.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "engine/account/views.hpp"
#include "form/form.hpp"
#include "kit/blocks.hpp"
#include "kit/update.hpp"
#include "pages/me/card.hpp"
#include "shell/shell.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QPushButton;

namespace cloud {
struct CodeSent;
}

namespace zirozuru::pages::me {

class DevicesCard : public Card {
 public:
  // `nav` gives the shell's clock and platform services.
  DevicesCard(shell::Nav nav, QWidget* page, QWidget* window, std::function<void()> render);

  void render(const engine::account::AccountView& account);

  void reload_devices();
  // By value: the name given is the row's own, and the render this starts replaces the rows.
  void request_remove_code(std::string id, std::string name);
  void remove_device();
  void cancel_remove();
  // Drops the loaded list, so the next render loads it again.
  void forget();

 private:
  shell::Nav nav_;

  struct Removing {
    std::string id;
    std::string name;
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

  QWidget* device_row(const std::string& id, const DeviceRow& row, std::size_t position);
  void update_device_row(const std::string& id, const DeviceRow& row, std::size_t position);
  void on_devices(common::Result<std::vector<engine::account::DeviceView>> result);
  void on_remove_code(const std::string& id, const std::string& name,
                      common::Result<cloud::CodeSent> result);
  void on_device_removed(common::Result<void> result);

  std::optional<std::vector<engine::account::DeviceView>> devices_;
  std::optional<std::string> devices_error_;
  std::optional<Removing> removing_;
  bool loading_devices_ = false;
  bool device_busy_ = false;
  // The device whose "移除" asked for a code that has not come yet.
  std::optional<std::string> asking_;

  zirozuru_ui::form::Field remove_code_;

  QPushButton* devices_reload_ = nullptr;
  zirozuru_ui::kit::Label* devices_notice_ = nullptr;
  QWidget* device_list_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<std::string, DeviceRow>> device_rows_;
  std::map<std::string, DeviceLine> device_lines_;
  QWidget* removal_ = nullptr;
  zirozuru_ui::kit::Label* removal_notice_ = nullptr;
  QPushButton* remove_ok_ = nullptr;
};

}  // namespace zirozuru::pages::me
