#pragma once

// The privacy page: what the gateway masks before a request leaves the computer. The three
// category actions, the custom words, rules and allow list are edited here and stored together
// with one save; a try-out runs the unsaved settings over a sample on the spot, and the latest
// requests with findings are listed (that list follows the engine's changes, nothing else does).
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zirozuru::pages::privacy {

// One category's action: the title, the hint and a segmented control `id` with "关闭", "遮蔽",
// "只提醒", "拦截" (segments "<id>-0" … "<id>-3"), `current` selected. A pick calls `set` with the
// new mode; nothing is saved.
QWidget* mode_picker(std::string_view id, zirozuru_ui::kit::Text title, zirozuru_ui::kit::Text hint,
                     model::MaskMode current, std::function<void(model::MaskMode)> set);

// What the last try-out gave: the sample as it would leave, one note per finding, and the kind
// codes of the blocking findings.
struct TryOut {
  std::string text;
  std::vector<gateway::MaskNote> notes;
  std::vector<std::string> blocked;
};

class PrivacyPage : public zirozuru_ui::nav::Page, public shell::Snapshot {
  Q_OBJECT
 public:
  PrivacyPage(shell::Nav nav, QWidget* window);

  // Words, rules and allow list as typed and the three modes; the try-out text never counts.
  std::string snapshot() const override;

 private:
  common::Result<model::MaskCfg> read() const;
  void try_out();
  void save();
  void render();
  void render_recent();
  // After the current event: a picker's own click never sees its page re-render under it.
  void render_later();

  shell::Nav nav_;
  QPointer<QWidget> window_;
  model::MaskMode secrets_ = model::MaskMode::off;
  model::MaskMode personal_ = model::MaskMode::off;
  model::MaskMode custom_ = model::MaskMode::off;
  std::optional<TryOut> preview_;
  std::optional<std::string> error_;
  bool render_queued_ = false;

  zirozuru_ui::form::Field words_;
  zirozuru_ui::form::Field rules_;
  zirozuru_ui::form::Field allow_;
  zirozuru_ui::form::Field sample_;
  QWidget* preview_slot_ = nullptr;
  QWidget* recent_slot_ = nullptr;
  QWidget* error_slot_ = nullptr;
};

}  // namespace zirozuru::pages::privacy
