#pragma once

// What the pages ask of the world beside the engine, in the one struct a shell is built with: the
// clock, the countdowns' monotonic time and timers, the update check the shell starts, and the
// operating system's services. Tests and screenshot scenes hand in their own; pages read them
// through their Nav. A shell fills every member left empty with the real one.
//
// Thread safety: UI thread only.

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

class QWidget;

namespace zirozuru_ui::link {
class Timers;
}

namespace zirozuru::shell {

class Shell;

struct Seams {
  // Wall clock, Unix milliseconds: expiry states, "n 天后", "n 分钟前", cool-downs and the dates a
  // form fills in are all read against it.
  std::function<std::int64_t()> now_ms;
  // The resend countdown compares against `monotonic` and ticks on `timers`.
  std::function<std::chrono::milliseconds()> monotonic;
  zirozuru_ui::link::Timers* timers = nullptr;
  // The slow update check the shell starts when it is built and no updater runs.
  std::function<void(Shell* shell, QWidget* window)> update_check;
  // The login item, the updater, and opening an address or a file.
  std::function<common::Status(bool on)> set_launch_at_login;
  std::function<bool()> updater_running;
  std::function<void()> check_for_updates;
  std::function<void(std::string_view target)> open;

  std::int64_t now_secs() const { return now_ms() / 1000; }
};

// `seams` with every empty member set to the real one.
Seams completed(Seams seams);

}  // namespace zirozuru::shell
