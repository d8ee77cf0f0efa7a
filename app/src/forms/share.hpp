#pragma once

// The share form (a sub-page) creates an access code or edits one: who it is for, which providers
// and models, quota and monthly reset, devices, expiry, a message; it previews the models the
// holder would get. The share detail (a sub-page, alone on tab 3) shows one code with its invite,
// quota, devices and usage, and pauses, resumes, revokes, deletes it or removes a device.
//
// Every slow operation answers through a reply task bound to its page: a reply that comes after
// the page closed changes nothing.
//
// Thread safety: UI thread only.

#include "engine/shares/views.hpp"
#include "form/form.hpp"
#include "kit/update.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace zirozuru_ui::kit {
class Segmented;
}

namespace zirozuru::forms::access_code {

// The engine's cached row with this id, compared byte for byte; the first of equal ids.
std::optional<engine::shares::ShareView> find_share(std::string_view id);

class ShareForm : public zirozuru_ui::nav::Page, public shell::Snapshot {
  Q_OBJECT
 public:
  ShareForm(shell::Nav nav, std::optional<std::string> code, QWidget* window);

  // The eight fields as typed, both switches, the expiry segment, then the chosen provider ids.
  std::string snapshot() const override;

  // Checks the fields and sends the code to the engine; a failure stays in the red notice.
  void save();

 private:
  void render();
  void on_created(common::Result<engine::shares::ShareView> result, QWidget* window);
  void on_updated(common::Result<void> result, QWidget* window);

  shell::Nav nav_;
  std::optional<std::string> code_;
  QPointer<QWidget> window_;
  share::bundle::ShareConfig base_;
  std::vector<std::pair<std::string, std::string>> providers_;  // id, name
  std::optional<std::string> error_;
  zirozuru_ui::form::Field name_, note_, message_, include_, exclude_, quota_, day_, devices_;
  std::set<std::string> chosen_;
  unsigned expiry_ = 0;
  bool all_ = true;
  bool monthly_ = true;
  bool saving_ = false;

  // The model preview: a badge per model, then "…等共 N 个" (the second kind) when they are many.
  using Badges = zirozuru_ui::kit::Keyed<std::pair<int, std::string>, std::string>;

  QWidget* providers_box_ = nullptr;
  QLabel* preview_bad_ = nullptr;
  QLabel* preview_none_ = nullptr;
  QLabel* preview_count_ = nullptr;
  std::unique_ptr<Badges> badges_;
  QLabel* quota_hint_ = nullptr;
  QWidget* day_box_ = nullptr;
  QLabel* error_box_ = nullptr;
  QPushButton* save_button_ = nullptr;
};

class ShareDetail : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  ShareDetail(std::string code, shell::Nav nav, QWidget* window);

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
  bool busy_ = false;
  // What the copy buttons copy: the code and the invite as last shown.
  std::string shown_code_;
  std::string shown_invite_;

  QWidget* missing_ = nullptr;
  QWidget* code_card_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* note_ = nullptr;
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

}  // namespace zirozuru::forms::access_code
