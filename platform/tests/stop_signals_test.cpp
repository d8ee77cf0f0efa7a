#include <gtest/gtest.h>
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

TEST_F(StopSignalsTest, AfterTheStartTheSignalIsHandedToWait) {
  EXPECT_EXIT(
      {
        zirozuru_platform::StopSignals stop;
        stop.started();
        ::kill(::getpid(), SIGTERM);
        std::_Exit(stop.wait() == SIGTERM ? 3 : 1);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
