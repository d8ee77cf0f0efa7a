/*
 * Starts a helper program as a child process, checks on it without blocking, ends it, and puts its
 * exit into words. spawn() hands out a Child with the process id and the read end of its standard
 * error pipe; poll() or kill_and_reap() later works on that same Child, reaps the process and
 * closes the pipe. The process id is not cleared then, so the caller must drop a Child once it has
 * been reaped. Nothing is kept here between calls.
 */
#include "engine/awake.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace engine::awake {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Ties both posix_spawn objects to a scope, so the failure return of spawn() destroys them too. A
// copy would destroy the same objects twice, hence none is allowed.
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
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return common::err(errno_text(errno));
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
  // Read only once the child has ended, and then never blocks the tick: the tools say at most a
  // line, and only as they give up.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  Attributes a;
  posix_spawn_file_actions_addopen(&a.files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a.files, 1, "/dev/null", O_WRONLY, 0);
  // The duplicate at descriptor 2 does not inherit close-on-exec, so the child keeps its standard
  // error while both original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&a.files, pipe_fds[1], 2);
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
  // Without these flags posix_spawn would ignore the mask and the default set stored above.
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  // The argument array must end in a null pointer; the other entries borrow the strings of argv.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &a.files, &a.attr, args.data(), environ);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return common::err(errno_text(rc));
  }
  return Child{pid, pipe_fds[0]};
}

bool available(const std::vector<std::string>& argv) {
  return !argv.empty() && !argv[0].empty() && ::access(argv[0].c_str(), X_OK) == 0;
}

namespace {

// What the child wrote to standard error so far, at most `limit` bytes; closes the handle.
std::string take_said(Child& child, std::size_t limit) {
  std::string out;
  if (child.said < 0) return out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(child.said, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Stops at end of file, and also at EAGAIN, when another process still holds the write end
    // open.
    if (n <= 0) break;
    // Past the limit the pipe is still drained but the bytes are dropped: with 4000 of 4096 held,
    // a read of 512 adds 96.
    if (out.size() < limit)
      out.append(buf, std::min(static_cast<std::size_t>(n), limit - out.size()));
  }
  ::close(child.said);
  child.said = -1;
  return out;
}

}  // namespace

Poll poll(Child& child, std::string* why) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(child.pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return Poll::running;
  const std::string said = take_said(child, 4096);
  if (r == child.pid) {
    if (why != nullptr) *why = describe_exit(status, said);
    return Poll::ended;
  }
  // waitpid itself failed, so there is no status to describe and `why` stays as it was; the pipe
  // is already closed.
  return Poll::failed;
}

void kill_and_reap(Child& child) {
  (void)::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (child.said >= 0) {
    ::close(child.said);
    child.said = -1;
  }
}

std::string describe_exit(int status, std::string_view said) {
  // The last line that says something: tools end their complaint with it.
  std::string_view line;
  // Walks backwards line by line: for "a\nb\n" the first piece is empty and skipped, the next is
  // "b" and ends the search.
  while (!said.empty()) {
    const auto eol = said.rfind('\n');
    std::string_view last = eol == std::string_view::npos ? said : said.substr(eol + 1);
    said = eol == std::string_view::npos ? std::string_view{} : said.substr(0, eol);
    last = util::trim(last);
    if (!last.empty()) {
      line = last;
      break;
    }
  }
  std::string how;
  if (WIFEXITED(status))
    how = fmt::format("退出码 {}", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    how = fmt::format("被信号 {} 结束", WTERMSIG(status));
  else
    how = "结束了";
  if (line.empty()) return how;
  return how + ":" + util::clean_text(line, 300);
}

}  // namespace engine::awake
