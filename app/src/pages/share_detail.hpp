#pragma once

// The share detail (a sub-page, alone on tab 3) shows one code with its invite, quota, devices and
// usage, and pauses, resumes, revokes, deletes it or removes a device.
//
// Every slow operation answers through a reply task bound to the page: a reply that comes after
// the page closed changes nothing.
//
// Thread safety: UI thread only.

#include "engine/shares/views.hpp"
#include "kit/update.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace zirozuru::pages::share_detail {

class ShareDetailPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  ShareDetailPage(shell::Nav nav, QWidget* window, std::string code);

  // Reads the list and the usage again.
  void load_usage();
  void set_state(std::string state);
  void remove();
  void remove_device(std::string device);

  // Brings what is shown to the engine's cached row and the last usage read.
  void render();

 private:
  // What one device line shows.
  struct Device {
    std::string name;
    bool removed = false;
    std::string detail;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct DeviceParts {
    QLabel* name = nullptr;
    QWidget* removed = nullptr;
    QPushButton* drop = nullptr;
    QLabel* detail = nullptr;
  };
  using Devices = zirozuru_ui::kit::Keyed<std::string, Device>;
  // Per provider name, the requests and charge line.
  using Providers = zirozuru_ui::kit::Keyed<std::string, std::string>;

  void build_code_card();
  void build_usage_card();
  void render_usage(std::int64_t now);
  QWidget* make_device(const std::string& id, const Device& device, std::size_t position);

  std::string code_;
  shell::Nav nav_;
  QPointer<QWidget> window_;
  std::optional<engine::shares::ShareUsage> usage_;
  std::optional<std::string> error_;
  bool loading_ = false;
  // A change of state or a delete is on its way; while a delete is, nothing else acts on the code.
  bool busy_ = false;
  // The button whose work runs while busy: it shows so and keeps the keyboard; the others wait.
  QPushButton* acting_ = nullptr;
  bool deleting_ = false;
  // What the copy buttons copy: the code and the invite as last shown.
  std::string shown_code_;
  std::string shown_invite_;

  QWidget* missing_ = nullptr;
  QWidget* code_card_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* holders_ = nullptr;
  QWidget* code_row_ = nullptr;
  QLabel* code_text_ = nullptr;
  QWidget* invite_line_ = nullptr;
  QLabel* invite_ = nullptr;
  QLabel* quota_ = nullptr;
  QLabel* devices_ = nullptr;
  QLabel* expiry_ = nullptr;
  QLabel* seen_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* toggle_ = nullptr;
  QPushButton* revoke_ = nullptr;
  QPushButton* delete_ = nullptr;

  QWidget* usage_card_ = nullptr;
  QPushButton* reload_ = nullptr;
  QLabel* total_ = nullptr;
  QLabel* usage_error_ = nullptr;
  QLabel* usage_loading_ = nullptr;
  std::vector<QWidget*> chart_part_;
  QWidget* chart_ = nullptr;
  std::vector<QWidget*> providers_part_;
  std::unique_ptr<Providers> providers_;
  std::map<std::string, QLabel*> provider_lines_;
  std::vector<QWidget*> devices_part_;
  QLabel* no_devices_ = nullptr;
  std::unique_ptr<Devices> devices_list_;
  std::map<std::string, DeviceParts> device_parts_;
};

}  // namespace zirozuru::pages::share_detail
