#pragma once

// The coding-agents card of the "我的" page: for each agent whether it is connected and where its
// settings file is, writing this gateway into it and restoring the agent's own settings. The
// statuses are the engine's copy; a render reads no file.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "kit/blocks.hpp"
#include "pages/me/card.hpp"

#include <array>
#include <functional>
#include <string>

class QPushButton;

namespace zirozuru::pages::me {

class ToolsCard : public Card {
 public:
  ToolsCard(QWidget* page, QWidget* window, std::function<void()> render);

  void render();

  void apply_tool(unsigned agent);
  // Restores the agent's own settings (after the confirmation).
  void restore_tool(unsigned agent);

 private:
  // One coding agent's row.
  struct ToolRow {
    zirozuru_ui::kit::Label* badge = nullptr;
    zirozuru_ui::kit::Label* path = nullptr;
    // Why the agent goes elsewhere though its file points here; hidden when there is nothing to say.
    zirozuru_ui::kit::Label* hint = nullptr;
    QPushButton* apply = nullptr;
    QPushButton* restore = nullptr;
    bool busy = false;  // a write or a restore is on its way
  };

  void on_tool_done(unsigned agent, common::Result<std::string> result);

  std::array<ToolRow, 4> tools_{};
};

}  // namespace zirozuru::pages::me
