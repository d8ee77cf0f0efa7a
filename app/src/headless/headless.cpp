/*
 * Runs the engine without a window and lets one instance at a time serve a data directory.
 * claim_instance first tries to hand over through the local socket, then tries the directory lock,
 * and opens its own Listener once no other process holds the directory. run_headless then starts
 * the engine and polls the stop descriptor and the listener together. On the way out the listener
 * closes first, the engine shuts down next, and the lock goes last, when the Claim is destroyed.
 */
#include "headless/headless.hpp"

#include "common/log.hpp"
#include "platform.hpp"
#include "stop_signals.hpp"
#include "util/hex.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zirozuru {
namespace {

std::shared_ptr<spdlog::logger> log() { return common::logger_for("zirozuru"); }

// A variable set to an empty string counts as unset.
bool set(char* (*get)(const char*), const char* name) {
  const char* v = get(name);
  return v != nullptr && *v != '\0';
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The >= keeps one byte for the ending zero, which the zeroed structure already supplies after
  // the copied path.
  if (path.empty() || path.size() >= sizeof(a.sun_path)) return std::nullopt;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Milliseconds left until `deadline`, for poll.
int left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A local socket closed on exec; non-blocking when asked. (macOS has neither SOCK_CLOEXEC nor
// SOCK_NONBLOCK, nor MSG_NOSIGNAL: there the socket itself is told not to raise SIGPIPE.)
int local_socket(bool nonblocking) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The current flags are read first so that setting O_NONBLOCK leaves the others as they were.
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

#ifdef MSG_NOSIGNAL
// With this flag, sending to a peer that has gone fails with EPIPE instead of raising SIGPIPE,
// which by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// True also on a hang-up or error, which the caller's read then reports. A signal restarts the
// poll with the time that is left, so interruptions do not stretch the deadline.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

const char* const usage_text =
    "用法: zirozuru [--background]\n"
    "\n"
    "  --background  启动时不打开窗口(开机启动项用它)\n"
    "  --help        显示这段说明\n"
    "\n"
    "没有显示器时只在后台运行网关,不加载界面。\n"
    "日志过滤写在环境变量 ZIROZURU_LOG 里,默认 warn,zirozuru=info,zirozuru_engine=info;\n"
    "ZIROZURU_LOG_STYLE 决定日志是否带颜色:auto(默认)、always、never。\n";

bool background_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--background") return true;
  return false;
}

bool help_flag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

void warn_unknown_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (const std::string_view arg = argv[i]; arg != "--background")
      log()->warn("忽略不认识的参数 {}", arg);
}

bool wants_window(char* (*get)(const char*)) {
  return set(get, "DISPLAY") || set(get, "WAYLAND_DISPLAY") || set(get, "QT_QPA_PLATFORM");
}

bool wants_window() {
  return wants_window([](const char* name) { return std::getenv(name); });
}

std::optional<std::filesystem::path> window_program() {
#ifdef __APPLE__
  return std::nullopt;  // there the window program is the program
#else
  std::error_code ec;
  // The link names the running binary whatever argv[0] or the current folder says.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto program = self.parent_path() / "zirozuru-window";
  // A file that exists but may not be executed counts as missing too.
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
#endif
}

namespace instance {

std::string address(const std::filesystem::path& data_dir) {
  const std::filesystem::path in_dir = data_dir / "instance.sock";
  // 100 stays under the socket path limit of both Linux (108 bytes) and macOS (104 bytes).
  if (in_dir.string().size() < 100) return in_dir.string();
  std::string tmp = "/tmp";
  // A relative TMPDIR is ignored: starts from different folders would resolve it to different
  // places and not find each other.
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') {
    tmp = t;
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  }
  // The key comes from the path's text, so a later start has to spell the directory the same way
  // to reach this address.
  return tmp + "/zirozuru-" + util::sha256_hex(data_dir.string(), 12);
}

bool forward(const std::string& address) {
  const auto a = socket_address(address);
  if (!a) return false;
  const int fd = local_socket(false);
  if (fd < 0) return false;
  bool taken = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) == 0) {
    constexpr std::string_view line = "reopen\n";
    // A short send counts as not taken, since the other side needs the newline to accept the line.
    taken = ::send(fd, line.data(), line.size(), kSendFlags) == static_cast<ssize_t>(line.size());
    if (taken) {
      // The running instance closes the connection once it has read the line. An instance that
      // is ending closes its listening end instead, which resets the connections it never took.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      char sink[16];
      ssize_t n = 0;
      // Whatever comes back is thrown away; the loop waits for the close (read gives 0), an error,
      // or the deadline. Of these only a reset turns the answer to false.
      while (wait_for(fd, POLLIN, deadline) && (n = ::read(fd, sink, sizeof sink)) > 0) {
      }
      // n is negative only when read was the last call made, so errno is still its own.
      if (n < 0 && errno == ECONNRESET) taken = false;
    }
  }
  ::close(fd);
  return taken;
}

