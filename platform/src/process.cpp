/*
 * Starts child processes from an argument vector and collects their exit status. Spawning,
 * detached spawning and capturing all share the same argument-pointer and waiting helpers.
 * Detached spawning builds on the plain spawn and hands the pid to a background thread, while
 * capturing sets up its own pipe, reads it to the end and only then waits. Every child that starts
 * has to be waited for once, by the caller after a plain spawn and by this code otherwise.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace zirozuru_platform::process {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// The pointers borrow the strings of `argv`, which must stay alive and unchanged until the spawn
// call returns. The closing null marks the end of the list for posix_spawn.
std::vector<char*> arg_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when waiting
// fails. A signal that interrupts the wait only restarts it.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Ties init and destroy of the spawn actions to a scope, so early returns release them too. A copy
// would destroy the same object twice, hence the deleted copy operations.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

common::Result<pid_t> spawn(const std::vector<std::string>& argv, bool null_stdio) {
  if (argv.empty()) return common::err("没有要启动的程序");
  FileActions fa;
  if (null_stdio) {
    // These actions run in the child; the parent's own streams are untouched.
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  auto args = arg_pointers(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), fa.get(), nullptr, args.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return common::err(errno_text(rc));
  return pid;
}

common::Status spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, false);
  if (!pid) return pid.error();
  // Without a wait the ended child would stay a zombie. The thread holds the pid by value, and the
  // exit status is dropped: success here means only that the program started.
  std::thread([p = *pid] { wait_for(p); }).detach();
  return {};
}

std::optional<std::string> capture(const std::vector<std::string>& argv, std::size_t max_bytes) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  // The order matters: the write end is first duplicated onto standard output, then the original
  // descriptor is closed in the child.
  posix_spawn_file_actions_adddup2(fa.get(), fds[1], 1);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(fa.get(), fds[1]);
  auto args = arg_pointers(argv);
  pid_t pid = 0;
  // The parent closes its own write end right after this, since read reports end of file only once
  // no write end is left open.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), fa.get(), nullptr, args.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // With max_bytes 10 and two reads of 8 bytes, the first appends 8, the second min(8, 10 - 8) =
  // 2, and later ones are read and discarded.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keep reading past the limit so that the child never blocks on a full pipe.
    if (out.size() < max_bytes)
      out.append(buf, std::min(static_cast<std::size_t>(n), max_bytes - out.size()));
  }
  ::close(fds[0]);
  const int status = wait_for(pid);
  // Output from a child that was killed by a signal or exited non-zero is discarded, even if it
  // looks complete.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace zirozuru_platform::process
