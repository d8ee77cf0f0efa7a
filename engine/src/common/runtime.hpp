#pragma once

// The engine's multi-threaded task runtime: one Asio io_context (I/O and timers) run by 2 to 4
// worker threads, all named after the runtime. Handlers and coroutines are spawned on context().
//
// Thread safety: context() may be used from any thread; stop() and the destructor from any thread
// but a worker.

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace boost::asio {
class io_context;
}

namespace common {

// Workers for a processor count: 2 when the count is unknown (0 or negative), else the count
// clamped to 2..4.
std::size_t worker_count(long processors);

class Runtime {
 public:
  // Starts the workers; throws std::system_error when the system refuses a thread.
  Runtime(std::string_view name, std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  std::size_t workers() const;

  // Stops the context and joins the workers; handlers not yet run are dropped. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A runtime with worker_count(processors online) workers, every thread named `name` (cut to the
// 15 bytes a thread name can hold). Fails with "无法创建异步运行时".
Result<std::unique_ptr<Runtime>> runtime(std::string_view name);

}  // namespace common
