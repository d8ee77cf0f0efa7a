#include "headless/headless.hpp"
#include "support/temp_dir.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zirozuru;

using test_support::TempDir;

std::map<std::string, std::string>* g_env = nullptr;
char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.data();
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A client that sends `bytes` and closes, as a foreign or broken start would.
void send_raw(const std::string& address, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address.data(), address.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Headless, AWindowOnlyWithADisplayOrANamedPlatform) {
  struct Case {
    std::map<std::string, std::string> env;
    bool window;
  } cases[] = {
      {{}, false},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},  // set but empty: no display
      {{{"DISPLAY", ":0"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {{{"HOME", "/root"}, {"TERM", "xterm"}}, false},
  };
  for (auto& c : cases) {
    g_env = &c.env;
    EXPECT_EQ(wants_window(&fake_getenv), c.window) << c.env.size();
  }
  g_env = nullptr;
}

TEST(Headless, HelpAnywhereAfterTheProgramPath) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"zirozuru"}, false},
      {{"zirozuru", "--background", "-h"}, true},
      {{"zirozuru", "--help"}, true},
      {{"--help"}, false},  // the program path itself
      {{"zirozuru", "--help=1", "help"}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(help_flag(static_cast<int>(argv.size()), argv.data()), c.help) << c.args.back();
  }
}

