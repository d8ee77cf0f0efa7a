#pragma once

// Start-up, the main window and the quit path. `run` is the whole program after main has set up
// logging and signals: it makes the application, forwards to a running instance or becomes the
// instance, and runs the event loop until quit (menu, Ctrl+Q, SIGINT, SIGTERM). Closing the last
// window does not quit: the engine and the gateway run on until then.
//
// Thread safety: UI thread only.

#include "headless/headless.hpp"
#include "shell/seams.hpp"

#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QApplication;

namespace zirozuru::shell {
class Shell;
}

namespace zirozuru_platform {
class StopSignals;
}

namespace zirozuru {

inline constexpr const char* kAppName = "Zirozuru";
inline constexpr int kWindowWidth = 1060;
inline constexpr int kWindowHeight = 740;

// The product site's download page, which "检查更新…" opens when no updater runs.
std::string download_page();

// The program: application, single instance, start, event loop, quit hook. Returns the exit
// status. A stop signal that comes after the start quits the event loop; one that comes earlier has
// already ended the process (see StopSignals).
int run(int& argc, char** argv, bool background, zirozuru_platform::StopSignals& stop_signals);

// Once the application runs: menus, launch, and the window unless started in the background.
// `data_dir` has been made (claim_instance).
void start(bool background, const std::filesystem::path& data_dir);

// The one-time start-up inside the running application: lifecycle listener, login item, updater,
// engine in `data_dir` and change signal, quit hook.
void launch(const std::filesystem::path& data_dir);

// What the application reports of its place on screen; a value outside these means nothing here.
enum class LifecyclePhase : std::uint8_t {
  active = 0,
  hidden = 1,
  suspended = 2,
  resumed = 3,  // back in the foreground (Qt reports no such state)
};

// The lifecycle listener: active and resumed → the engine's foreground step; hidden and suspended
// → a forced save of every store; others nothing; before the engine exists nothing. Always true.
bool on_lifecycle(LifecyclePhase phase);

// The phase a Qt application state stands for; none for the inactive state.
std::optional<LifecyclePhase> lifecycle_phase(Qt::ApplicationState state);

// The quit hook: the listening end for later starts closed (one from then on waits for this
// process to end), the windows hidden, then the engine's shutdown (forced save, keep-awake child
// ended, gateway stopped), once, on the UI thread; an edit still not on the disk after it is named
// on the log.
void on_quit();

// The quit command of the menu and Ctrl+Q. The configuration is written first, on the engine's
// thread; while the disk still does not hold an edit, a question in the main window (shown, or
// opened, for it) asks before `quit` runs, starting on "取消", which keeps the program and the
// edit. A press while that save or question is on its way only brings the question forward. A stop
// signal quits without asking. `quit`: none, the application's own.
void ask_quit(std::function<void()> quit = {});

// Re-opening the running program (a second start): a window when none is open, then to the front.
void on_reopen();

// The main window with its root view; null when it could not be opened.
QWidget* open_window();
// The open main window, if any.
QWidget* main_window();

// The seams the window program's shells are built with: the real ones, unless a test replaced
// members before opening a window.
shell::Seams& window_seams();

// The main window's root view: starts the engine if needed and builds the shell in the window.
class Boot : public QWidget {
  Q_OBJECT
 public:
  explicit Boot(QWidget* window);
  shell::Shell* shell() const { return shell_; }

 private:
  shell::Shell* shell_ = nullptr;
};

}  // namespace zirozuru
