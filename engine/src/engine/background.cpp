#include "engine/async.hpp"
#include "engine/inner.hpp"

#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>

namespace engine {

namespace {

constexpr std::string_view kLogTarget = "zirozuru_engine::engine::extras";

}  // namespace

boost::asio::awaitable<void> Inner::background_pass() {
  save(false);
  // An agent's file edited by hand shows within a period. Read beside the pass, never in it: a
  // file that keeps its reader waiting must not stop the saves.
  const bool to_save = woken_to_save.exchange(false);
  const auto now = monotonic_now();
  if (!to_save || now - agents_read_at >= options.pass_period) {
    agents_read_at = now;
    refresh_agents_aside();
  }
  if (options.cloud) {
    co_await options.cloud->round_step(handle());
    co_await options.cloud->share_step(handle());
  }
  extras_tick();
  ++passes;
}

std::pair<std::int64_t, std::int64_t> Inner::cloud_clock() const {
  const std::int64_t local = std::max<std::int64_t>(now_ms(), 0);
  std::int64_t skew = 0;
  {
    std::lock_guard lock(state_mu);
    skew = state.sync.account().skew_ms;
  }
  const std::int64_t ms = local + skew;
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return {skew, secs};
}

void Inner::extras_tick() {
  awake_tick();
  balance_tick();
}

void Inner::awake_tick() {
  std::unique_lock lock(state_mu);
  auto& s = state;
  const bool wanted = !s.shut_down && s.config.settings.keep_awake && s.status.running &&
                      options.keep_awake_command;

  // A tool that cannot take its lock (systemd-inhibit without a system bus or with the request
  // refused) ends at once: a child counts as holding only once it has outlived a whole pass period.
  // The time is read before the child is looked at: still running then, it ran that long.
  const auto now = monotonic_now();
  bool flipped = false;
  if (s.awake) {
    std::string why;
    const auto polled = awake::poll(*s.awake, &why);
    if (polled == awake::Poll::running) {
      if (!s.awake->holding && now - s.awake->started >= options.pass_period) {
        s.awake->holding = true;
        s.awake_problem.clear();
        flipped = true;
      }
    } else {
      flipped = s.awake->holding;
      if (polled == awake::Poll::ended && why != s.awake_problem) {
        s.awake_problem = why;
        common::logger_for(kLogTarget)->warn("保持唤醒的系统工具退出了({})", why);
      }
      s.awake.reset();
    }
  }

  if (wanted && !s.awake) {
    const auto argv = options.keep_awake_command(static_cast<long>(::getpid()));
    if (!awake::available(argv)) {
      // Nothing to start on this system: say so once, not on every pass.
      const bool first = !s.awake_missing_noted;
      s.awake_missing_noted = true;
      lock.unlock();
      if (first)
        log_event_str(common::EventLevel::warning, "网关",
                      "这台电脑上没有保持唤醒的系统工具,「保持唤醒」不起作用");
      if (flipped) changes.send();
      return;
    }
    auto child = awake::spawn(argv);
    if (child) {
      child->started = monotonic_now();
      s.awake = *child;
      lock.unlock();
      changes.send();
    } else {
      lock.unlock();
      common::logger_for(kLogTarget)->warn("启动 caffeinate 失败: {}", child.message());
      if (flipped) changes.send();
    }
    return;
  }

  if (!wanted) {
    s.awake_missing_noted = false;
    s.awake_problem.clear();
    if (s.awake) {
      // Killed and reaped under the lock, so no later tick can see a half-gone child.
      awake::kill_and_reap(*s.awake);
      s.awake.reset();
      flipped = true;
    }
  }
  lock.unlock();
  if (flipped) changes.send();
}

boost::asio::awaitable<void> run_background(std::weak_ptr<Inner> weak, std::shared_ptr<Wake> wake,
                                            std::chrono::milliseconds period) {
  for (;;) {
    {
      auto inner = weak.lock();
      if (!inner) co_return;
      {
        std::lock_guard lock(inner->state_mu);
        if (inner->state.shut_down) co_return;
      }
      co_await inner->background_pass();
    }
    co_await wake->wait(period);
  }
}

}  // namespace engine
