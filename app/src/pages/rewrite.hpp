#pragma once

// The rewrite page: the system prompt the gateway adds to every upstream request (on or off, its
// text, before or after the client's own) and the clamping of requested output limits. Both are
// stored beside the masking settings, which a save here leaves as they are.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <optional>
#include <string>

class QLabel;

namespace zirozuru::pages::rewrite {

class RewritePage : public zirozuru_ui::nav::Page, public shell::Snapshot {
  Q_OBJECT
 public:
  RewritePage(shell::Nav nav, QWidget* window);

  // The prompt as typed, U+001F, then the three switches as "true"/"false" without separators.
  std::string snapshot() const override;

 private:
  void save();
  void render();

  shell::Nav nav_;
  QPointer<QWidget> window_;
  bool on_ = false;
  bool append_ = false;
  bool clamp_ = false;
  std::optional<std::string> error_;

  zirozuru_ui::form::Field system_;
  QLabel* error_box_ = nullptr;
};

}  // namespace zirozuru::pages::rewrite
