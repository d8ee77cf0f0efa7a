/*
 * Hands out one spdlog logger per target, all writing to a shared stderr sink, with levels taken
 * from a comma-separated filter. A spec is parsed into directives ordered by target length, and
 * level_for picks the most specific one covering a target. The registry's mutex guards the filter
 * and the logger map, so a logger gets the current filter's level whether it is made before or
 * after init_logging runs.
 */
#include "common/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "common/utf8.hpp"

namespace common {

namespace {

std::optional<spdlog::level::level_enum> level_named(std::string_view s) {
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

// The first module of a target is the part of the program that logs under it.
bool known_target(std::string_view target) {
  const std::string_view root = target.substr(0, target.find("::"));
  return root == "zirozuru" || root == "zirozuru_engine" || root == "zirozuru_ui" ||
         root == "zirozuru_platform";
}

// A directive matches whole "::" segments only: "zirozuru_engine" covers
// "zirozuru_engine::common", while "zirozuru" does not cover "zirozuru_ui". An empty directive
// covers every target.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Registry {
  std::mutex mutex;
  LogFilter filter = LogFilter::parse(default_log_filter);
  std::shared_ptr<spdlog::sinks::sink> sink;
  // The transparent std::less<> lets logger_for search with a string_view without building a
  // string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() : sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()) {
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view spec) {
  LogFilter f;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    std::string_view part = utf8::trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // A bare word is a level for all targets if it names one, otherwise a target at trace. A
    // misspelt level such as "inof" therefore becomes a target, which names_known_ then exposes.
    if (eq == std::string_view::npos) {
      if (auto level = level_named(part))
        f.directives_.push_back({"", *level});
      else
        f.directives_.push_back({std::string(part), spdlog::level::trace});
      continue;
    }
    const std::string_view target = utf8::trim(part.substr(0, eq));
    const std::string_view value = utf8::trim(part.substr(eq + 1));
    if (target.empty() || value.find('=') != std::string_view::npos) continue;
    if (value.empty()) {
      f.directives_.push_back({std::string(target), spdlog::level::trace});
    } else if (auto level = level_named(value)) {
      f.directives_.push_back({std::string(target), *level});
    }
  }
  // Must be worked out before the fallback below is added: its empty target would make any spec
  // count as known.
  f.names_known_ = std::any_of(f.directives_.begin(), f.directives_.end(), [](const Directive& d) {
    return d.target.empty() || known_target(d.target);
  });
  if (f.directives_.empty()) f.directives_.push_back({"", spdlog::level::err});
  // Shortest target first, so the reverse walk in level_for meets the longest match first. Being
  // stable, the sort lets the later of two equal targets win. With "warn,zirozuru_engine=debug",
  // "zirozuru_engine::common" gets debug and "zirozuru_ui" gets warn.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
  return f;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it)
    if (covers(it->target, target)) return it->level;
  // Reached when the directives name only other targets: those not mentioned stay silent.
  return spdlog::level::off;
}

void init_logging(std::string_view spec) {
  auto& r = registry();
  const bool blank = utf8::trim(spec).empty();
  LogFilter filter = LogFilter::parse(blank ? default_log_filter : spec);
  const bool unknown = !filter.names_known();
  if (unknown) filter = LogFilter::parse(default_log_filter);
  {
    std::lock_guard lock(r.mutex);
    r.filter = std::move(filter);
    // Callers keep the loggers they were given, so the new levels are set on those same objects.
    for (auto& [target, logger] : r.loggers) logger->set_level(r.filter.level_for(target));
  }
  // Only after the lock is released: logger_for takes the same non-recursive mutex and would
  // deadlock inside the block above.
  if (unknown)
    logger_for("zirozuru_engine::common")
        ->warn("日志过滤 {}「{}」里没有认得的级别或目标,改用默认的 {}", log_env_var, spec,
               default_log_filter);
}

void set_log_style(std::string_view style) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto* sink = dynamic_cast<spdlog::sinks::stderr_color_sink_mt*>(r.sink.get());
  if (sink == nullptr) return;
  const std::string_view s = utf8::trim(style);
  sink->set_color_mode(s == "always"  ? spdlog::color_mode::always
                       : s == "never" ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic);
}

void init_logging_from_env() {
  // The style first: the filter may have a line to say.
  const char* style = std::getenv(std::string(log_style_env_var).c_str());
  set_log_style(style ? style : "");
  const char* env = std::getenv(std::string(log_env_var).c_str());
  init_logging(env ? env : "");
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and insertion happen under one lock, so two threads asking for the same new target
  // share one logger.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace common
