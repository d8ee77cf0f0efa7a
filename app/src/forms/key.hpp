#pragma once

// The key form (a sub-page): creates an access key or edits one — name, models, token and cost
// quotas per period, expiry, note, on/off — and, for a stored key, shows it with copy, regenerate
// and delete. Guarded: leaving with changed fields asks first.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "forms/edit_page.hpp"
#include "model/config.hpp"

#include <optional>
#include <string>

class QComboBox;

class QLabel;

namespace zirozuru_ui::kit {
class Switch;
}

namespace zirozuru::forms::key {

class KeyForm : public EditPage {
  Q_OBJECT
 public:
  KeyForm(shell::Nav nav, QWidget* window, std::optional<std::string> id);

  // Name, models, period value, tokens, cost, expiry and note as typed, then the switch.
  std::string snapshot() const override;

  // Fills the expiry with the local date `days` from today; 0 empties it.
  void expire_in(unsigned days);
  // Reads, checks and saves; a failure stays in the red notice.
  void save();

 private:
  std::optional<model::ClientKey> stored() const;
  void render();
  void regenerate();
  void remove();

  std::optional<std::string> id_;
  zirozuru_ui::form::Field name_, models_, tokens_, cost_, expires_, note_;
  QComboBox* period_ = nullptr;
  bool enabled_ = true;
  QWidget* key_card_ = nullptr;
  QLabel* masked_ = nullptr;
  QLabel* created_ = nullptr;
  // The secret the card shows, which "复制" copies.
  std::string secret_;
};

}  // namespace zirozuru::forms::key
