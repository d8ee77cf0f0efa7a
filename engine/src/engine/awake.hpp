#pragma once

// The keep-awake child process: started from an argument vector (never through a shell) with its
// standard input and output on the null device and its standard error kept for the reason it
// gives up, polled without blocking, killed and reaped.

#include "common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace engine::awake {

struct Child {
  pid_t pid = 0;
  // The read end of the child's standard error (non-blocking), where a tool that gives up says
  // why; -1 when none.
  int said = -1;
  // When it was started (monotonic), and whether it has since run long enough to count as
  // holding: a tool that cannot take its lock ends at once.
  std::chrono::steady_clock::time_point started{};
  bool holding = false;
};

// Starts argv[0] (a path) with the arguments, standard input and output on the null device and
// standard error into a pipe. The child gets the default signal mask and dispositions, whatever
// this process blocks. Fails with the system's text.
common::Result<Child> spawn(const std::vector<std::string>& argv);

// Whether the program is there to be started: an executable file at argv[0].
bool available(const std::vector<std::string>& argv);

enum class Poll { running, ended, failed };
// Asks without blocking whether the child has ended; an ended child is reaped and its handles are
// closed. With `why`, an ended child's exit is described there ("退出码 1:<what it said>").
Poll poll(Child& child, std::string* why = nullptr);

// SIGKILL, then waits for the child (retrying while interrupted) and closes its handles. Errors
// are ignored.
void kill_and_reap(Child& child);

// How a child ended, from its wait status and the last line it wrote to standard error.
std::string describe_exit(int status, std::string_view said);

}  // namespace engine::awake
