// Process entry. With a display the window program takes over this process (same id, same
// arguments); without one the engine and the gateway run here, and the toolkit with its many
// libraries is never loaded.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/log.hpp"
#include "headless/headless.hpp"
#include "stop_signals.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(zirozuru::usage_text, stdout);
      return 0;
    }
  }
  // Before any thread exists or any signal is blocked: the window program sets up its own.
  const char* exec_error = nullptr;
  if (zirozuru::wants_window([](const char* name) { return std::getenv(name); })) {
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
  auto log = common::logger_for("zirozuru");
  if (exec_error != nullptr) log->warn("窗口程序启动不了({}),只在后台运行网关", exec_error);

  const bool background = zirozuru::background_flag(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (const std::string_view arg = argv[i]; arg != "--background") log->warn("忽略不认识的参数 {}", arg);

  return zirozuru::run_headless(background, stop_signals);
}
