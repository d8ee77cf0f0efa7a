#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "stop_signals.hpp"

namespace {

// Each case runs in a child process of its own: the signals and the exit belong to the process.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopSignalsTest, ASignalDuringTheStartEndsTheProcessWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          zirozuru_platform::StopSignals stop;
          ::kill(::getpid(), sig);
          for (;;) ::pause();  // a start that never ends
        },
        ::testing::ExitedWithCode(0), "")
        << sig;
  }
}

// Runs in the child: both signals after the start must come out of the descriptor, in any order.
[[noreturn]] void signals_reach_the_descriptor() {
  zirozuru_platform::StopSignals stop;
  stop.started();
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  unsigned char got[2] = {};
  std::size_t n = 0;
  while (n < 2) {
    pollfd p{stop.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) std::_Exit(1);
    if (::read(stop.fd(), got + n, 1) == 1) ++n;
  }
  const bool both =
      (got[0] == SIGTERM && got[1] == SIGINT) || (got[0] == SIGINT && got[1] == SIGTERM);
  std::_Exit(both ? 3 : 1);
}

TEST_F(StopSignalsTest, AfterTheStartEachSignalIsHandedToTheDescriptor) {
  EXPECT_EXIT(signals_reach_the_descriptor(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
