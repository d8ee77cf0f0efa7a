#pragma once

// A disk that is (nearly) full, as an in-place rewrite meets it: no mount, no root, and the same
// outcome on every machine.
//
// Space comes in blocks of 4096 bytes. What a file already holds (its size at first sight, rounded
// up to whole blocks) may be written over at will; anything past it takes free blocks, and a write
// that finds none left stops where the room ends, answering ENOSPC on the next call, as the
// kernel's write does. Reserving room takes free blocks too, or fails whole.

#include "util/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <string_view>

namespace test_support {

class FullDisk final : public util::InPlaceDisk {
 public:
  static constexpr std::size_t kBlock = 4096;

  // How the file system answers a reservation.
  enum class Reserve {
    holds,        // sets the room aside
    unsupported,  // cannot (EOPNOTSUPP)
    // says yes but sets nothing aside, as one whose blocks are shared until written over
    pretends,
    // says yes but sets nothing aside, and every write takes free blocks, over what the file holds
    // too: a copy-on-write file system frees a block it replaces only later
    copy_on_write,
  };

  explicit FullDisk(std::size_t free_bytes, Reserve reserve = Reserve::holds, bool silent = false)
      : free_(free_bytes / kBlock * kBlock), reserve_(reserve), silent_(silent) {}

  int reserve(int fd, std::size_t length) override {
    ++reservations_;
    if (reserve_ == Reserve::unsupported) return EOPNOTSUPP;
    if (reserve_ == Reserve::pretends || reserve_ == Reserve::copy_on_write) return 0;
    std::size_t& held = held_by(fd);
    const std::size_t want = round_up(length);
    if (want <= held) return 0;
    if (want - held > free_) return ENOSPC;
    free_ -= want - held;
    held = want;
    return 0;
  }

  long write_at(int fd, std::string_view bytes, std::size_t offset) override {
    if (reserve_ == Reserve::copy_on_write) {
      if (free_ == 0) {
        errno = ENOSPC;
        return -1;
      }
      const std::size_t n = std::min(bytes.size(), free_);
      free_ -= std::min(free_, round_up(n));
      return static_cast<long>(::pwrite(fd, bytes.data(), n, static_cast<off_t>(offset)));
    }
    std::size_t& held = held_by(fd);
    const std::size_t room = held + free_;
    std::size_t n = bytes.size();
    if (offset + n > room) {
      if (silent_) {
        // What does not fit is lost, and the caller is told it went in (as a file system that
        // reports a full disk only when the file is closed, or never).
        const std::size_t fits = offset < room ? room - offset : 0;
        if (fits > 0 && put(fd, bytes.substr(0, fits), offset, held) < 0) return -1;
        return static_cast<long>(n);
      }
      if (offset >= room) {
        errno = ENOSPC;
        return -1;
      }
      n = room - offset;
    }
    return put(fd, bytes.substr(0, n), offset, held);
  }

  int reservations() const { return reservations_; }

 private:
  static std::size_t round_up(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

  std::size_t& held_by(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    auto [it, fresh] = held_.try_emplace(st.st_ino, 0);
    if (fresh) it->second = round_up(static_cast<std::size_t>(st.st_size));
    return it->second;
  }

  long put(int fd, std::string_view bytes, std::size_t offset, std::size_t& held) {
    const std::size_t end = round_up(offset + bytes.size());
    if (end > held) {
      free_ -= end - held;
      held = end;
    }
    return static_cast<long>(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)));
  }

  std::size_t free_;
  Reserve reserve_;
  bool silent_;
  int reservations_ = 0;
  std::map<ino_t, std::size_t> held_;  // by the file's inode: its bytes on the disk
};

}  // namespace test_support
