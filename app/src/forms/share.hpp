#pragma once

// The share form (a sub-page) creates an access code or edits one: who it is for, which providers
// and models, quota and monthly reset, devices, expiry, a message; it previews the models the
// holder would get. Its save answers through a reply task bound to the form: a reply that comes
// after the form closed changes nothing.
//
// Thread safety: UI thread only.

#include "engine/shares/views.hpp"
#include "form/form.hpp"
#include "forms/edit_page.hpp"
#include "kit/update.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <memory>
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

namespace zirozuru::forms::access_code {

// The engine's cached row with this id, compared byte for byte; the first of equal ids.
std::optional<engine::shares::ShareView> find_share(std::string_view id);

class ShareForm : public EditPage {
  Q_OBJECT
 public:
  ShareForm(shell::Nav nav, QWidget* window, std::optional<std::string> code);

  // The eight fields as typed, both switches, the expiry segment, then the chosen provider ids.
  std::string snapshot() const override;

  // Checks the fields and sends the code to the engine; a failure stays in the red notice.
  void save();

 private:
  void render();
  // The engine's answer to a save: a failure stays in the red notice; a success says `success`
  // and shows code `code`.
  void after_save(std::optional<std::string> failure, const char* success, std::string code,
                  QWidget* window);

  std::optional<std::string> code_;
  share::bundle::ShareConfig base_;
  std::vector<std::pair<std::string, std::string>> providers_;  // id, name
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
  QLabel* too_large_ = nullptr;
  std::unique_ptr<Badges> badges_;
  QLabel* quota_hint_ = nullptr;
  QWidget* day_box_ = nullptr;
  QPushButton* save_button_ = nullptr;
};

}  // namespace zirozuru::forms::access_code
