#include "common/runtime.hpp"

#include <pthread.h>
#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#if defined(__linux__)
#include <sched.h>
#endif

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

thread_local asio::io_context* current_shard = nullptr;

// The processors the calling thread may run on, in order; empty where the system does not say.
std::vector<int> allowed_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
#else
  return {};
#endif
}

// Keeps the calling thread to `processors` (none: where the system puts it).
void keep_to(const std::vector<int>& processors) {
#if defined(__linux__)
  if (processors.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : processors) CPU_SET(c, &set);
  // Refused (a processor taken away meanwhile), the thread stays where the system puts it.
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#else
  (void)processors;
#endif
}

// A thread name holds at most 15 bytes; cut on a character boundary.
std::string thread_name(std::string_view name) {
  std::size_t end = std::min<std::size_t>(name.size(), 15);
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

}  // namespace

std::size_t worker_count(long processors) {
  if (processors <= 0) return 2;
  return static_cast<std::size_t>(std::clamp(processors, 2L, 4L));
}

ProcessorSplit split_processors(const std::vector<int>& allowed, std::size_t shards,
                                std::size_t workers) {
  const std::size_t n = allowed.size();
  if (shards == 0 || workers == 0 || n < 3) return {};
  const std::size_t beyond = n > shards ? n - shards : 0;
  const auto kept = static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(beyond, 1, workers));
  ProcessorSplit out;
  out.shards.assign(allowed.begin(), allowed.end() - kept);
  out.workers.assign(allowed.end() - kept, allowed.end());
  return out;
}

// An io_context whose pending handlers can be destroyed before the context itself.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  void drop_handlers() { shutdown(); }
};

struct Runtime::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  Context context;
  std::vector<std::unique_ptr<Context>> shards;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  std::once_flag stopped;

  explicit Impl(std::size_t workers) : context(static_cast<int>(workers)) {}

  // Handlers left in one context can hold objects of another (a coroutine waiting to accept a
  // connection onto a shard's strand, a connection holding its listener): all of them go while
  // every context still stands, twice, because destroying one can post to another.
  ~Impl() {
    for (int pass = 0; pass < 2; ++pass) {
      context.drop_handlers();
      for (auto& shard : shards) shard->drop_handlers();
    }
  }

  void start(asio::io_context& ctx, std::string name, bool shard, std::vector<int> cpus) {
    guards.emplace_back(ctx.get_executor());
    threads.emplace_back([c = &ctx, name = std::move(name), shard, cpus = std::move(cpus)] {
      set_thread_name(name);
      keep_to(cpus);
      if (shard) current_shard = c;
      // A handler that throws ends only itself; the thread goes on with the next one.
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          logger_for("zirozuru_engine::common")->error("任务异常结束:{}", e.what());
        }
      }
    });
  }
};

Runtime::Runtime(std::string_view name, std::size_t workers, std::size_t shards)
    : impl_(std::make_unique<Impl>(workers)) {
  const ProcessorSplit split = split_processors(allowed_processors(), shards, workers);
  try {
    for (std::size_t i = 0; i < workers; ++i)
      impl_->start(impl_->context, thread_name(name), false, split.workers);
    const std::string io_name = thread_name(std::string(name).append("-io"));
    for (std::size_t i = 0; i < shards; ++i) {
      // Run by one thread: the context never has to wake another to hand work over.
      impl_->shards.push_back(std::make_unique<Context>(1));
      impl_->start(*impl_->shards.back(), io_name, true, split.shards);
    }
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::context() { return impl_->context; }

std::size_t Runtime::workers() const { return impl_->threads.size() - impl_->shards.size(); }

std::size_t Runtime::shards() const { return impl_->shards.size(); }

asio::io_context& Runtime::shard(std::size_t i) { return *impl_->shards.at(i); }

bool Runtime::running_in_this_thread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& t : impl_->threads)
    if (t.get_id() == self) return true;
  return false;
}

asio::io_context* Runtime::this_shard() { return current_shard; }

void Runtime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guards.clear();
    impl_->context.stop();
    for (auto& shard : impl_->shards) shard->stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

Result<std::unique_ptr<Runtime>> runtime(std::string_view name) {
  try {
    const std::size_t n = worker_count(sysconf(_SC_NPROCESSORS_ONLN));
    return std::make_unique<Runtime>(name, n, n);
  } catch (const std::exception& e) {
    logger_for("zirozuru_engine::common")->error("无法创建异步运行时:{}", e.what());
    return err("无法创建异步运行时");
  }
}

}  // namespace common
