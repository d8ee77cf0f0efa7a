/*
 * Checks how the program starts, reacts to lifecycle changes and quits, using the one engine that
 * the process can have. The tests run in the order written and share that engine and a single home
 * folder. The lifecycle test without an engine therefore comes before the first start_engine_in,
 * and the test that calls on_quit comes last. Usage records go straight into the gateway's sink,
 * and whether usage.json exists then tells whether a save took place.
 */
#include "engine/inner.hpp"
#include "engine/testing.hpp"
#include "gateway/shared.hpp"
#include "kit/feedback.hpp"
#include "lib/app.hpp"
#include "link/engine_handle.hpp"
#include "qt_test.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru;
namespace qt_test = zirozuru_ui::qt_test;
namespace fs = std::filesystem;

// The folder object is never deleted, so its destructor cannot run at exit while the engine is
// still using the folder. Every call gives the same path.
const fs::path& home() {
  static qt_test::TempDir* dir = new qt_test::TempDir;
  return dir->path();
}

// The id is the same on each call, which is enough here: the tests look at whether a save
// happened, not at what was saved.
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

// A file that cannot be opened gives an empty string, so a caller searching the text fails its
// check instead of getting an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
    // The pointers lead into the strings of `c.args`, which must stay unchanged during the call.
    // No null pointer closes the array, so the count is its only bound.
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(background_flag(static_cast<int>(argv.size()), argv.data()), c.background)
        << c.args.back();
  }
}

// Inactive has no phase of its own, so callers must handle an empty result.
TEST(Start, QtStatesAsLifecyclePhases) {
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationActive), LifecyclePhase::active);
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationHidden), LifecyclePhase::hidden);
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationSuspended), LifecyclePhase::suspended);
  EXPECT_EQ(lifecycle_phase(Qt::ApplicationInactive), std::nullopt);
}

TEST(Start, LifecycleBeforeTheEngineIsIgnored) {
  // A started engine cannot be taken back within the process, so the case can only be skipped
  // then.
  if (engine_if_started()) GTEST_SKIP() << "the engine of this run is started already";
  // Raw numbers also cover values beyond the three phases of the mapping test.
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
    // Removing the file and adding a fresh record makes each phase prove its own save; otherwise
    // the file left by phase 1 would satisfy phase 2.
    fs::remove(usage);
    inner->gateway->sink().record(record());
    EXPECT_TRUE(on_lifecycle(static_cast<LifecyclePhase>(phase)));
    EXPECT_TRUE(fs::exists(usage)) << "phase " << phase;
  }
}

// Before the test that quits: that one shuts the engine of this process down.
TEST(Start, QuittingWhileTheDiskRefusesAnEditAsksAndStartsOnKeepingIt) {
  qt_test::start_engine_in(home());
  // Opening the main window must not set off a real update check.
  window_seams().update_check = [](shell::Shell*, QWidget*) {};
  engine::Engine e = app_engine();
  // A folder where the file belongs: its writes fail, whoever runs the test.
  const fs::path config = e.data_dir() / "config.json";
  // The engine may be writing the file meanwhile: once the folder stands, no write replaces it.
  for (std::error_code ec; !fs::is_directory(config / "x");) {
    // Errors are ignored because a write landing between the two calls can make the second fail;
    // the loop then tries again.
    fs::remove_all(config, ec);
    fs::create_directories(config / "x", ec);
  }
  // Runs on every way out, a failed ASSERT included, so the next test finds a config file that can
  // be written.
  struct Unblock {
    fs::path config;
    ~Unblock() {
      fs::remove_all(config);
      (void)app_engine().write_config().wait();
    }
  } const unblock{config};
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.fallback_model = "kept-in-memory"; }));
  // The failed write becomes known only later, on the engine's side, hence the wait.
  ASSERT_TRUE(qt_test::wait_for([&] { return e.unsaved().has_value(); }));

  // Counts the callbacks that ran, over five calls of ask_quit: the first three share one question
  // and Enter leaves 0, the fourth is confirmed and makes 1, the fifth saves and makes 2.
  int quits = 0;
  // Looks the dialog up afresh each time, so a closed one is not reached through an old pointer;
  // null means no window or no open question.
  const auto question = [] {
    QWidget* w = main_window();
    const auto open = w != nullptr ? zirozuru_ui::kit::open_confirms(w)
                                   : QList<zirozuru_ui::kit::ConfirmDialog*>{};
    return open.isEmpty() ? nullptr : open.back();
  };
  // No window open: the question opens one.
  ASSERT_EQ(main_window(), nullptr);
  ask_quit([&] { ++quits; });
  ask_quit([&] { ++quits; });  // pressed again while the last save runs
  ASSERT_TRUE(qt_test::wait_for([&] { return question() != nullptr; }));
  auto* dialog = question();
  ASSERT_NE(main_window(), nullptr);
  EXPECT_TRUE(main_window()->isVisible());
  QStringList texts;
  for (auto* l : dialog->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(u"改动还没存进磁盘,仍然退出?"_s)) << texts.join(u'|').toStdString();
  // Only the ending is compared, leaving the words before it free to change.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) {
    return t.endsWith(u"现在退出,这些改动会丢。"_s);
  })) << texts.join(u'|').toStdString();
  // The keyboard starts on keeping the program, and Enter keeps it.
  ASSERT_NE(dialog->opening_button(), nullptr);
  EXPECT_EQ(dialog->opening_button()->objectName(), u"dialog-cancel"_s);
  EXPECT_EQ(dialog->findChild<QPushButton*>(u"dialog-ok"_s)->text(), u"仍然退出"_s);
  ask_quit([&] { ++quits; });  // a third press brings the same question forward
  qt_test::settle();
  EXPECT_EQ(zirozuru_ui::kit::open_confirms(main_window()).size(), 1);
  QTest::keyClick(dialog, Qt::Key_Return);
  EXPECT_TRUE(qt_test::wait_for([&] { return question() == nullptr; }));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(e.config().settings.fallback_model, "kept-in-memory");

  // Asked again, "仍然退出" quits.
  ask_quit([&] { ++quits; });
  ASSERT_TRUE(qt_test::wait_for([&] { return question() != nullptr; }));
  QTest::mouseClick(question()->findChild<QPushButton*>(u"dialog-ok"_s), Qt::LeftButton);
  EXPECT_TRUE(qt_test::wait_for([&] { return quits == 1; }));

  // The disk takes it again: the quit's own save writes the edit, and nothing is asked.
  fs::remove_all(config);
  ask_quit([&] { ++quits; });
  EXPECT_TRUE(qt_test::wait_for([&] { return quits == 2; }));
  EXPECT_EQ(question(), nullptr);
  EXPECT_NE(read_text(config).find("kept-in-memory"), std::string::npos);
  if (QWidget* w = main_window()) w->close();
  // No event loop runs between tests, so deletions left pending by the close are carried out here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
  // With the file gone, a second save would show by bringing it back.
  fs::remove(usage);
  on_quit();  // the hook runs once
  EXPECT_FALSE(fs::exists(usage));
}

}  // namespace
