#pragma once

// The signals that ask the process to stop (SIGINT and SIGTERM), received by one thread of their
// own. Until the program says it has started, a stop signal ends the process at once with status
// 0: a start that hangs (a slow or stuck disk) can still be stopped without SIGKILL, and nothing
// is half-written, since every state file is replaced whole. After that, each signal's number is
// written as one byte to fd(), which the event loop watches, so that the program shuts down in
// order on its own thread.
//
// Thread safety: construct once, first thing in main, before any other thread starts (they inherit
// the blocked mask); started() from any thread.

#include <memory>

namespace zirozuru_platform {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop signal no longer ends the process but is written to fd().
  void started();
  // Non-blocking read end: one byte, the signal's number, per stop signal after started().
  int fd() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zirozuru_platform
