// The process-wide engine handle starts once per process: these tests have an executable of
// their own.

#include "link/engine_handle.hpp"
#include "engine/testing.hpp"
#include "kit/kit.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "qt_test.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace zirozuru_ui;
namespace fs = std::filesystem;

class View : public QObject {
 public:
  void refresh() { ++renders; }
  int renders = 0;
};

TEST(EngineHandleDeathTest, EngineBeforeStartStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)zirozuru::app_engine(), "引擎还没有启动");
}

TEST(EngineHandleDeathTest, ForeignDataDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qt_test::TempDir home;
  const fs::path dir = home.path() / "Zirozuru";
  if (::geteuid() == 0) {
    // Root owns whatever it makes: hand the folder to another user.
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  } else {
    fs::create_directory_symlink("/", dir);
  }
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  EXPECT_EXIT(zirozuru::start_engine(), ::testing::ExitedWithCode(1), "不属于当前用户");
}

TEST(EngineHandle, StartsOnceInTheXdgDataDirectory) {
  qt_test::TempDir home;
  // The appearance choice 2 stored there shows that the engine reads that folder.
  qt_test::start_engine_in(home.path(), model::Theme::dark);
  const auto first = zirozuru::app_engine();
  link::Pulse* pulse = link::pulse();
  zirozuru::start_engine();
  EXPECT_EQ(engine::Testing::inner(zirozuru::app_engine()).get(),
            engine::Testing::inner(first).get());
  EXPECT_EQ(link::pulse(), pulse);
  EXPECT_EQ(zirozuru::theme_choice(), model::Theme::dark);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / "Zirozuru").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A change made through the engine reaches a follower through the Pulse (real timers).
  View view;
  link::follow(&view);
  int gone_renders = 0;
  auto* gone = new QObject;
  link::follow(gone, [&] { ++gone_renders; });
  delete gone;
  ASSERT_FALSE(first.edit_settings([](model::Settings& s) { s.theme = model::Theme::light; }));
  EXPECT_TRUE(qt_test::wait_for([&] { return view.renders >= 1; }));
  EXPECT_EQ(gone_renders, 0);
  EXPECT_EQ(zirozuru::theme_choice(), model::Theme::light);
  first.shutdown();
}

// The application quits (its event loop ends) and stays quitting: this runs last here, and on
// its own under CTest.
TEST(Quitting, RepliesAfterQuitShowNothing) {
  kit::Root root(kit::text("页面"));
  qt_test::show(&root, {400, 300});
  auto [reply, pending] = engine::make_pending<void>();
  link::notify_result(&root, std::move(pending), "好了");
  bool continued = false;
  auto [reply2, pending2] = engine::make_pending<int>();
  link::await_reply(&root, &root, std::move(pending2),
                    [&](QWidget*, common::Result<int>, QWidget*) { continued = true; });
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_TRUE(link::quitting());
  reply.send({});
  reply2.send(1);
  qt_test::settle();
  EXPECT_TRUE(root.toasts().isEmpty());
  EXPECT_FALSE(continued);
}

}  // namespace
