#include "engine/file_lane.hpp"

#include "common/log.hpp"

#include <pthread.h>

#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace engine {

struct FileLane::Shared {
  explicit Shared(std::string n) : name(std::move(n)) {
    if (name.size() > 15) name.resize(15);
  }

  // Runs the jobs until none is left or the lane is closed; the lane's thread.
  void drain() {
#if defined(__APPLE__)
    pthread_setname_np(name.c_str());
#else
    pthread_setname_np(pthread_self(), name.c_str());
#endif
    for (;;) {
      Job job;
      std::deque<Job> dropped;
      {
        std::lock_guard lock(mu);
        if (closed || queue.empty()) {
          running = false;
          dropped.swap(queue);
        } else {
          job = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (!job) return;
      try {
        job();
      } catch (const std::exception& e) {
        common::logger_for("zirozuru_engine::engine")->error("读写文件的任务异常结束:{}", e.what());
      }
    }
  }

  std::string name;
  std::mutex mu;
  std::deque<Job> queue;
  bool running = false;  // a thread drains the queue
  bool closed = false;
};

FileLane::FileLane(std::string thread_name)
    : shared_(std::make_shared<Shared>(std::move(thread_name))) {}

FileLane::~FileLane() { close(); }

void FileLane::post(Job job) {
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->closed) {
      lock.unlock();
      return;  // `job` goes here, unrun
    }
    shared_->queue.push_back(std::move(job));
    if (shared_->running) return;
    shared_->running = true;
  }
  try {
    // Detached: see the header. The thread holds the queue it drains, not the lane.
    std::thread([shared = shared_] { shared->drain(); }).detach();
  } catch (const std::system_error& e) {
    common::logger_for("zirozuru_engine::engine")->error("读写文件的线程启动不了:{}", e.what());
    std::deque<Job> dropped;
    std::lock_guard lock(shared_->mu);
    shared_->running = false;
    dropped.swap(shared_->queue);
  }
}

void FileLane::close() {
  std::deque<Job> dropped;
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  dropped.swap(shared_->queue);
}

}  // namespace engine
