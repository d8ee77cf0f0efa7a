#pragma once

// The route form: adds a route or edits one. It copies the providers when it opens and draws
// from that copy (engine changes show only when it is opened again); every edit stays in its
// widgets until "保存" reads them back (forms/route_text.hpp) and hands the route to the engine.
// Target rows keep the key they were made with, so their element ids stay put when rows move.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "forms/edit_page.hpp"
#include "kit/update.hpp"
#include "model/config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace zirozuru_ui::kit {
class Switch;
}

namespace zirozuru::forms::route {

class RouteForm : public EditPage {
  Q_OBJECT
 public:
  // `route_id`: the route to edit; none (or an id no route has) for a new one.
  RouteForm(shell::Nav nav, QWidget* window, std::optional<std::string> route_id);
  ~RouteForm() override;

  std::string snapshot() const override;

 private:
  struct Row {
    std::uint64_t key = 0;
    QComboBox* provider = nullptr;
    zirozuru_ui::form::Field model;
    zirozuru_ui::form::Field weight;
    QWidget* card = nullptr;
    QLabel* header = nullptr;
    QPushButton* up = nullptr;
    QPushButton* remove = nullptr;
    QWidget* chips = nullptr;
    // The chosen provider's models, one chip each.
    std::unique_ptr<zirozuru_ui::kit::Keyed<std::size_t, std::string>> picks;
    QWidget* weight_block = nullptr;
  };

  void add_row(const model::RouteTarget* target);
  // Re-renders after the current event: never inside the signal of a widget the render replaces.
  void render_later();
  void render();
  void move_up(std::uint64_t key);
  void remove(std::uint64_t key);
  void pick(std::uint64_t key, const std::string& model);
  void save();
  void ask_delete();

  std::optional<std::string> route_id_;
  std::vector<model::Provider> providers_;
  std::vector<std::unique_ptr<Row>> rows_;
  std::uint64_t next_key_ = 0;
  bool enabled_ = true;
  bool render_queued_ = false;

  zirozuru_ui::form::Field name_;
  zirozuru_ui::form::Field sticky_;
  QComboBox* strategy_ = nullptr;
  QWidget* sticky_block_ = nullptr;
  zirozuru_ui::kit::Switch* enabled_switch_ = nullptr;
  QWidget* rows_box_ = nullptr;
};

}  // namespace zirozuru::forms::route
