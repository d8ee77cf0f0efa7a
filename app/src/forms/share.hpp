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
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace zirozuru_ui::kit {
class Segmented;
}

namespace zirozuru::forms::share {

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
  ::share::bundle::ShareConfig base_;
  std::vector<std::pair<std::string, std::string>> providers_;  // id, name
  std::optional<std::string> error_;
  zirozuru_ui::form::Field name_, note_, message_, include_, exclude_, quota_, day_, devices_;
  std::set<std::string> chosen_;
  unsigned expiry_ = 0;
  bool all_ = true;
  bool monthly_ = true;
  bool saving_ = false;

  QWidget* provider_slot_ = nullptr;
  QWidget* preview_slot_ = nullptr;
  QLabel* quota_hint_ = nullptr;
  QWidget* day_box_ = nullptr;
  QWidget* error_slot_ = nullptr;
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

  void render();

 private:
  std::string code_;
  shell::Nav nav_;
  QPointer<QWidget> window_;
  std::optional<engine::shares::ShareUsage> usage_;
  std::optional<std::string> error_;
  bool loading_ = false;
  bool busy_ = false;
  QWidget* body_ = nullptr;
};

}  // namespace zirozuru::forms::share
