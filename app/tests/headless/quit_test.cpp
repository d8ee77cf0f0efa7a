// The program without a window, started as a user would, whose read of an agent's file never
// returns: SIGTERM ends it within the quit's grace all the same, and a start made while it is
// ending serves once it has ended.

#include "codec/codec.hpp"
#include "gateway/test_client.hpp"
#include "model/config_json.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

bool within(std::chrono::seconds bound, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program started with its standard error in a file; killed at the end of the test if it still
// runs.
class Child {
 public:
  Child(const char* exe, fs::path log, const std::vector<std::string>& env) : log_(std::move(log)) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe, &files, nullptr, argv, envp.data()), 0) << exe;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // What it has said on standard error so far.
  std::string said() const {
    std::ifstream in(log_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool said(std::string_view text) const { return said().find(text) != std::string::npos; }
  // Its exit status, once it has ended within `bound`; none while it runs (-1 when a signal
  // ended it).
  std::optional<int> ended_within(std::chrono::seconds bound) {
    std::optional<int> status;
    within(bound, [&] {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return true;
    });
    return status;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// This process's environment without a display (both programs then run without a window), with
// the home and the data folder under `root`.
std::vector<std::string> environment_in(const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    const std::string_view name = var.substr(0, var.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
        name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" ||
        name == "CODEX_HOME" || name == "OPENCODE_CONFIG_DIR" || name.starts_with("ZIROZURU_LOG"))
      continue;
    env.emplace_back(var);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("ZIROZURU_LOG=info");
  env.push_back("ZIROZURU_LOG_STYLE=never");
  return env;
}

int health(std::uint16_t port) { return testing_http::Client(port).get("/health").status; }

TEST(HeadlessQuit, AReadThatNeverReturnsHoldsUpNeitherTheQuitNorTheNextStart) {
  TempDir root("zz-quit");
  const fs::path data = root.path() / "data" / "Zirozuru";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  model::Config c = model::Config::make_default();
  c.settings.gateway_on = true;
  c.settings.port = fake::free_port();
  std::ofstream(data / "config.json", std::ios::binary) << codec::to_pretty(c);
  const auto env = environment_in(root.path());

  Child first(ZZ_STUCK_AGENT_EXE, root.path() / "first.log", env);
  ASSERT_TRUE(within(60s, [&] {
    return first.said("读 Claude Code 的文件卡住了") && health(c.settings.port) == 200;
  })) << first.said();
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  ASSERT_TRUE(within(60s, [&] { return first.said("收到SIGTERM"); })) << first.said();

  // Started while the first is ending: it waits for it, or finds it gone; never hands over to it.
  Child second(ZZ_PROGRAM_EXE, root.path() / "second.log", env);
  const std::optional<int> first_status = first.ended_within(60s);
  ASSERT_TRUE(first_status) << "still running a minute after SIGTERM\n" << first.said();
  EXPECT_EQ(*first_status, 0) << first.said();
  EXPECT_TRUE(within(60s, [&] { return health(c.settings.port) == 200; })) << second.said();
  EXPECT_FALSE(second.said("已经在运行")) << second.said();

  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.ended_within(60s), 0) << second.said();
}

}  // namespace
