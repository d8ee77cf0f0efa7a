#include "engine/inner.hpp"
#include "engine/testing.hpp"
#include "gateway/shared.hpp"
#include "lib/app.hpp"
#include "link/engine_handle.hpp"
#include "qt_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace zirozuru;
namespace qt_test = zirozuru_ui::qt_test;
namespace fs = std::filesystem;

const fs::path& home() {
  static qt_test::TempDir* dir = new qt_test::TempDir;
  return dir->path();
}

gateway::RequestRecord record() {
  gateway::RequestRecord r;
  r.ts = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  r.id = "r1";
  r.model = "m";
  r.provider_id = "p1";
  r.provider_name = "P";
  r.upstream_model = "m";
  r.status = 200;
  r.input = 10;
  r.output = 5;
  return r;
}

TEST(Start, BackgroundFlagAnywhereOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  } cases[] = {
      {{"zirozuru"}, false},
      {{"zirozuru", "--background"}, true},
      {{"--background"}, true},  // the program path itself
      {{"zirozuru", "-x", "--background"}, true},
      {{"zirozuru", "--background=1", "background"}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(background_flag(static_cast<int>(argv.size()), argv.data()), c.background)
        << c.args.back();
  }
}

TEST(Start, QtStatesAsLifecyclePhases) {
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationActive), LifecyclePhase::active);
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationHidden), LifecyclePhase::hidden);
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationSuspended), LifecyclePhase::suspended);
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationInactive), std::nullopt);
}

TEST(Start, LifecycleBeforeTheEngineIsIgnored) {
  if (engine_if_started()) GTEST_SKIP() << "the engine of this run is started already";
  for (int phase : {0, 1, 2, 3, 4, 255})
    EXPECT_TRUE(on_lifecycle(static_cast<LifecyclePhase>(phase)));
  EXPECT_FALSE(engine_if_started());
}

TEST(Start, HiddenAndSuspendedForceTheSave) {
  qt_test::start_engine_in(home());
  const fs::path usage = home() / "Zirozuru" / "usage.json";
  auto inner = engine::Testing::inner(zirozuru::app_engine());
  for (int phase : {0, 3, 4, 255}) {
    inner->gateway->sink().record(record());
    EXPECT_TRUE(on_lifecycle(static_cast<LifecyclePhase>(phase)));
    EXPECT_FALSE(fs::exists(usage)) << "phase " << phase;  // one record is not due for saving yet
  }
  for (int phase : {1, 2}) {
    fs::remove(usage);
    inner->gateway->sink().record(record());
    EXPECT_TRUE(on_lifecycle(static_cast<LifecyclePhase>(phase)));
    EXPECT_TRUE(fs::exists(usage)) << "phase " << phase;
  }
}

TEST(Start, QuitSavesWhatIsNotDueYet) {
  qt_test::start_engine_in(home());
  const fs::path usage = home() / "Zirozuru" / "usage.json";
  fs::remove(usage);
  engine::Testing::inner(zirozuru::app_engine())->gateway->sink().record(record());
  ASSERT_FALSE(fs::exists(usage));
  QWidget window;
  qt_test::show(&window);
  on_quit();
  EXPECT_TRUE(fs::exists(usage));
  EXPECT_FALSE(window.isVisible()) << "the windows are hidden when quitting";
  fs::remove(usage);
  on_quit();  // the hook runs once
  EXPECT_FALSE(fs::exists(usage));
}

}  // namespace
