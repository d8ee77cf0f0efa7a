/*
 * Holds one engine behind an atomic pointer and hands out copies of it. The start without
 * arguments prepares the data directory and this machine's options, then calls the other start,
 * which applies the stored adjustment, starts the engine and its change signal, and publishes the
 * pointer last. Readers load that pointer; while it is null, one aborts and another returns
 * nothing.
 */
#include "link/engine_handle.hpp"

#include "common/log.hpp"
#include "link/pulse.hpp"
#include "platform.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace zirozuru {
namespace {

// Set once, never emptied: the engine stays reachable until the process ends.
std::atomic<engine::Engine*>& handle() {
  static std::atomic<engine::Engine*> h{nullptr};
  return h;
}

std::function<void(engine::Options&)>& options_adjustment() {
  static std::function<void(engine::Options&)> adjust;
  return adjust;
}

}  // namespace

void adjust_engine_options(std::function<void(engine::Options&)> adjust) {
  // Replaces an earlier adjustment; an empty function tests false in start_engine, which then
  // leaves the options as they came.
  options_adjustment() = std::move(adjust);
}

void start_engine() {
  if (handle().load(std::memory_order_acquire) != nullptr) return;
  const auto dir = zirozuru_platform::data_dir();
  if (auto st = zirozuru_platform::ensure_data_dir(dir); !st) {
    common::logger_for("zirozuru_ui::link")->error("{}", st.message());
    std::exit(1);
  }
  engine::Options options;
  options.keep_awake_command = zirozuru_platform::keep_awake_command;
  options.device_name_command = zirozuru_platform::computer_name_command();
  start_engine(dir, std::move(options));
}

void start_engine(const std::filesystem::path& dir, engine::Options options) {
  if (handle().load(std::memory_order_acquire) != nullptr) return;
  if (options_adjustment()) options_adjustment()(options);
  auto started = std::make_unique<engine::Engine>(engine::Engine::start(dir, std::move(options)));
  // The change signal exists before anyone can reach the engine.
  zirozuru_ui::link::start_pulse(started->changes());
  engine::Engine* expected = nullptr;
  // The release half pairs with the acquire loads, so a reader that sees the pointer sees a
  // finished engine. If another call published first, the exchange fails and the unique_ptr
  // deletes this engine.
  if (handle().compare_exchange_strong(expected, started.get(), std::memory_order_acq_rel))
    (void)started.release();
}

engine::Engine app_engine() {
  engine::Engine* e = handle().load(std::memory_order_acquire);
  if (e == nullptr) {
    std::fputs("引擎还没有启动\n", stderr);
    std::abort();
  }
  return *e;
}

std::optional<engine::Engine> engine_if_started() {
  engine::Engine* e = handle().load(std::memory_order_acquire);
  if (e == nullptr) return std::nullopt;
  return *e;
}

model::Theme theme_choice() { return app_engine().settings().theme; }

}  // namespace zirozuru
