#include "engine_support.hpp"

#include "platform.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace engine_test {
namespace {

// A stand-in for the keep-awake tool: notes its process id and arguments, then waits to be killed.
struct AwakeTest : EngineFixture {
  fs::path program;
  fs::path notes;

  void SetUp() override {
    program = dir / "fake-awake";
    notes = dir / "awake.log";
    write_file(program, "#!/bin/sh\necho \"$$ $*\" >> '" + notes.string() + "'\nexec sleep 600\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  engine::Options mac_form(std::chrono::milliseconds period = 20ms) {
    auto o = options(period);
    o.keep_awake_command = [p = program.string()](long pid) {
      return std::vector<std::string>{p, "-i", "-w", std::to_string(pid)};
    };
    return o;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = read_file(notes);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto eol = text.find('\n', pos);
      out.push_back(text.substr(pos, eol - pos));
      pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
  }

  std::optional<pid_t> child() {
    std::lock_guard lock(inner().state_mu);
    if (!inner().state.awake) return std::nullopt;
    return inner().state.awake->pid;
  }

  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Exited, whether or not the engine has reaped it yet (this look leaves it for the engine).
  static bool ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == ECHILD;
    return info.si_pid == pid;
  }

  void start_serving(engine::Options o, bool keep_awake = true, bool gateway_on = true) {
    model::Config c = config_with(gateway_on);
    c.settings.keep_awake = keep_awake;
    write_config(dir.path(), c);
    start(std::move(o));
  }
};

TEST_F(AwakeTest, StartsWhileServingRestartsWhenKilledAndStopsWhenSwitchedOff) {
  start_serving(mac_form());
  ASSERT_TRUE(wait_until([&] { return child() && lines().size() == 1; }));
  const pid_t first = *child();
  EXPECT_EQ(lines()[0], fmt::format("{} -i -w {}", first, ::getpid()));

  // Another program ends it: the next tick starts a new one.
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return child() && *child() != first && lines().size() == 2; }));
  const pid_t second = *child();
  EXPECT_EQ(lines()[1], fmt::format("{} -i -w {}", second, ::getpid()));

  ASSERT_FALSE(eng->edit_settings([](model::Settings& s) { s.keep_awake = false; }));
  ASSERT_TRUE(wait_until([&] { return !child(); }));
  EXPECT_TRUE(gone(second));  // killed and reaped
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AwakeTest, NoChildWhileTheGatewayIsOffAndOneOnceItServes) {
  start_serving(mac_form(), true, false);
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() >= 5; }));
  EXPECT_FALSE(child());
  EXPECT_FALSE(fs::exists(notes));

  ASSERT_FALSE(eng->edit_settings([](model::Settings& s) { s.gateway_on = true; }));
  ASSERT_TRUE(wait_until([&] { return child().has_value(); }));

  ASSERT_FALSE(eng->edit_settings([](model::Settings& s) { s.gateway_on = false; }));
  ASSERT_TRUE(wait_until([&] { return !child(); }));
}

TEST_F(AwakeTest, RunsThePlatformsCommandLine) {
  auto o = options(20ms);
  o.keep_awake_command = [p = program.string()](long pid) {
    auto argv = zirozuru_platform::keep_awake_command(pid);
    argv[0] = p;
    return argv;
  };
  start_serving(std::move(o));
  ASSERT_TRUE(wait_until([&] { return child() && lines().size() == 1; }));
  auto argv = zirozuru_platform::keep_awake_command(::getpid());
  std::string expected = std::to_string(*child());
  for (std::size_t i = 1; i < argv.size(); ++i) expected += " " + argv[i];
  EXPECT_EQ(lines()[0], expected);
}

TEST_F(AwakeTest, AMissingToolIsReportedOnce) {
  auto o = options(20ms);
  o.keep_awake_command = [missing = (dir / "no-such-tool").string()](long pid) {
    return std::vector<std::string>{missing, "-i", "-w", std::to_string(pid)};
  };
  start_serving(std::move(o));
  ASSERT_TRUE(wait_until([&] { return eng->gateway().running; }));
  const auto passes = inner().passes.load();
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() >= passes + 5; }));
  std::size_t n = 0;
  for (const auto& e : eng->events())
    if (e.text == "这台电脑上没有保持唤醒的系统工具,「保持唤醒」不起作用" &&
        e.level == common::EventLevel::warning)
      ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(child());
}

TEST_F(AwakeTest, HoldsOnlyOnceTheChildOutlivedAPassPeriod) {
  start_serving(mac_form());
  ASSERT_TRUE(wait_until([&] { return child().has_value(); }));
  const pid_t first = *child();
  const auto passes = inner().passes.load();
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() >= passes + 3; }));
  EXPECT_FALSE(eng->keeping_awake()) << "no time has passed since it started";

  advance(20ms);
  ASSERT_TRUE(wait_until([&] { return eng->keeping_awake(); }));
  EXPECT_EQ(child(), first);
  EXPECT_EQ(eng->keep_awake_problem(), "");

  // Ended by another program: the replacement holds only after its own period.
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return child() && *child() != first; }));
  EXPECT_FALSE(eng->keeping_awake());
  EXPECT_EQ(eng->keep_awake_problem(), "被信号 9 结束");
  advance(20ms);
  ASSERT_TRUE(wait_until([&] { return eng->keeping_awake(); }));
  EXPECT_EQ(eng->keep_awake_problem(), "");
}

// As systemd-inhibit does where no system bus answers or the lock is refused: the child ends at
// once, however long after that the next pass comes. Passes run only when the test wakes the loop.
TEST_F(AwakeTest, AToolThatEndsAtOnceNeverHoldsAndSaysWhy) {
  write_file(program,
             "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\n"
             "echo >&2\nexit 1\n");
  start_serving(mac_form(std::chrono::hours(1)));
  ASSERT_TRUE(wait_until([&] {
    inner().notify_wake();
    return child().has_value();
  }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Time moves on once the child there has ended, and counts only if that child is still the
    // one there: a pass woken by the engine itself may have started the next child in between,
    // alive while the time moved on, and that one is waited for in turn.
    for (;;) {
      ASSERT_TRUE(child().has_value());
      const pid_t pid = *child();
      ASSERT_TRUE(wait_until([&] { return ended(pid); }));
      advance(std::chrono::hours(2));
      if (child() == pid) break;
    }
    const auto passes = inner().passes.load();
    inner().notify_wake();
    ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
    EXPECT_FALSE(eng->keeping_awake());
    EXPECT_EQ(eng->keep_awake_problem(),
              "退出码 1:Failed to connect to bus: No such file or directory");
    ASSERT_TRUE(child().has_value()) << "the next pass tries again";
  }
  ASSERT_FALSE(eng->edit_settings([](model::Settings& s) { s.keep_awake = false; }));
  ASSERT_TRUE(wait_until([&] { return !child(); }));
  EXPECT_EQ(eng->keep_awake_problem(), "");
}

TEST_F(AwakeTest, ShutdownKillsAndReapsTheChild) {
  start_serving(mac_form());
  ASSERT_TRUE(wait_until([&] { return child().has_value(); }));
  const pid_t pid = *child();
  eng->shutdown();
  EXPECT_FALSE(child());
  EXPECT_TRUE(gone(pid));
  // No later pass starts another one.
  const auto count = lines().size();
  inner().notify_wake();
  inner().extras_tick();
  EXPECT_FALSE(child());
  EXPECT_EQ(lines().size(), count);
}

}  // namespace
}  // namespace engine_test
