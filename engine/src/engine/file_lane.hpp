#pragma once

// A lane for blocking work on files that may lie where nothing answers: the coding agents' files,
// which a user may keep on a network or FUSE mount that has gone dead, where an open or a read
// never returns. Jobs run one after another, in the order posted, on a thread of the lane's own,
// started when a job comes and ended when none is left. Nothing waits for that thread or joins
// it: a job stuck in the kernel holds up only the jobs posted behind it, never the poster, the
// runtime's workers, saving or quitting. The process may end while a job is stuck; a job therefore
// owns everything it touches, and reaches anything that can go away only through something that
// says whether it is still there.
//
// Thread safety: post and close may be called from any thread, a job included.

#include <functional>
#include <memory>
#include <string>

namespace engine {

class FileLane {
 public:
  using Job = std::function<void()>;

  // `thread_name`: what the lane's thread is called (at most 15 bytes are kept).
  explicit FileLane(std::string thread_name = "zirozuru-files");
  // Closes the lane.
  ~FileLane();
  FileLane(const FileLane&) = delete;
  FileLane& operator=(const FileLane&) = delete;

  // Runs `job` after every job posted before it. A job the lane will not run (it is closed, or
  // no thread could be started) is destroyed unrun, never while the lane's lock is held.
  void post(Job job);
  // No job runs any more: those waiting are destroyed unrun; one running ends in its own time.
  void close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace engine
