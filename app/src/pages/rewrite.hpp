#pragma once

// The rewrite page: the system prompt the gateway adds to every upstream request (on or off, its
// text, before or after the client's own) and the clamping of requested output limits. Both are
// stored beside the masking settings, which a save here leaves as they are.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "forms/edit_page.hpp"

#include <string>

namespace zirozuru::pages::rewrite {

class RewritePage : public forms::EditPage {
  Q_OBJECT
 public:
  RewritePage(shell::Nav nav, QWidget* window);

  // The prompt as typed, U+001F, then the three switches as "true"/"false" without separators.
  std::string snapshot() const override;

 private:
  void save();

  bool on_ = false;
  bool append_ = false;
  bool clamp_ = false;

  zirozuru_ui::form::Field system_;
};

}  // namespace zirozuru::pages::rewrite
