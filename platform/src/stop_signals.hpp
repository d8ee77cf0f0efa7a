#pragma once

// The signals that ask the process to stop (SIGINT and SIGTERM), received by one thread of their
// own. Until the program says it has started, a stop signal ends the process at once with status
// 0: a start that hangs (a slow or stuck disk) can still be stopped without SIGKILL, and nothing
// is half-written, since every state file is replaced whole. After that, the signal is handed to
// wait() so that the program can shut down in order.
//
// Thread safety: construct once, first thing in main, before any other thread starts (they inherit
// the blocked mask); started() and wait() from the main thread.

#include <memory>

namespace zirozuru_platform {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop signal no longer ends the process but is handed to wait().
  void started();
  // Blocks until a stop signal arrives (after started()); returns its number.
  int wait();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zirozuru_platform
