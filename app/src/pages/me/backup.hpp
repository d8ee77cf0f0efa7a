#pragma once

// The backup card of the "我的" page: copying the whole configuration to the clipboard and
// importing one pasted into its field.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "pages/me/card.hpp"

#include <functional>

namespace zirozuru::pages::me {

class BackupCard : public Card {
 public:
  BackupCard(QWidget* page, QWidget* window, std::function<void()> render);

  void paste_import();
  void import();
  void clear_import();

 private:
  zirozuru_ui::form::Field import_text_;
};

}  // namespace zirozuru::pages::me
