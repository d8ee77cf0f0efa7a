#pragma once

// The process log: spdlog loggers named by target ("zirozuru_engine::common"), each at the level
// the filter gives its target. The filter is a comma-separated list of directives, each either a
// level ("warn": the level for every target no other directive covers) or "target=level". A
// directive covers its target and every module under it ("zirozuru_engine" covers
// "zirozuru_engine::util", not "zirozuru_engine_x"); the longest covering target wins, and among
// equal targets the later directive. A bare word that is no level name enables its target fully.
// Levels: off, error, warn, info, debug, trace (any letter case). The program's targets are
// "zirozuru", "zirozuru_engine", "zirozuru_ui", "zirozuru_platform" and the modules under them;
// a filter that names none of them and no level (a typo, most often) would silence every line,
// so installing one says so on standard error and puts the default in its place.
//
// Thread safety: every function may be called from any thread.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common {

inline constexpr std::string_view log_env_var = "ZIROZURU_LOG";
inline constexpr std::string_view default_log_filter = "warn,zirozuru=info,zirozuru_engine=info";

class LogFilter {
 public:
  // Unreadable directives are skipped; with no directive at all only errors pass.
  static LogFilter parse(std::string_view spec);

  spdlog::level::level_enum level_for(std::string_view target) const;

  // Whether a readable directive sets a level, for every target or for one of the program's.
  bool names_known() const { return names_known_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;  // shortest target first; equal ones in the order given
  bool names_known_ = false;
};

// Installs the filter (a blank spec means default_log_filter) for every logger, those already
// handed out included; a spec that names nothing known is said once on standard error and the
// default installed instead. Lines go to standard error.
void init_logging(std::string_view spec);

inline constexpr std::string_view log_style_env_var = "ZIROZURU_LOG_STYLE";

// Colour of the lines: "always", "never", or "auto" (when standard error is a terminal); any other
// text counts as "auto".
void set_log_style(std::string_view style);

// The filter from ZIROZURU_LOG, else the default; the colour style from ZIROZURU_LOG_STYLE.
void init_logging_from_env();

// The logger of a target; the same object for the same target. Before init_logging the default
// filter applies.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

}  // namespace common
