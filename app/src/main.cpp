// Process entry. The process sets up logging, prepares its data directory, starts the engine there
// (gateway, accounting, saving, keep-awake) and serves until it is asked to stop (SIGINT or
// SIGTERM; one that comes during the start ends it at once); then it awaits the engine's shutdown:
// forced save, keep-awake child ended, gateway stopped. The window starts here later; until then a
// plain start runs like --background.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "platform.hpp"
#include "stop_signals.hpp"

namespace {

constexpr const char* usage_text =
    "用法: zirozuru [--background]\n"
    "\n"
    "  --background  启动时不打开窗口(开机启动项用它)\n"
    "  --help        显示这段说明\n"
    "\n"
    "日志过滤写在环境变量 ZIROZURU_LOG 里,默认 warn,zirozuru=info,zirozuru_engine=info。\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that every thread started later inherits the blocked mask.
  zirozuru_platform::StopSignals stop_signals;

  common::init_logging_from_env();
  auto log = common::logger_for("zirozuru");

  // Every argument counts, the program path included, as the login item passes it.
  bool background = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--background") {
      background = true;
      break;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (arg != "--background") log->warn("忽略不认识的参数 {}", arg);
  }

  const auto dir = zirozuru_platform::data_dir();
  if (auto st = zirozuru_platform::ensure_data_dir(dir); !st) {
    log->error("{}", st.message());
    return 1;
  }
  engine::Options options;
  options.keep_awake_command = zirozuru_platform::keep_awake_command;
  options.device_name_command = zirozuru_platform::computer_name_command();
  const engine::Engine engine = engine::Engine::start(dir, std::move(options));
  stop_signals.started();
  log->info("Zirozuru {} 已启动{},数据目录 {}", ZZ_VERSION, background ? "(后台)" : "", dir.string());

  const int signal = stop_signals.wait();
  log->info("收到{},退出", signal == SIGTERM ? "SIGTERM" : "SIGINT");
  engine.shutdown();
  return 0;
}
