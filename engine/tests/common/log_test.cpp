#include "common/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

TEST(LogFilter, MatchesTargetsByModulePrefix) {
  struct Case {
    const char* spec;
    const char* target;
    level_enum want;
  };
  const Case cases[] = {
      // The default filter.
      {"warn,zirozuru=info,zirozuru_engine=info", "zirozuru_engine::common", lv::info},
      {"warn,zirozuru=info,zirozuru_engine=info", "zirozuru_engine", lv::info},
      {"warn,zirozuru=info,zirozuru_engine=info", "zirozuru", lv::info},
      {"warn,zirozuru=info,zirozuru_engine=info", "zirozuru::app", lv::info},
      {"warn,zirozuru=info,zirozuru_engine=info", "zirozuru_platform::mac", lv::warn},
      {"warn,zirozuru=info,zirozuru_engine=info", "hyper", lv::warn},
      // Prefixes count only on "::" boundaries.
      {"off,zirozuru_engine=debug", "zirozuru_engine_x", lv::off},
      {"off,zirozuru_engine::gate=debug", "zirozuru_engine::gateway", lv::off},
      // The longest covering target wins, whatever the order.
      {"zirozuru_engine::gateway=trace,zirozuru_engine=error", "zirozuru_engine::gateway::route",
       lv::trace},
      {"zirozuru_engine=error,zirozuru_engine::gateway=trace", "zirozuru_engine::util", lv::err},
      // Among equal targets the later directive wins; also for the bare level.
      {"zirozuru=info,zirozuru=debug", "zirozuru", lv::debug},
      {"info,error", "anything", lv::err},
      // Without a bare level, uncovered targets are off.
      {"zirozuru=info", "other", lv::off},
      // Level names in any case; blanks around directives; empty pieces skipped.
      {" WARN , zirozuru = Debug ,,", "zirozuru::x", lv::debug},
      // A bare word that is no level enables its target fully; "target=" likewise.
      {"zirozuru_engine", "zirozuru_engine::sse", lv::trace},
      {"zirozuru_engine=", "zirozuru_engine", lv::trace},
      // Unreadable directives are skipped, the rest still apply.
      {"info,zirozuru=loud,a=b=c,=warn", "zirozuru", lv::info},
      // No directive at all: errors only.
      {"", "zirozuru", lv::err},
      {"off", "zirozuru", lv::off},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::LogFilter::parse(c.spec).level_for(c.target), c.want)
        << c.spec << " / " << c.target;
}

TEST(Logging, InitAppliesToLoggersAlreadyHandedOut) {
  auto logger = common::logger_for("zirozuru_engine::log_test");
  EXPECT_EQ(logger, common::logger_for("zirozuru_engine::log_test"));
  common::init_logging("");
  EXPECT_EQ(logger->level(), lv::info);  // blank means the default filter
  common::init_logging("warn,zirozuru_engine::log_test=trace");
  EXPECT_EQ(logger->level(), lv::trace);
  common::init_logging("error");
  EXPECT_EQ(logger->level(), lv::err);
  EXPECT_EQ(common::logger_for("zirozuru_engine::log_test_new")->level(), lv::err);
  common::init_logging(common::default_log_filter);
}

// A filter that names no level and none of the program's targets would silence every line: it
// is said once on standard error, and the default applies.
TEST(Logging, AFilterNamingNothingKnownSaysSoAndTheDefaultApplies) {
  struct Case {
    const char* spec;
    bool said;
    level_enum want;  // of "zirozuru_engine::log_test"
  };
  const Case cases[] = {
      {"", false, lv::info},
      {"  ", false, lv::info},
      {"debug", false, lv::debug},
      {"off", false, lv::off},
      {"zirozuru_engine=trace", false, lv::trace},
      {"warn,zirozuru_ui::kit=debug", false, lv::warn},
      {"zirozuru_platform=debug", false, lv::off},
      // One known directive is enough; the unreadable ones beside it are skipped.
      {"info,zirozuru=dbug", false, lv::info},
      // A typo'd level, alone or for a target.
      {"wran", true, lv::info},
      {"zirozuru_engine=dbug", true, lv::info},
      // Targets that are not the program's.
      {"zirozuru_engin=debug", true, lv::info},
      {"hyper=trace,tokio", true, lv::info},
      {",,", true, lv::info},
  };
  auto logger = common::logger_for("zirozuru_engine::log_test");
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    common::init_logging(c.spec);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logger->level(), c.want) << c.spec;
    if (!c.said) {
      EXPECT_EQ(err, "") << c.spec;
      continue;
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.spec << ": " << err;
    EXPECT_NE(err.find(std::string("ZIROZURU_LOG「") + c.spec + "」"), std::string::npos) << err;
    EXPECT_NE(err.find(common::default_log_filter), std::string::npos) << err;
  }
  common::init_logging(common::default_log_filter);
}

}  // namespace