// The lock lasts as long as the descriptor kept in fd_. O_CLOEXEC keeps it out of programs this
// process starts, which could otherwise go on holding the directory after it ended.
DirLock::DirLock(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  int rc;
  // LOCK_NB makes a lock held elsewhere fail with EWOULDBLOCK instead of blocking; only an
  // interrupted call is repeated.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = fd;
    return;
  }
  if (errno == EWOULDBLOCK)
    busy_ = true;
  else
    error_ = std::strerror(errno);
  ::close(fd);
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(std::string address) : address_(std::move(address)) {
  const auto a = socket_address(address_);
  if (!a) {
    error_ = "地址太长:" + address_;
    return;
  }
  // Only a socket is taken for a leftover of an earlier run; a file or folder of that name stays.
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is left alone too, and bind then
  // fails on the occupied name.
  if (::lstat(address_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(address_.c_str());
  const int fd = local_socket(true);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  // The socket is user-only from the moment it exists; no other thread makes files yet.
  const mode_t old_mask = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) == 0;
  // Kept before the next system call so that the message below gives bind's reason; if bind
  // worked, errno there comes from listen.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    error_ = std::strerror(bound ? errno : bind_errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

Listener::~Listener() {
  // A listener that never came up must not unlink the path, which may belong to something else.
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(address_.c_str());
}

std::optional<std::string> Listener::take_line() {
  if (fd_ < 0) return std::nullopt;
  // The listening socket is non-blocking, so a client that has already gone gives an error here
  // instead of stalling the main loop.
  const int c = ::accept(fd_, nullptr, nullptr);
  if (c < 0) return std::nullopt;
  ::fcntl(c, F_SETFD, FD_CLOEXEC);
  ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  std::string line;
  // One deadline covers the whole line, not each read, so a slow client holds the caller for about
  // a second at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool complete = false;
  while (!complete && line.size() < 64 && wait_for(c, POLLIN, deadline)) {
    char buf[64];
    // Asking for just the remaining space caps the line at 64 bytes, newline included.
    const ssize_t n = ::read(c, buf, 64 - line.size());
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    complete = line.find('\n') != std::string::npos;
  }
  ::close(c);
  // The connection is closed by now, complete or not; that close is what forward waits for on the
  // other side.
  if (!complete) return std::nullopt;
  // Anything after the first newline is dropped, so "reopen\r\nmore" yields "reopen".
  line.erase(line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace instance

Claim claim_instance(std::chrono::milliseconds wait) {
  Claim claim;
  claim.dir = zirozuru_platform::data_dir();
  if (auto st = zirozuru_platform::ensure_data_dir(claim.dir); !st) {
    log()->error("{}", st.message());
    claim.exit_status = 1;
    return claim;
  }
  // Two instances on one data directory would overwrite each other's files.
  const std::string address = instance::address(claim.dir);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Each round asks the socket before trying the lock, so an instance that was still starting is
  // reached once it listens, and one that was ending frees the directory. `said` limits the
  // waiting message to the first round.
  for (bool said = false;; said = true) {
    if (instance::forward(address)) {
      log()->info("Zirozuru 已经在运行,已请它打开窗口");
      claim.exit_status = 0;
      return claim;
    }
    auto lock = std::make_unique<instance::DirLock>(claim.dir);
    // A lock that failed for another reason is not busy: it is logged and kept, and the start goes
    // on without holding the directory.
    if (!lock->busy()) {
      if (!lock->error().empty()) log()->warn("数据目录锁不上:{}", lock->error());
      claim.lock = std::move(lock);
      break;
    }
    // Held by a process that does not listen: one starting (it listens soon) or ending (its
    // files are still being written).
    if (!said) log()->info("另一个 Zirozuru 正在启动或退出({}),等它一下", claim.dir.string());
    // Checked after both attempts, so even a wait of 0 makes one full try.
    if (std::chrono::steady_clock::now() >= deadline) {
      log()->error(
          "另一个 Zirozuru 占着数据目录 {},过了 {} 秒既没有接受打开窗口的请求,也没有退出。"
          "这次没有启动;请等它退出(或结束那个进程)后再打开",
          claim.dir.string(), std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      claim.exit_status = 1;
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Opened only after the lock step, because the constructor removes a socket file already at the
  // address, which could be that of a live instance.
  claim.listener = std::make_unique<instance::Listener>(address);
  if (!claim.listener->listening()) log()->warn("单实例检查没有启动:{}", claim.listener->error());
  return claim;
}

engine::Options engine_options() {
  engine::Options options;
  options.keep_awake_command = zirozuru_platform::keep_awake_command;
  options.device_name_command = zirozuru_platform::computer_name_command();
  return options;
}

bool report_unsaved(const engine::Engine& engine) {
  const auto why = engine.unsaved();
  if (!why) return false;
  log()->error("退出时改动还没存进磁盘,这些改动没保住:{}", *why);
  return true;
}

int run_headless(bool background, zirozuru_platform::StopSignals& stop_signals,
                 const std::function<void(engine::Options&)>& adjust) {
  Claim claim = claim_instance();
  if (claim.exit_status) return *claim.exit_status;
  const auto& dir = claim.dir;
  // claim_instance fills the listener whenever it leaves exit_status unset, so this is not null,
  // though it may not be listening.
  instance::Listener& listener = *claim.listener;

  zirozuru_platform::refresh_login_item(zirozuru_platform::app_identity);
  engine::Options options = engine_options();
  // Runs after the defaults are filled in, so it can replace them.
  if (adjust) adjust(options);
  auto engine = engine::Engine::start(dir, std::move(options));
  stop_signals.started();
  log()->info("Zirozuru {} 已启动{}(没有显示器,不开窗口),数据目录 {}", ZZ_VERSION,
              background ? "(后台)" : "", dir.string());

  const int stop_fd = stop_signals.fd();
  for (;;) {
    // A listener that failed to open has descriptor -1, which poll skips, leaving just the stop
    // signal to wait for.
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {listener.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log()->error("等待停止信号失败:{}", std::strerror(errno));
      break;
    }
    // Looked at before the listener, so a stop that arrives together with a reopen request wins.
    if (fds[0].revents != 0) {
      unsigned char signal = 0;
      if (::read(stop_fd, &signal, 1) != 1) continue;
      log()->info("收到{},退出", signal == SIGTERM ? "SIGTERM" : "SIGINT");
      break;
    }
    if (fds[1].revents != 0) {
      // take_line also removes the connection from the queue; left there, it would make poll
      // return at once every time.
      if (listener.take_line() == "reopen")
        log()->info("再次打开 Zirozuru:没有显示器,窗口开不了,网关照常运行");
    }
  }
  // A start from here on finds nobody listening and the directory still held: it waits for this
  // one to end instead of handing itself over to it.
  claim.listener.reset();
  engine.shutdown();
  report_unsaved(engine);
  return 0;
}

}  // namespace zirozuru
