#pragma once

// FIFOs that nobody writes, for code that must never wait on one, and a guard that keeps such a
// test from hanging when the code does wait after all: after a generous bound it plays the writer
// of every pipe (opening it, which lets a blocked open go on, then closing it, which ends a blocked
// read), again and again until the test ends, and says that it had to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

// Makes a FIFO at `path` (its folders first); throws when it cannot.
inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
}

class PipeGuard {
 public:
  explicit PipeGuard(std::vector<std::filesystem::path> pipes,
                     std::chrono::seconds bound = std::chrono::seconds(60))
      : pipes_(std::move(pipes)), thread_([this, bound] { watch(bound); }) {}
  ~PipeGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

  // Whether something waited on a pipe until the bound ran out.
  bool released() const {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  void watch(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, bound, [this] { return done_; })) return;
    released_ = true;
    // Until the test ends: whatever waited once will wait again at its next open.
    while (!done_) {
      lock.unlock();
      // Read and write: opening never waits for the other end.
      for (const auto& p : pipes_) {
        const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
      }
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
    }
  }

  std::vector<std::filesystem::path> pipes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace test_support
