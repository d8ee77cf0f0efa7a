#pragma once

// Screenshots for review: every scene is drawn offscreen in a kit root at its size, in light and
// in dark, each in a fresh child process with a home directory of its own (in a private folder the
// run makes under TMPDIR, else /tmp, and removes when it ends; the pages show it as
// /tmp/zirozuru-shots/<scene>-<theme>, so that paths shown read the same on every run and for
// every user), its data directory there (seeded, or a copy of --data) and a real engine whose
// gateway is off, and saved as <scene>-<light|dark>.png once the window holds still (no reply the
// pages wait for on its way, no change on its way to the Pulse, no posted event left). Dialogs and
// toasts open at the moment of the shot are in the picture.
//
//   zirozuru-shots --out DIR [--scene GLOB]… [--size WxH] [--theme light|dark|both] [--data DIR] [--list]
//
// Scenes are registered by explicit calls in the tool's main (register_kit_scenes here; the
// shell and the pages add their own registration functions beside it).

#include "model/enums.hpp"

#include <QSize>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace zirozuru_ui::kit {
class Root;
}

namespace zirozuru_ui::shots {

struct Scene {
  std::string name;
  // The content placed in the window's kit root. The engine is started (zirozuru::app_engine()).
  std::function<QWidget*()> build;
  // Runs once the window is shown: open a dialog, show a toast. Optional.
  std::function<void(kit::Root& root)> after_show;
  // Fills the data directory before the engine starts (the default leaves an empty setup).
  std::function<void(const std::filesystem::path& data_dir)> seed;
  QSize size{900, 640};
};

class Registry {
 public:
  void add(Scene scene) { scenes_.push_back(std::move(scene)); }
  const std::vector<Scene>& scenes() const { return scenes_; }
  // Runs first in every scene's process, before Qt, the engine or the scene's seed.
  void on_scene_start(std::function<void()> f) { scene_start_ = std::move(f); }
  const std::function<void()>& scene_start() const { return scene_start_; }

 private:
  std::vector<Scene> scenes_;
  std::function<void()> scene_start_;
};

// The toolkit's own scenes: "kit-blocks", "kit-bars", "kit-form", "kit-toast", "kit-confirm",
// "kit-confirm-danger".
void register_kit_scenes(Registry& registry);

// A page-like body for a scene: the content in a scrolling, padded column.
QWidget* scene_page(QWidget* content);

// Runs the window's events until `done` holds, however long that takes: a scene that went on after
// a deadline would draw what a slower machine had not reached yet. One that never gets there is
// ended by the tool's limit on a scene, as a scene not drawn.
void pump_until(const std::function<bool()>& done);

// The tool: parses the command line, runs the scenes (each in a child process) and returns the
// exit status. Needs no QApplication; the child makes its own.
int run(int argc, char** argv, const Registry& registry);

// What does not fit on screen under `root`: a visible widget that sticks out of its parent at a
// side (a page wider than its frame, whose right side is then cut off, since pages never scroll
// sideways; a badge or button pushed past its card's edge) or is laid out above or below it (a
// chip on a line its row did not make room for, which is then not drawn or only in part; a page
// scrolled in its frame may), a visible button narrower than its label needs, and a visible text
// narrower or, when it wraps, shorter than it needs (cut without "…"). One line each, naming the
// page and the widget; empty when all fits. The tool fails a scene that has any, after saving
// its picture.
std::vector<std::string> overflows(QWidget* root);

// A data directory for a real engine in tests and shots: `dir` gets a configuration (or keeps its
// own) whose gateway is off, so no port is bound, and whose appearance choice is `theme`.
void prepare_data_dir(const std::filesystem::path& dir, model::Theme theme);

}  // namespace zirozuru_ui::shots
