/*
 * Produces the label for this computer by running a configured command, falling back to the host
 * name, and tidying the text. Namer::name answers from its cache under the mutex or calls look_up,
 * which passes the output of command_output, or else the host name, through clean_name. Every
 * failure on the way ends as an empty optional or string, so the caller still gets the bare
 * platform word.
 */
#include "engine/device.hpp"

#include "common/utf8.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace device {

namespace {

constexpr std::chrono::seconds kKeep{600};
constexpr std::size_t kMaxChars = 40;
// A computer name is short; a command that prints more is not one to believe.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::string system_host_name() {
  // The last byte stays zero, because gethostname need not terminate a name it cuts short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace

std::optional<std::string> command_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on 1 survives exec, while both original pipe ends close there through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  bool too_long = false;
  // End of file arrives only because the parent has already closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxOutput) {
      too_long = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child even when its output was too long; the read end is closed first, so a child
  // still writing fails instead of blocking on a full pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string clean_name(std::string_view raw) {
  std::string joined;
  for (auto word : util::split_words(raw)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string kept;
  for (char32_t c : util::chars_of(joined)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    common::utf8::append(kept, c);
  }
  // The second trim removes a space the cut may leave last: 39 letters, a space and another word
  // come out as 39 characters.
  return std::string(util::trim(common::utf8::cut(util::trim(kept), kMaxChars)));
}

std::string Namer::look_up() const {
  if (auto out = command_output(source_.command)) {
    std::string text = common::utf8::repaired(*out);
    if (!util::trim(text).empty()) return clean_name(text);
  }
  std::string host =
      common::utf8::repaired(source_.host_name ? source_.host_name() : system_host_name());
  // "studio.local" becomes "studio".
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  return clean_name(host);
}

std::string Namer::name() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    const auto now = source_.now ? source_.now() : std::chrono::steady_clock::now();
    // A cache entry from "the future" (a clock that went back) still counts as fresh.
    if (cached_ && now - cached_->at < kKeep) {
      name = cached_->name;
    } else {
      name = look_up();
      // The clock is read again so the 600 s start after the command ended; an empty name is kept
      // as long.
      cached_ = Cached{name, source_.now ? source_.now() : std::chrono::steady_clock::now()};
    }
  }
  if (name.empty()) return "Mac";
  return "Mac · " + name;
}

}  // namespace device
