#pragma once

// The process-wide engine handle. start_engine starts the engine once, starts the change signal
// on its change feed and only then publishes the handle; every view, form and observer reaches the
// engine through app_engine().
//
// Thread safety: start_engine on the UI thread (it needs the QApplication); app_engine() and
// theme_choice() from any thread once started.

#include "engine/engine.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace zirozuru {

// Starts the engine in `dir`, which the caller has made, with `options` and the change signal;
// later calls do nothing. The programs start it so, once they hold the data directory.
void start_engine(const std::filesystem::path& dir, engine::Options options);

// The start of tools and tests: the data directory ("Zirozuru" in the user's application-data
// directory) made private to the user, then the engine with this machine's keep-awake tool and
// computer name. Later calls do nothing. A data directory that cannot be made, or that belongs to
// someone else, is logged and ends the process with status 1.
void start_engine();

// Test seam: changes the options the next start_engine starts the engine with (a fake cloud
// service's address, no background cloud steps). Call before the engine starts; the program itself
// never calls it, so it always talks to the built-in service.
void adjust_engine_options(std::function<void(engine::Options&)> adjust);

// A new reference to the engine. Before start_engine: a programming error that stops the process
// with "引擎还没有启动".
engine::Engine app_engine();

// The engine when it has been started; none before (a lifecycle change that comes that early is
// ignored, a window opened that early follows the system appearance).
std::optional<engine::Engine> engine_if_started();

// The appearance choice of the current settings.
model::Theme theme_choice();

}  // namespace zirozuru
