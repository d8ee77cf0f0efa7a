#include "stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace zirozuru_platform {

struct StopSignals::Shared {
  std::mutex mutex;
  bool started = false;
  int read_end = -1;
  int write_end = -1;
};

StopSignals::StopSignals() : shared_(std::make_shared<Shared>()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the waiter exists: a signal that comes early stays pending for it instead of
  // killing the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    shared_->read_end = ends[0];
    shared_->write_end = ends[1];
  }
  std::thread([shared = shared_, set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      std::unique_lock lock(shared->mutex);
      if (!shared->started || shared->write_end < 0) {
        auto log = common::logger_for("zirozuru_platform");
        log->info("启动还没完成就收到{},直接退出", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        log->flush();
        // The main thread is still inside the start and cannot be unwound from here.
        std::_Exit(EXIT_SUCCESS);
      }
      const auto byte = static_cast<unsigned char>(signal);
      while (::write(shared->write_end, &byte, 1) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

void StopSignals::started() {
  std::lock_guard lock(shared_->mutex);
  shared_->started = true;
}

int StopSignals::fd() const { return shared_->read_end; }

}  // namespace zirozuru_platform
