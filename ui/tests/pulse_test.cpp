#include "link/pulse.hpp"
#include "engine/changes.hpp"
#include "qt_test.hpp"

#include <QAbstractEventDispatcher>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace zirozuru_ui;
using namespace std::chrono_literals;

// A relay on a private feed, driven by a manual clock.
class PulseTest : public ::testing::Test {
 protected:
  PulseTest() : relay_(feed_.subscribe(), &pulse_, timers_) {
    QObject::connect(&pulse_, &link::Pulse::changed, &pulse_,
                     [this] { fired_at_.push_back(timers_.now()); });
  }
  // Moves the clock on in small steps, so that each step's posted wake-ups run before it.
  void advance(std::chrono::milliseconds by) {
    for (auto left = by; left > 0ms; left -= 1ms) timers_.advance(1ms);
  }

  engine::ChangeFeed feed_;
  link::Pulse pulse_;
  qt_test::ManualTimers timers_;
  link::Relay relay_;
  std::vector<std::chrono::milliseconds> fired_at_;
};

TEST_F(PulseTest, ABurstIsOneNotification120msAfterItsFirstChange) {
  timers_.advance(0ms);
  for (int i = 0; i < 10; ++i) {
    feed_.send();
    advance(5ms);  // ten changes within 50 ms
  }
  advance(69ms);  // 119 ms after the first change
  EXPECT_TRUE(fired_at_.empty());
  advance(1ms);
  ASSERT_EQ(fired_at_.size(), 1u);
  EXPECT_EQ(fired_at_[0], 120ms);
  advance(500ms);
  EXPECT_EQ(fired_at_.size(), 1u);
}

TEST_F(PulseTest, ChangesApartGiveOneNotificationEach) {
  timers_.advance(0ms);
  feed_.send();
  advance(200ms);
  feed_.send();
  advance(200ms);
  EXPECT_EQ(fired_at_, (std::vector<std::chrono::milliseconds>{120ms, 320ms}));
}

TEST_F(PulseTest, ChangesFromAnotherThreadAreCoalescedToo) {
  std::thread engine_side([this] {
    for (int i = 0; i < 100; ++i) feed_.send();
  });
  engine_side.join();
  timers_.advance(0ms);
  advance(130ms);
  EXPECT_EQ(fired_at_.size(), 1u);
}

TEST_F(PulseTest, IdleMinuteTicksThreeTimes) {
  timers_.advance(60s);
  EXPECT_EQ(fired_at_, (std::vector<std::chrono::milliseconds>{20s, 40s, 60s}));
}

// The tests run the application's event loop: on Linux Qt's own, which a posted event wakes
// without a system call each time, not GLib's.
TEST(EventLoop, TheApplicationRunsQtsOwnLoop) {
#if defined(Q_OS_LINUX)
  const QByteArray loop = QAbstractEventDispatcher::instance()->metaObject()->className();
  EXPECT_FALSE(loop.contains("Glib")) << loop.constData();
#endif
}

}  // namespace
