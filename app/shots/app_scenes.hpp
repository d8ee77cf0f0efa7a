#pragma once

// The application's screenshot scenes. Each group registers with one call from the tool's main;
// a page adds its own function here and its call there.

#include "shots.hpp"

namespace zirozuru::shell {
class Shell;
}

namespace zirozuru::shots {

// "shell-wide" (1060 × 740, rail), "shell-narrow" (400 × 740, bottom bar), "shell-sub-narrow" (a
// sub-page in a narrow window: no bar) and "shell-discard" (the question before edits are lost).
void register_shell_scenes(zirozuru_ui::shots::Registry& registry);

// "me-signed-out" (the whole "我的" tab signed out) and, where the fake cloud service is built,
// "me-signed-in" (devices, a pending removal, the event log open).
void register_me_scenes(zirozuru_ui::shots::Registry& registry);

// A shell for a scene: no update check (scenes never reach the network).
shell::Shell* scene_shell();

}  // namespace zirozuru::shots
