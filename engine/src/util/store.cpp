#include "util/store.hpp"

#include "common/log.hpp"
#include "util/random.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace util {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zirozuru_engine::util";

std::string os_error(int e) { return std::system_category().message(e); }

common::Error step_error(std::string_view step, const fs::path& path, int e) {
  return common::err(fmt::format("{} {} 失败:{}", step, path.string(), os_error(e)));
}

// Drawn straight from the system's entropy source, so that a forked child never repeats its
// parent's names; one draw of a few spare bytes serves the whole name, as the saver makes several
// of them a second. Not from libsodium's generator: a name shows nowhere, and it is drawn whenever
// the saver runs, so where that generator follows a fixed seed (the screenshot tool's) these draws
// would shift every value drawn after them by a varying amount.
fs::path temp_path_for(const fs::path& path) {
  std::string ext = ".tmp";
  unsigned char bytes[16];
  std::size_t at = sizeof bytes;
  detail::alnum_from(ext, 6, [&]() -> std::uint32_t {
    if (at == sizeof bytes) {
      if (getentropy(bytes, sizeof bytes) != 0) randombytes_buf(bytes, sizeof bytes);
      at = 0;
    }
    return bytes[at++];
  });
  fs::path temp = path;
  temp.replace_extension(ext);
  return temp;
}

int sync_fd(int fd) {
  int rc;
#ifdef __APPLE__
  // A plain fsync on macOS stops at the drive's cache.
  do rc = fcntl(fd, F_FULLFSYNC);
  while (rc == -1 && errno == EINTR);
#else
  do rc = fsync(fd);
  while (rc == -1 && errno == EINTR);
#endif
  return rc;
}

