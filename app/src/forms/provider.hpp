#pragma once

// The provider form: adds a provider (with a preset picker) or edits a stored one, saves or
// deletes it, and talks to the provider's upstream: fetching its model list, testing the
// connection and querying its balance. The fields are made once; a render only updates the
// buttons, the advanced section and the parts drawn from results. Replies of the upstream actions
// hold the form weakly: one that comes after the form was closed is dropped.
//
// Thread safety: UI thread only.

#include "engine/config/test_result.hpp"
#include "form/form.hpp"
#include "forms/edit_page.hpp"
#include "forms/provider_text.hpp"
#include "kit/update.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QPushButton;

namespace zirozuru_ui::kit {
class Label;
class Switch;
}  // namespace zirozuru_ui::kit

namespace zirozuru::forms::provider {

class ProviderForm : public EditPage {
  Q_OBJECT
 public:
  // `id`: the provider to edit; none, or an id no provider has, starts a new record.
  ProviderForm(shell::Nav nav, QWidget* window, std::optional<std::string> id);

  std::string snapshot() const override;
  // Name, address and kind of preset `row`; rows past the table do nothing.
  void apply_preset(int row);

  common::Result<model::Provider> validate() const;
  void submit();
  void save(model::Provider record, std::string success);
  void remove();
  void fetch_models();
  void start_test();
  void refresh_balance();

  // Re-reads what the form shows from the engine (balances, the stored balance switch).
  void refresh() { render(); }

 private:
  Values values() const;
  std::optional<model::Provider> stored() const;
  // The record the fields make, the red notice cleared; none when they make none, and why shows.
  std::optional<model::Provider> checked();
  void build();
  void render();
  void test(model::Provider record);
  void merge_fetched(const common::Result<std::vector<std::string>>& got);
  void after_test_fetch(model::Provider record,
                        const common::Result<std::vector<std::string>>& got);
  void after_save_fetch(model::Provider record, std::string fingerprint,
                        const common::Result<std::vector<std::string>>& got);

  std::optional<std::string> id_;  // set when the edited provider existed at opening

  zirozuru_ui::form::Field name_, base_, keys_, headers_, proxy_, note_, models_, ratio_, budget_,
      body_set_, body_drop_, balance_url_, balance_path_, balance_unit_;
  QComboBox* preset_ = nullptr;
  QComboBox* kind_ = nullptr;
  QComboBox* period_ = nullptr;
  QComboBox* think_ = nullptr;

  bool enabled_ = true;
  bool advanced_ = false;
  bool balance_on_ = false;
  bool saving_ = false;
  bool testing_ = false;
  bool fetching_ = false;
  bool balance_busy_ = false;
  std::optional<engine::config::TestResult> last_test_;
  std::optional<std::string> fetched_for_;

  QPushButton* save_ = nullptr;
  QPushButton* fetch_ = nullptr;
  QPushButton* test_ = nullptr;
  QPushButton* advanced_button_ = nullptr;
  QPushButton* balance_check_ = nullptr;
  zirozuru_ui::kit::Label* balance_hint_ = nullptr;
  QWidget* collapsed_ = nullptr;
  QWidget* advanced_body_ = nullptr;
  QWidget* test_area_ = nullptr;
  zirozuru_ui::kit::Label* test_notice_ = nullptr;
  // One line per tested key: whether it answered, and how.
  struct Verdict {
    bool ok = false;
    std::string line;
    friend bool operator==(const Verdict&, const Verdict&) = default;
  };
  std::unique_ptr<zirozuru_ui::kit::Keyed<std::size_t, Verdict>> verdicts_;
  QWidget* balance_area_ = nullptr;
  zirozuru_ui::kit::Label* balance_notice_ = nullptr;
  zirozuru_ui::kit::Label* balance_missing_ = nullptr;
};

}  // namespace zirozuru::forms::provider
