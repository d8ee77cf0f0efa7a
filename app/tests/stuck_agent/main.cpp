// The program without a window whose engine never gets an answer from Claude Code's files: the
// read is stuck in the kernel, as one on a dead network or FUSE mount is. It says so on standard
// error when the read begins. The quit test runs it.

#include "common/log.hpp"
#include "headless/headless.hpp"
#include "stop_signals.hpp"

#include <unistd.h>

#include <filesystem>

int main() {
  zirozuru_platform::StopSignals stop_signals;
  common::init_logging_from_env();
  return zirozuru::run_headless(false, stop_signals, [](engine::Options& o) {
    o.agent_status = [](agents::Tool tool, const std::filesystem::path& dir, std::uint16_t port,
                        std::string_view key) {
      if (tool == agents::Tool::claude_code) {
        common::logger_for("zirozuru")->info("读 Claude Code 的文件卡住了");
        // A pipe whose writing end this thread holds itself: its read is never answered.
        int fds[2];
        if (::pipe(fds) == 0)
          for (char c;;) (void)::read(fds[0], &c, 1);
      }
      return agents::status(tool, dir, port, key);
    };
  });
}