// Writes everything; returns 0 or an errno value (-1 for a write that made no progress).
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
    ssize_t n = ::write(fd, bytes.data(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

fs::path set_aside_path(const fs::path& path) {
  fs::path p = path;
  p.replace_extension(".bad");
  return p;
}

namespace {

// `mode`: the exact permission bits to end with; none for 0666 reduced by the umask. `owner`: who
// the new file is handed to (see atomic_write_mode).
common::Status write_replacing(const fs::path& path, std::string_view bytes,
                               std::optional<unsigned> mode, std::optional<Owner> owner = {}) {
  if (sodium_init() < 0) return common::err("随机数生成器无法初始化");
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return step_error("创建文件夹", parent, ec.value());
  }

  // O_EXCL: never reuse or follow anything already at the temporary name (a planted link
  // included); 0600 from the start: the content is never readable by others, not even briefly.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_path_for(path);
    do
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode ? 0600 : 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return step_error("创建临时文件", temp, errno);

  auto fail = [&](common::Error e) -> common::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };

  auto set_mode = [&](unsigned bits) {
    int rc;
    do rc = ::fchmod(fd, static_cast<mode_t>(bits));
    while (rc == -1 && errno == EINTR);
    return rc;
  };
  // The umask may have taken the owner's own bits away; set exactly owner read and write.
  if (mode && set_mode(0600) != 0) return fail(step_error("设置权限", temp, errno));
  if (int e = write_all(fd, bytes); e != 0) {
    if (e == -1) return fail(common::err("failed to write whole buffer"));
    return fail(step_error("写入", temp, e));
  }
  if (owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(step_error("读取属性", temp, errno));
    if (st.st_uid != owner->uid || st.st_gid != owner->gid) {
      int rc;
      do rc = ::fchown(fd, owner->uid, owner->gid);
      while (rc == -1 && errno == EINTR);
      // Only the group may stay the process's own: the file's user must get it back.
      if (rc != 0 && st.st_uid != owner->uid) return fail(step_error("交还所有者", temp, errno));
    }
  }
  // Wider bits only once the content is complete, so nobody reads a half-written file. (After a
  // change of owner too, which may clear bits.)
  if (mode && (*mode != 0600 || owner) && set_mode(*mode) != 0)
    return fail(step_error("设置权限", temp, errno));
  if (sync_fd(fd) != 0) return fail(step_error("写入磁盘", temp, errno));
  int closed = ::close(fd);
  fd = -1;
  // EINTR from close still releases the descriptor on Linux and macOS; any other error may mean
  // the data did not make it.
  if (closed != 0 && errno != EINTR) return fail(step_error("关闭文件", temp, errno));

  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(step_error("改名", path, errno));

  // Make the rename itself durable; the new content is in place whatever happens here.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)sync_fd(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

common::Status atomic_write(const fs::path& path, std::string_view bytes, bool private_file) {
  return write_replacing(path, bytes, private_file ? std::optional<unsigned>(0600) : std::nullopt);
}

common::Status atomic_write_mode(const fs::path& path, std::string_view bytes, unsigned mode,
                                 std::optional<Owner> owner) {
  return write_replacing(path, bytes, mode & 0777, owner);
}

namespace {

class SystemDisk final : public InPlaceDisk {
 public:
  int reserve(int fd, std::size_t length) override {
#ifdef __linux__
    if (length == 0) return 0;
    int rc;
    // KEEP_SIZE: blocks past the end are set aside without the file growing, so a refusal leaves
    // it exactly as it was.
    do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    while (rc == -1 && errno == EINTR);
    return rc == 0 ? 0 : errno;
#else
    (void)fd;
    (void)length;
    return EOPNOTSUPP;
#endif
  }

  long write_at(int fd, std::string_view bytes, std::size_t offset) override {
    return static_cast<long>(::pwrite(fd, bytes.data(),
                                      std::min<std::size_t>(bytes.size(), INT_MAX),
                                      static_cast<off_t>(offset)));
  }
};

// Writes everything at `offset` through `disk`; returns 0 or an errno value (ENOSPC for a write
// that made no progress, which is what a disk without room does).
int write_whole_at(InPlaceDisk& disk, int fd, std::string_view bytes, std::size_t offset) {
  while (!bytes.empty()) {
    const long n = disk.write_at(fd, bytes, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::size_t>(n);
  }
  return 0;
}

int truncate_to(int fd, std::size_t size) {
  int rc;
  do rc = ::ftruncate(fd, static_cast<off_t>(size));
  while (rc == -1 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Opens `path` only once its directory entry says it is a regular file, and never waits. Opening is
// itself an act on anything else: a FIFO's writer is woken by a reader arriving (it hands its
// content to one that closes it unread, and the next reader waits for good), a socket refuses, a
// device may do anything. Looking at the entry opens nothing, and a symbolic link is looked through
// (`follow`) the same way; one that is not followed is refused as the open would (ELOOP). The entry
// can change between the look and the open: where it was no link the open follows none (a link put
// there meanwhile is looked at afresh), and what was opened is looked at again. Returns the
// descriptor, or -1 with `error` set to the system's error number or kNotRegular.
int open_regular(const fs::path& path, int flags, bool follow, int& error) {
  for (int look = 0;; ++look) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      error = errno;
      return -1;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && !follow) {
      error = ELOOP;
      return -1;
    }
    if (link && ::stat(path.c_str(), &st) != 0) {
      error = errno;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      error = kNotRegular;
      return -1;
    }
    int fd;
    do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP && !link && look < 3) continue;
      error = errno;
      return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = S_ISREG(st.st_mode) ? errno : kNotRegular;
      ::close(fd);
      return -1;
    }
    return fd;
  }
}

// The whole content of an open file from its start; 0 or an errno value.
int read_whole(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool cannot_reserve(int e) { return e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

InPlaceDisk& system_disk() {
  static SystemDisk disk;
  return disk;
}

common::Expected<void, RewriteError> rewrite_in_place(const fs::path& path, std::string_view bytes,
                                                      InPlaceDisk& disk) {
  auto failed = [&](std::string_view step, int e, FileLeft left) {
    return RewriteError{step_error(step, path, e).message, left};
  };
  // Read as well as written: what it holds now goes back in should the new bytes not all go in.
  int error = 0;
  const int fd = open_regular(path, O_RDWR, false, error);
  if (fd < 0 && error == kNotRegular)
    return RewriteError{fmt::format("写入 {} 失败:不是普通文件", path.string()),
                        FileLeft::untouched};
  if (fd < 0) return failed("打开", error, FileLeft::untouched);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string previous;
  if (int e = read_whole(fd, previous); e != 0) return failed("读取", e, FileLeft::untouched);

  // What became of the file is read back, not assumed: a write can fail before its first byte
  // went in (a copy-on-write file system finds no block for it though the reservation passed).
  auto holds_previous = [&] {
    std::string now;
    return read_whole(fd, now) == 0 && now == previous;
  };
  auto left_as_read = [&] { return holds_previous() ? FileLeft::untouched : FileLeft::changed; };

  // Room first: a write into blocks the file does not have yet is where a full disk stops it.
  if (int e = disk.reserve(fd, bytes.size()); e != 0) {
    if (!cannot_reserve(e)) return failed("预留空间", e, FileLeft::untouched);
    // The same room, taken by writing the part that goes past the present end first: nothing of
    // the old content lies there, and cutting it off again leaves the file as it was.
    if (bytes.size() > previous.size()) {
      if (int w = write_whole_at(disk, fd, bytes.substr(previous.size()), previous.size());
          w != 0) {
        (void)truncate_to(fd, previous.size());
        return failed("写入", w, left_as_read());
      }
    }
  }

  // A write that fails after all (an I/O error, a file system that shares blocks): the previous
  // content goes back whole, or the caller hears that the file changed.
  auto put_back = [&](std::string_view step, int e) {
    if (holds_previous()) return failed(step, e, FileLeft::untouched);
    const bool back = write_whole_at(disk, fd, previous, 0) == 0 &&
                      truncate_to(fd, previous.size()) == 0 && sync_fd(fd) == 0 && holds_previous();
    return failed(step, e, back ? FileLeft::put_back : FileLeft::changed);
  };
  if (int e = write_whole_at(disk, fd, bytes, 0); e != 0) return put_back("写入", e);
  if (int e = truncate_to(fd, bytes.size()); e != 0) return put_back("截断", e);
  if (sync_fd(fd) != 0) {
    const int e = errno;
    return failed("写入磁盘", e, left_as_read());
  }
  const int closed = ::close(closer.fd);
  closer.fd = -1;
  if (closed != 0 && errno != EINTR) return failed("关闭文件", errno, FileLeft::changed);
  return {};
}

std::string FileRead::reason() const {
  return error == kNotRegular ? std::string("不是普通文件") : os_error(error);
}

FileRead read_file(const fs::path& path) {
  FileRead out;
  const int fd = open_regular(path, O_RDONLY, true, out.error);
  if (fd < 0) return out;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (int e = read_whole(fd, out.bytes); e != 0) {
    out.error = e;
    out.bytes.clear();
  }
  return out;
}

FileBytes read_state_file(const fs::path& path) {
  FileBytes out;
  auto unreadable = [&](std::string detail) {
    out.state = LoadState::unreadable;
    out.detail = std::move(detail);
    return out;
  };
  int error = 0;
  const int fd = open_regular(path, O_RDONLY, true, error);
  if (fd < 0) {
    // Only a file that is not there is absent; anything else (permissions, I/O) must not be taken
    // for a first start, or the defaults would later be saved over the user's data.
    if (error == ENOENT) {
      out.state = LoadState::missing;
      return out;
    }
    if (error == kNotRegular)
      return unreadable(fmt::format("读取 {} 失败:不是普通文件", path.string()));
    return unreadable(step_error("读取", path, error).message);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(step_error("读取", path, errno).message);
  auto oversized = [&] {
    return unreadable(
        fmt::format("读取 {} 失败:文件超过 {} MiB", path.string(), kMaxStateFileBytes >> 20));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStateFileBytes) return oversized();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(step_error("读取", path, errno).message);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (bytes.size() > kMaxStateFileBytes) return oversized();
  }
  out.state = LoadState::loaded;
  out.bytes = std::move(bytes);
  return out;
}

common::Status set_aside(const fs::path& path, std::string_view reason) {
  auto log = common::logger_for(kLogTarget);
  const fs::path bad = set_aside_path(path);
  std::error_code ec;
  fs::rename(path, bad, ec);
  if (ec) {
    auto e = common::err(fmt::format("{} 读不出来,改名成 {} 也失败了:{}", path.string(),
                                     bad.filename().string(), ec.message()));
    log->warn("{};原文件原样留着,不会被覆盖: {}", e.message, reason);
    return e;
  }
  log->warn("{} 读不出来,已备份为 .bad: {}", path.string(), reason);
  return {};
}

}  // namespace util
