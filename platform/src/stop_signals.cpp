#include "stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace zirozuru_platform {

struct StopSignals::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  int signal = 0;
};

StopSignals::StopSignals() : shared_(std::make_shared<Shared>()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the waiter exists: a signal that comes early stays pending for it instead of
  // killing the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([shared = shared_, set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->started) {
      auto log = common::logger_for("zirozuru_platform");
      log->info("启动还没完成就收到{},直接退出", signal == SIGTERM ? "SIGTERM" : "SIGINT");
      log->flush();
      // The main thread is still inside the start and cannot be unwound from here.
      std::_Exit(EXIT_SUCCESS);
    }
    shared->signal = signal;
    shared->cv.notify_all();
  }).detach();
}

void StopSignals::started() {
  std::lock_guard lock(shared_->mutex);
  shared_->started = true;
}

int StopSignals::wait() {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->signal != 0; });
  return shared_->signal;
}

}  // namespace zirozuru_platform
