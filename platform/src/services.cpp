// The services whose rules are the same on every system: opening addresses and paths, saving
// downloads, writing files whole.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace zirozuru_platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation.
std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
// Returns a bare reference: hold opener_mutex() for as long as it is read or written.
std::string& opener_override() {
  static std::string program;
  return program;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What `open` hands on: a web address, or an absolute path that exists. Everything else (other
// schemes, relative paths, options) could make the handler run something.
bool openable(std::string_view target) {
  // A NUL would end the C string handed to the child early, so the handler would see a different
  // target from the one checked here.
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
    return false;
  if (starts_with_ci(target, "https://") || starts_with_ci(target, "http://")) return true;
  if (target.front() != '/') return false;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that can't be examined is
  // refused like a missing one.
  return fs::exists(fs::path(std::string(target)), ec);
}

// Loops because write may take only part of the data. `error` is set only when false is returned;
// empty content succeeds without a write.
bool write_all(int fd, std::string_view content, int& error) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // A write that makes no progress counts as an I/O error; otherwise the loop could spin
    // forever.
    if (n == 0) {
      error = EIO;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void set_opener(std::string program) {
  std::lock_guard lock(opener_mutex());
  opener_override() = std::move(program);
}

void open(std::string_view target) {
  auto log = common::logger_for("zirozuru_platform");
  if (!openable(target)) {
    log->warn("打不开 {}:不是网址,也不是存在的完整路径", target);
    return;
  }
  std::string program;
  {
    // The program is copied under the lock, which is released before the child is started.
    std::lock_guard lock(opener_mutex());
    program = opener_override();
  }
  if (program.empty()) program = process::system_opener();
  // Only a failure to start is logged; what the handler does with the target afterwards is not
  // seen here.
  if (auto st = process::spawn_detached({program, std::string(target)}); !st)
    log->warn("打不开 {}:{}", target, st.message());
}

// Tries the plain name, then numbered ones, and lets the creation of the file itself decide
// whether a name is free.
common::Result<std::string> save_into(const fs::path& folder, std::string_view name,
                                      std::string_view content) {
  // With "/" and the dot names refused, the file can only land directly in `folder`.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return common::err(fmt::format("文件名不能用:{}", name));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::err(fmt::format("建不了 {}:{}", folder.string(), ec.message()));

  // Splits at the last dot, so a second "a.tar.gz" is saved as "a.tar-2.gz" and a second "README"
  // as "README-2".
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? std::string(name)
                                   : (ext.empty() ? fmt::format("{}-{}", stem, n)
                                                  : fmt::format("{}-{}.{}", stem, n, ext));
    const fs::path path = folder / candidate;
    // O_EXCL checks and creates in one step, so a file that another process makes at the same
    // moment is not overwritten, and a symbolic link at that name counts as taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return common::err(fmt::format("写不了 {}:{}", path.string(), errno_text(errno)));
    }
    int error = 0;
    const bool written = write_all(fd, content, error);
    // close can be the first to report a failed write. Its error is kept only if writing
    // succeeded, so an earlier cause is not replaced.
    if (::close(fd) != 0 && written) error = errno;
    if (!written || error != 0) {
      // A part of a download looks like the whole thing in the folder; take it away.
      ::unlink(path.c_str());
      return common::err(fmt::format("写不了 {}:{}", path.string(), errno_text(error)));
    }
    return path.string();
  }
  // Reached only when the plain name and "-2" to "-999" all exist.
  return common::err("「下载」文件夹里同名的文件太多了");
}

common::Result<std::string> save_download(std::string_view name, std::string_view content) {
  const auto folder = downloads_dir();
  if (!folder) return common::err("找不到「下载」文件夹");
  return save_into(*folder, name, content);
}

namespace files {

common::Status write_atomically(const fs::path& path, std::string_view text) {
  // The temporary file sits in the same folder because rename can replace a file atomically only
  // within one file system.
  const fs::path temp = fs::path(path.string() + ".tmp");
  // O_TRUNC reuses a leftover from an interrupted run; O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::err(errno_text(errno));
  int error = 0;
  const bool written = write_all(fd, text, error);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (written && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (!written || error != 0) {
    ::unlink(temp.c_str());
    return common::err(errno_text(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved first because the unlink that follows may change it.
    error = errno;
    ::unlink(temp.c_str());
    return common::err(errno_text(error));
  }
  return {};
}

}  // namespace files

}  // namespace zirozuru_platform
