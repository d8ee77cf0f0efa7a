#include "engine/awake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace engine::awake {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

struct Attributes {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  Attributes() {
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
  }
  ~Attributes() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

common::Result<Child> spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return common::err("没有要启动的程序");
  Attributes a;
  posix_spawn_file_actions_addopen(&a.files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a.files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&a.files, 2, "/dev/null", O_WRONLY, 0);
  // The application blocks its stop signals in every thread; the child must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all_default;
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGINT);
  sigaddset(&all_default, SIGTERM);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGCHLD);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all_default);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &a.files, &a.attr, args.data(), environ);
  if (rc != 0) return common::err(errno_text(rc));
  return Child{pid};
}

bool available(const std::vector<std::string>& argv) {
  return !argv.empty() && !argv[0].empty() && ::access(argv[0].c_str(), X_OK) == 0;
}

Poll poll(const Child& child) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(child.pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return Poll::running;
  if (r == child.pid) return Poll::ended;
  return Poll::failed;
}

void kill_and_reap(const Child& child) {
  (void)::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace engine::awake
