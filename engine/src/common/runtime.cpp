#include "common/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace common {

namespace asio = boost::asio;

namespace {

void set_thread_name(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  pthread_setname_np(pthread_self(), name.c_str());
#endif
}

// A thread name holds at most 15 bytes; cut on a character boundary.
std::string thread_name(std::string_view name) {
  std::size_t end = std::min<std::size_t>(name.size(), 15);
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

std::size_t worker_count(long processors) {
  if (processors <= 0) return 2;
  return static_cast<std::size_t>(std::clamp(processors, 2L, 4L));
}

struct Runtime::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::once_flag stopped;

  explicit Impl(std::size_t workers) : context(static_cast<int>(workers)) {}
};

Runtime::Runtime(std::string_view name, std::size_t workers) : impl_(std::make_unique<Impl>(workers)) {
  impl_->guard.emplace(impl_->context.get_executor());
  const std::string thread = thread_name(name);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      impl_->threads.emplace_back([ctx = &impl_->context, thread] {
        set_thread_name(thread);
        // A handler that throws ends only itself; the worker goes on with the next one.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            logger_for("zirozuru_engine::common")->error("任务异常结束:{}", e.what());
          }
        }
      });
    }
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::context() { return impl_->context; }

std::size_t Runtime::workers() const { return impl_->threads.size(); }

void Runtime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

Result<std::unique_ptr<Runtime>> runtime(std::string_view name) {
  try {
    return std::make_unique<Runtime>(name, worker_count(sysconf(_SC_NPROCESSORS_ONLN)));
  } catch (const std::exception& e) {
    logger_for("zirozuru_engine::common")->error("无法创建异步运行时:{}", e.what());
    return err("无法创建异步运行时");
  }
}

}  // namespace common
