#pragma once

// The account-deletion card of the "我的" page, shown while signed in.
//
// Thread safety: UI thread only.

#include "engine/account/views.hpp"
#include "pages/me/card.hpp"

#include <functional>

namespace zirozuru::pages::me {

class DeleteCard : public Card {
 public:
  DeleteCard(QWidget* page, QWidget* window, std::function<void()> render);

  void render(const engine::account::AccountView& account);
};

}  // namespace zirozuru::pages::me
