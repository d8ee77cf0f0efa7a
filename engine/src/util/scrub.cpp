#include "util/scrub.hpp"

#include <re2/re2.h>

namespace util {

namespace {

const RE2& secret_pattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    return RE2(R"((bearer\s+|sk-[A-Za-z0-9_-]{0,6}|key=|qv-)[A-Za-z0-9_.-]{8,})", options);
  }();
  return pattern;
}

}  // namespace

std::string scrub_secrets(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, secret_pattern(), "\\1…");
  return out;
}

}  // namespace util
