// zirozuru-shots: renders the registered scenes to PNG files (see ui/shots/shots.hpp).

#include "app_scenes.hpp"
#include "shots.hpp"

// Collects the scenes of the kit and the application in one registry and hands it to run(), whose
// result becomes the exit code. The hook that holds the clock still is set before any scene can
// start.
int main(int argc, char** argv) {
  zirozuru_ui::shots::Registry registry;
  registry.on_scene_start(zirozuru::shots::hold_world_still);
  zirozuru_ui::shots::register_kit_scenes(registry);
  zirozuru::shots::register_shell_scenes(registry);
  zirozuru::shots::register_policy_scenes(registry);
  zirozuru::shots::register_providers_scenes(registry);
  zirozuru::shots::register_usage_scenes(registry);
  zirozuru::shots::register_access_scenes(registry);
  zirozuru::shots::register_long_name_scenes(registry);
  zirozuru::shots::register_me_scenes(registry);
  return zirozuru_ui::shots::run(argc, argv, registry);
}
