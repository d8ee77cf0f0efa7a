#pragma once

// Child processes for the platform services: started with posix_spawn from an argument vector
// (never through a shell), so no text passed as an argument can change what runs.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zirozuru_platform::process {

// Starts argv[0] (an absolute path) with the arguments; standard streams on the null device when
// `null_stdio`, inherited otherwise. The caller reaps the child.
common::Result<pid_t> spawn(const std::vector<std::string>& argv, bool null_stdio);

// Starts the program and reaps it in the background once it ends.
common::Status spawn_detached(const std::vector<std::string>& argv);

// Runs the program with standard input and error on the null device and returns what it wrote to
// standard output (at most max_bytes), when it ran and exited with status 0.
std::optional<std::string> capture(const std::vector<std::string>& argv, std::size_t max_bytes);

// The system's program for opening addresses and paths (xdg-open, open).
std::string system_opener();

// The absolute path of the running executable.
common::Result<std::string> executable_path();

}  // namespace zirozuru_platform::process
