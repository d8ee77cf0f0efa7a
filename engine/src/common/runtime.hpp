#pragma once

// The engine's task runtime: one Asio io_context (I/O and timers) run by worker threads, all named
// after the runtime, on which handlers and coroutines are spawned with context(); and optionally
// I/O shards, io_contexts run by one thread each (named after the runtime with "-io"), for work
// that should stay on one thread from start to end, such as a gateway connection and its upstream
// calls: every hand-over between threads costs a wake-up, which is most of a proxied request's
// added latency.
//
// On Linux the shards and the other threads keep to separate processors of those the process may
// use, when there are at least three (see split_processors).
//
// Thread safety: context() may be used from any thread; stop() and the destructor from any thread
// but a worker.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace boost::asio {
class io_context;
}

namespace common {

// Workers for a processor count: 2 when the count is unknown (0 or negative), else the count
// clamped to 2..4.
std::size_t worker_count(long processors);

// Which of the `allowed` processors the I/O shards' threads run on, and which the workers'. A
// thread that another wakes is put on its waker's processor wherever the system sees no idle one
// close by (virtual machines that describe no shared caches do so), and there it holds the waker
// off for as long as its own work lasts: the saver, woken by the request that makes a save due,
// for about a millisecond every fifty requests. Separate processors keep the workers' work off the
// requests' path. The workers get the last processors, as many as there are beyond one per shard
// (at least one, at most one per worker); the shards the rest. Both empty (no restriction) without
// shards or with fewer than three processors, where the shards would lose too much.
struct ProcessorSplit {
  std::vector<int> shards;
  std::vector<int> workers;
};
ProcessorSplit split_processors(const std::vector<int>& allowed, std::size_t shards,
                                std::size_t workers);

class Runtime {
 public:
  // Starts the workers and shards; throws std::system_error when the system refuses a thread.
  Runtime(std::string_view name, std::size_t workers, std::size_t shards = 0);
  // Stops, then drops the handlers left in every context while all of them still stand (one left
  // on a worker may hold a connection of a shard, and the other way round), then the contexts go.
  // Whatever else holds the runtime's sockets or timers goes before it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  std::size_t workers() const;
  std::size_t shards() const;
  boost::asio::io_context& shard(std::size_t i);
  // True on any of the runtime's own threads (which cannot stop the runtime: it joins them).
  bool running_in_this_thread() const;
  // The I/O shard the calling thread runs, of whichever runtime; none on any other thread.
  static boost::asio::io_context* this_shard();

  // Stops the contexts and joins their threads; handlers not yet run are dropped. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A runtime with worker_count(processors online) workers and as many shards, every thread named
// after `name` (cut to the 15 bytes a thread name can hold). Fails with "无法创建异步运行时".
Result<std::unique_ptr<Runtime>> runtime(std::string_view name);

}  // namespace common
