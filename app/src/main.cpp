// Process entry. With a display the window program takes over this process (same id, same
// arguments); without one the engine and the gateway run here, and the toolkit with its many
// libraries is never loaded.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "headless/headless.hpp"
#include "stop_signals.hpp"

int main(int argc, char** argv) {
  if (zirozuru::help_flag(argc, argv)) {
    std::fputs(zirozuru::usage_text, stdout);
    return 0;
  }
  // Before any thread exists or any signal is blocked: the window program sets up its own.
  const char* exec_error = nullptr;
  if (zirozuru::wants_window()) {
    if (const auto program = zirozuru::window_program()) {
      ::execv(program->c_str(), argv);
      exec_error = std::strerror(errno);
    } else {
      exec_error = "找不到 zirozuru-window";
    }
  }

  // Before anything else, so that every thread started later inherits the blocked mask. Until the
  // engine has started a stop signal ends the process at once; afterwards it takes the quit path.
  zirozuru_platform::StopSignals stop_signals;

  common::init_logging_from_env();
  if (exec_error != nullptr)
    common::logger_for("zirozuru")->warn("窗口程序启动不了({}),只在后台运行网关", exec_error);
  zirozuru::warn_unknown_arguments(argc, argv);

  return zirozuru::run_headless(zirozuru::background_flag(argc, argv), stop_signals);
}