TEST(Headless, AddressInTheDataDirectoryOrKeyedInTheTemporaryFolder) {
  EXPECT_EQ(instance::address("/home/u/.local/share/Zirozuru"),
            "/home/u/.local/share/Zirozuru/instance.sock");

  const std::string deep_a = "/home/u/" + std::string(100, 'a') + "/Zirozuru";
  const std::string deep_b = "/home/u/" + std::string(100, 'b') + "/Zirozuru";
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tmpdir;
    std::string folder;
  } cases[] = {{nullptr, "/tmp/"},
               {"/var/tmp/", "/var/tmp/"},
               {"/var/tmp", "/var/tmp/"},
               {"relative", "/tmp/"}};
  for (const auto& c : cases) {
    if (c.tmpdir)
      ::setenv("TMPDIR", c.tmpdir, 1);
    else
      ::unsetenv("TMPDIR");
    const std::string a = instance::address(deep_a);
    ASSERT_EQ(a.rfind(c.folder + "zirozuru-", 0), 0u) << a;
    const std::string key = a.substr(c.folder.size() + 9);
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(instance::address(deep_a), a);
    EXPECT_NE(instance::address(deep_b), a);
  }
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(Headless, ASecondStartHandsReopenToTheFirst) {
  TempDir dir;
  const std::string address = instance::address(dir.path());
  EXPECT_FALSE(instance::forward(address));  // nobody there yet

  std::optional<std::string> taken;
  {
    instance::Listener listener(address);
    ASSERT_TRUE(listener.listening()) << listener.error();
    struct stat st {};
    ASSERT_EQ(::lstat(address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is for its user only";

    auto second = std::async(std::launch::async, [&] { return instance::forward(address); });
    ASSERT_TRUE(readable(listener.fd(), 5000));
    taken = listener.take_line();
    EXPECT_TRUE(second.get());
  }
  EXPECT_EQ(taken, "reopen");
  EXPECT_FALSE(fs::exists(address)) << "the socket goes with the listener";
  EXPECT_FALSE(instance::forward(address));
}

// An instance that ends closes its listening end without taking what waits there: the start that
// connected meanwhile learns that nobody took it over, and does not go away as if it had.
TEST(Headless, AConnectionTheListenerNeverTookIsNoHandOver) {
  TempDir dir;
  const std::string address = instance::address(dir.path());
  auto listener = std::make_unique<instance::Listener>(address);
  ASSERT_TRUE(listener->listening()) << listener->error();
  auto second = std::async(std::launch::async, [&] { return instance::forward(address); });
  ASSERT_TRUE(readable(listener->fd(), 60000));
  listener.reset();
  EXPECT_FALSE(second.get());
}

TEST(Headless, TheDataDirectoryIsHeldByOneProcessAtATime) {
  TempDir dir;
  auto first = std::make_unique<instance::DirLock>(dir.path());
  EXPECT_FALSE(first->busy());
  EXPECT_EQ(first->error(), "");
  {
    // Each holder has its own hold, as another process would.
    instance::DirLock second(dir.path());
    EXPECT_TRUE(second.busy());
  }
  first.reset();
  instance::DirLock third(dir.path());
  EXPECT_FALSE(third.busy());
  EXPECT_EQ(third.error(), "");
}

// What the program logs, for a test to read.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()) {
    common::logger_for("zirozuru")->sinks().push_back(sink_);
  }
  ~LogLines() {
    auto& sinks = common::logger_for("zirozuru")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool has(std::string_view text) const { return all().find(text) != std::string::npos; }
  std::string all() const {
    std::lock_guard lock(sink_->mu);
    return sink_->text;
  }
  void clear() {
    std::lock_guard lock(sink_->mu);
    sink_->text.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mu;
    std::string text;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      text.append(msg.payload.data(), msg.payload.size());
      text += '\n';
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// The data folder of this process's starts, under `root`, while an object lives.
class DataHome {
 public:
  explicit DataHome(const fs::path& root) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~DataHome() {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A start that finds the data folder held by a process that does not listen (an instance that is
// ending, its listening end closed) waits for it and then becomes the instance; one told not to
// wait says plainly what is going on and does not start.
TEST(Headless, AStartWaitsForTheInstanceThatHoldsTheDirectory) {
  TempDir root;
  DataHome home(root.path());
  const fs::path dir = root.path() / "Zirozuru";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  LogLines log;
  auto ending = std::make_unique<instance::DirLock>(dir);
  ASSERT_FALSE(ending->busy());

  const Claim refused = claim_instance(std::chrono::milliseconds(0));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(log.has("占着数据目录 " + dir.string())) << log.all();
  EXPECT_EQ(refused.listener, nullptr);
  log.clear();

  auto claim = std::async(std::launch::async, [] { return claim_instance(); });
  // Once it says it waits, only the folder let go (or a listener) ends its wait.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && !log.has("正在启动或退出"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return log.has("正在启动或退出");
  }()) << log.all();
  EXPECT_EQ(claim.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ending.reset();
  const Claim taken = claim.get();
  EXPECT_EQ(taken.exit_status, std::nullopt);
  ASSERT_NE(taken.listener, nullptr);
  EXPECT_TRUE(taken.listener->listening());
  ASSERT_NE(taken.lock, nullptr);
  EXPECT_TRUE(instance::DirLock(dir).busy()) << "held by the new instance";
}

TEST(Headless, OnlyACompleteShortLineIsTaken) {
  TempDir dir;
  instance::Listener listener(instance::address(dir.path()));
  ASSERT_TRUE(listener.listening()) << listener.error();
  struct Case {
    std::string sent;
    std::optional<std::string> line;
  } cases[] = {
      {"reopen\n", "reopen"},
      {"reopen\r\n", "reopen"},
      {"reopen", std::nullopt},  // closed before the end of the line
      {"", std::nullopt},
      {std::string(200, 'x') + "\n", std::nullopt},  // no line within 64 bytes
  };
  for (const auto& c : cases) {
    send_raw(instance::address(dir.path()), c.sent);
    ASSERT_TRUE(readable(listener.fd(), 5000));
    EXPECT_EQ(listener.take_line(), c.line) << c.sent.substr(0, 10);
  }
  EXPECT_EQ(listener.take_line(), std::nullopt) << "no one waiting";
}

TEST(Headless, ALeftoverSocketIsReplacedAnythingElseKept) {
  TempDir dir;
  const std::string address = instance::address(dir.path());
  {
    // A crashed run leaves its socket file behind, with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(address));
  EXPECT_FALSE(instance::forward(address));
  {
    instance::Listener listener(address);
    EXPECT_TRUE(listener.listening()) << listener.error();
  }

  std::ofstream(address) << "not a socket";
  instance::Listener refused(address);
  EXPECT_FALSE(refused.listening());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.take_line(), std::nullopt);
  std::ifstream in(address);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not a socket");
}

}  // namespace
