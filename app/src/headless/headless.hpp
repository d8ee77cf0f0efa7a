#pragma once

// The program without a window. Where there is no display the process never loads the toolkit:
// `zirozuru` runs the engine and the gateway on its own and waits for a stop signal; with a
// display it hands itself over to the window program (`zirozuru-window`), which does the same
// plus the window. Both share the command line and the one-instance-per-data-directory socket, so a
// start of either hands over to a running one of either.
//
// Thread safety: the main thread, except where a function says otherwise.

#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zirozuru_platform {
class StopSignals;
}

namespace zirozuru {

// The command line's help text.
extern const char* const usage_text;

// True when any argument, the program path included, is exactly "--background".
bool background_flag(int argc, char** argv);

// "--help" or "-h" anywhere after the program path.
bool help_flag(int argc, char** argv);

// Logs each argument after the program path that is not "--background".
void warn_unknown_arguments(int argc, char** argv);

// Whether this start should open the toolkit: a display (DISPLAY or WAYLAND_DISPLAY), or a
// platform chosen by name (QT_QPA_PLATFORM, e.g. "offscreen"). Reads the environment through
// `get`, a getenv; without it, the process's own.
bool wants_window(char* (*get)(const char*));
bool wants_window();

// The window program beside this executable; none when it is missing.
std::optional<std::filesystem::path> window_program();

// One instance per data directory. The address is a user-only local socket: "instance.sock" in
// the data directory, or, where that path is too long for a socket, "zirozuru-<key>" in the
// temporary folder ($TMPDIR, else /tmp), keyed by the directory.
namespace instance {

std::string address(const std::filesystem::path& data_dir);

// Sends "reopen" to the instance at `address`; true when it took it (it closes the connection
// once it has read the line), or did not answer within 2 s (it runs, busy). False when nobody
// listens, or the connection was reset unread: the listener was closed, by an instance that is
// ending.
bool forward(const std::string& address);

// The data directory held by one process, from before its instance listens until the process
// ends: a lock on the folder itself, which the system lets go of however the process ends. Held
// elsewhere while nobody listens, an instance is starting there or ending.
class DirLock {
 public:
  // Takes it if it is free; never waits.
  explicit DirLock(const std::filesystem::path& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Another process holds it.
  bool busy() const { return busy_; }
  // Neither taken nor busy: the folder cannot be locked (a file system without locks); why.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};

// The listening end. A socket file left over from a crash is replaced; anything else at the
// address makes listening fail (the program runs on without it).
class Listener {
 public:
  explicit Listener(std::string address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return fd_ >= 0; }
  // What went wrong when not listening.
  const std::string& error() const { return error_; }
  // Readable when a later start has connected.
  int fd() const { return fd_; }
  // Takes one waiting connection and reads its line (at most 64 bytes, up to a second), then
  // closes it; none when nothing complete came.
  std::optional<std::string> take_line();

 private:
  std::string address_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace instance

// How long a start waits for an instance that holds the data directory without listening (one
// that is starting, or ending: its quit takes at most the gateway's and the tasks' grace).
inline constexpr std::chrono::seconds kHeldDirWait{30};

// What both programs do before their engine starts: the data directory made (private to the
// user), then a running instance asked to reopen, else the directory taken and this one listening
// for later starts. While another process holds the directory without listening it waits, asking
// again, up to `wait`; then it says so and gives up.
struct Claim {
  std::filesystem::path dir;
  // Set: the program ends with it (another instance took over: 0; no data directory, or another
  // instance that neither listens nor ends: 1, logged).
  std::optional<int> exit_status;
  // Otherwise the directory, held until the process ends (one that cannot be locked is logged and
  // the program runs on), and the listening end (one that could not listen is logged and the
  // program runs on).
  std::unique_ptr<instance::DirLock> lock;
  std::unique_ptr<instance::Listener> listener;
};
Claim claim_instance(std::chrono::milliseconds wait = kHeldDirWait);

// The engine's options on this machine, the same for both programs: the platform's keep-awake
// tool and the command that names the computer.
engine::Options engine_options();

// After the engine's shutdown, which tried a last save: when the configuration is still not on the
// disk, one error line on the log (standard error) saying that its edits are lost, and why. True
// when it said so.
bool report_unsaved(const engine::Engine& engine);

// The whole program without a window: data directory, single instance, engine, then a wait for a
// stop signal, the listening end closed (a later start then waits for this one to end) and the
// engine's orderly shutdown. Returns the exit status. `adjust` changes the engine's options
// (tests stand in their own pieces).
int run_headless(bool background, zirozuru_platform::StopSignals& stop_signals,
                 const std::function<void(engine::Options&)>& adjust = {});

}  // namespace zirozuru
