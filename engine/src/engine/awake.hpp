#pragma once

// The keep-awake child process: started from an argument vector (never through a shell) with its
// standard streams on the null device, polled without blocking, killed and reaped.

#include "common/result.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace engine::awake {

struct Child {
  pid_t pid = 0;
};

// Starts argv[0] (a path) with the arguments. The child gets the default signal mask and
// dispositions, whatever this process blocks. Fails with the system's text.
common::Result<Child> spawn(const std::vector<std::string>& argv);

// Whether the program is there to be started: an executable file at argv[0].
bool available(const std::vector<std::string>& argv);

enum class Poll { running, ended, failed };
// Asks without blocking whether the child has ended; an ended child is reaped.
Poll poll(const Child& child);

// SIGKILL, then waits for the child (retrying while interrupted). Errors are ignored.
void kill_and_reap(const Child& child);

}  // namespace engine::awake
