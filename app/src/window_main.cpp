// The window program's entry: logging, the command line, the stop signals, the display; then the
// program runs (app/src/lib/app.hpp) until it is asked to quit. `zirozuru` hands itself over to it
// where there is a display; started on its own it works the same.

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "headless/headless.hpp"
#include "lib/app.hpp"
#include "stop_signals.hpp"

int main(int argc, char** argv) {
  // Before anything else, so that every thread started later inherits the blocked mask. Until the
  // engine has started a stop signal ends the process at once; afterwards it takes the quit path.
  zirozuru_platform::StopSignals stop_signals;

  common::init_logging_from_env();
  if (zirozuru::help_flag(argc, argv)) {
    std::fputs(zirozuru::usage_text, stdout);
    return 0;
  }
  zirozuru::warn_unknown_arguments(argc, argv);

  // Started directly without any display, it runs on the offscreen platform until it is stopped.
  if (!zirozuru::wants_window()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  return zirozuru::run(argc, argv, zirozuru::background_flag(argc, argv), stop_signals);
}
