#pragma once

// The shares tab (tab 3): the access codes of the signed-in account with their state, quota use,
// devices, expiry and last use; creates a code, refreshes the list, opens a code's detail. It
// keeps nothing of the list: each render reads the account and the engine's cached codes, and it
// re-renders on every Pulse.
//
// Thread safety: UI thread only.

#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

namespace zirozuru::pages::shares {

class SharesPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  SharesPage(shell::Nav nav, QWidget* window);

  // Redraws from the account and the engine's cached list.
  void render();
  // Asks the engine for a fresh list; a failure shows as a toast.
  void refresh();

 private:
  shell::Nav nav_;
  QPointer<QWidget> window_;
  QWidget* body_ = nullptr;
};

}  // namespace zirozuru::pages::shares
