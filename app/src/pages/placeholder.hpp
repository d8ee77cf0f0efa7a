#pragma once

// The stand-in of a page that has not been built yet: its page frame headed by its title (a
// sub-page: with the back bar), and for the kinds that guard unsaved edits one text field whose
// text is the snapshot. The factory swaps each for the real page when it lands.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zirozuru::pages {

class Placeholder : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  // A tab page.
  Placeholder(std::string_view id, zirozuru_ui::kit::Text title);
  // A sub-page made for `args`; its back button leaves through the guard when `guarded`, else
  // goes back at once.
  Placeholder(std::string_view id, zirozuru_ui::kit::Text title, shell::Push args, shell::Nav nav, bool guarded);

  // What the page was pushed with; none for a tab page.
  const std::optional<shell::Push>& args() const { return args_; }

 private:
  std::optional<shell::Push> args_;
};

class GuardedPlaceholder : public Placeholder, public shell::Snapshot {
  Q_OBJECT
 public:
  GuardedPlaceholder(std::string_view id, zirozuru_ui::kit::Text title, shell::Push args, shell::Nav nav);
  std::string snapshot() const override;

 private:
  zirozuru_ui::form::Field field_;
};

// The heading of a sub-page kind's placeholder.
std::string_view kind_title(shell::Kind kind);

}  // namespace zirozuru::pages
