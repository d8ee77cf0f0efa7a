#pragma once

// The feature links of the "我的" page: privacy masking, request rewriting, access keys, model
// prices and importing this computer's agent settings, each with where it stands and a button
// that opens its page.
//
// Thread safety: UI thread only.

#include "kit/blocks.hpp"
#include "pages/me/card.hpp"
#include "shell/shell.hpp"

#include <functional>

namespace zirozuru::pages::me {

class FeaturesCard : public Card {
 public:
  FeaturesCard(shell::Nav nav, QWidget* page, QWidget* window, std::function<void()> render);

  void render();

 private:
  zirozuru_ui::kit::Label* privacy_hint_ = nullptr;
  zirozuru_ui::kit::Label* rewrite_hint_ = nullptr;
  zirozuru_ui::kit::Label* keys_hint_ = nullptr;
  zirozuru_ui::kit::Label* prices_hint_ = nullptr;
};

}  // namespace zirozuru::pages::me
