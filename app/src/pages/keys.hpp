#pragma once

// The access keys page (a sub-page): every key issued to other devices and tools with its state,
// its usage in the current limit period, its quota bars, models and expiry; switches a key on or
// off, copies it, opens the key form. It keeps nothing of the keys: each render reads them from
// the engine, and it re-renders on every Pulse.
//
// Thread safety: UI thread only.

#include "model/config.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

namespace zirozuru::pages::keys {

class KeysPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  KeysPage(shell::Nav nav, QWidget* window);

  // Re-reads the settings and the keys and redraws the notice and the list.
  void refresh();

 private:
  void set_enabled(model::ClientKey key, bool on);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  QWidget* body_ = nullptr;
};

}  // namespace zirozuru::pages::keys
