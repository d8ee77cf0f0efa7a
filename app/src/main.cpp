// Process entry: logging, the command line, the stop signals, the display; then the program runs
// (app/src/lib/app.hpp) until it is asked to quit.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/log.hpp"
#include "lib/app.hpp"
#include "stop_signals.hpp"

namespace {

constexpr const char* usage_text =
    "用法: zirozuru [--background]\n"
    "\n"
    "  --background  启动时不打开窗口(开机启动项用它)\n"
    "  --help        显示这段说明\n"
    "\n"
    "日志过滤写在环境变量 ZIROZURU_LOG 里,默认 warn,zirozuru=info,zirozuru_engine=info;\n"
    "ZIROZURU_LOG_STYLE 决定日志是否带颜色:auto(默认)、always、never。\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that every thread started later inherits the blocked mask. Until the
  // engine has started a stop signal ends the process at once; afterwards it takes the quit path.
  zirozuru_platform::StopSignals stop_signals;

  common::init_logging_from_env();
  auto log = common::logger_for("zirozuru");

  const bool background = zirozuru::background_flag(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (arg != "--background") log->warn("忽略不认识的参数 {}", arg);
  }

  // Without any display the program runs as before there was a window: headless, on the
  // offscreen platform, until it is stopped.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr)
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  return zirozuru::run(argc, argv, background, stop_signals);
}
