/*
 * Checks how the computer's display name is found: a command is run first, the host name is the
 * fallback, and the cleaned result is cached. Script stands for that command and counts its runs,
 * which is how the tests tell a cached name from a fresh lookup.
 */
#include "engine_support.hpp"

#include "engine/device.hpp"

#include <sys/stat.h>

namespace engine_test {
namespace {

using namespace std::chrono;

// A command that counts its runs in a file beside it and prints `output` with `status`.
struct Script {
  // The folder must be declared before the path, since members are initialised in this order and
  // the path is built from it.
  TempDir dir;
  fs::path path = dir / "name.sh";

  Script(std::string_view output, int status) {
    // The output sits in single quotes in the script, so it must not contain one itself.
    write_file(path, fmt::format("#!/bin/sh\necho run >> '{}'\nprintf '%s' '{}'\nexit {}\n",
                                 (dir / "runs").string(), output, status));
    ::chmod(path.c_str(), 0700);
  }
  std::size_t runs() const {
    const std::string text = read_file(dir / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::vector<std::string> argv() const { return {path.string()}; }
};

TEST(DeviceName, CleansTheComputerName) {
  struct Case {
    std::string raw;
    std::string clean;
  };
  // Names are cut to 40 characters and then trimmed: 39 x's and a blank fill the limit, and the
  // blank goes. Control characters vanish without leaving a gap. The literals are split because B
  // and C would otherwise be read as part of the hex escape before them.
  for (const Case& c : {
           Case{"  My   Mac\tPro ", "My Mac Pro"},
           Case{std::string(60, 'x'), std::string(40, 'x')},
           Case{std::string(39, 'x') + " tail of the name", std::string(39, 'x')},
           Case{"A\x01"
                "B\x7f\xc2\x9f"
                "C",
                "ABC"},
           Case{"王的 MacBook", "王的 MacBook"},
           Case{" \t\n", ""},
       }) {
    EXPECT_EQ(device::clean_name(c.raw), c.clean) << c.raw;
  }
}

TEST(DeviceName, TheCommandFirstThenTheHostName) {
  struct Case {
    std::string output;
    int status;
    std::string host;
    std::string name;
  };
  // A failing status discards the output even when there is some, and blank output counts as none.
  // ".local" is removed only at the very end of the host name. Each invalid byte becomes one
  // replacement character.
  for (const Case& c : {
           Case{"  My   Mac\tPro \n", 0, "box.local", "Mac · My Mac Pro"},
           Case{"Studio\n", 1, "box.local", "Mac · box"},
           Case{" \n", 0, "box.local.lan", "Mac · box.local.lan"},
           Case{"", 1, "", "Mac"},
           Case{"\xff\xfe", 0, "", "Mac · \xEF\xBF\xBD\xEF\xBF\xBD"},
       }) {
    Script script(c.output, c.status);
    device::Namer namer({script.argv(), [&] { return c.host; }, {}});
    EXPECT_EQ(namer.name(), c.name) << c.output;
    EXPECT_EQ(script.runs(), 1u);
  }
  // A command that cannot be started falls back to the host name just like one that fails.
  device::Namer missing({{"/nonexistent/zz-name"}, [] { return std::string("mini.local"); }, {}});
  EXPECT_EQ(missing.name(), "Mac · mini");
}

// Seen from the first lookup, the clock stands at +599 s, then -401 s, then +600 s, and only the
// last runs the command again.
TEST(DeviceName, TheNameIsLookedUpOnceEvery600Seconds) {
  Script script("Studio", 0);
  auto now = std::make_shared<steady_clock::time_point>(steady_clock::time_point(hours(1000)));
  device::Namer namer({script.argv(), {}, [now] { return *now; }});
  EXPECT_EQ(namer.name(), "Mac · Studio");
  *now += 599s;
  EXPECT_EQ(namer.name(), "Mac · Studio");
  EXPECT_EQ(script.runs(), 1u);
  *now -= 1000s;  // a clock that went back keeps the cached name
  namer.name();
  EXPECT_EQ(script.runs(), 1u);
  *now += 1001s;
  EXPECT_EQ(namer.name(), "Mac · Studio");
  EXPECT_EQ(script.runs(), 2u);
}

using DeviceEngineTest = EngineFixture;

TEST_F(DeviceEngineTest, TheEngineUsesThePlatformsCommand) {
  Script script("Work Mac", 0);
  write_config(dir.path(), config_with(false));
  auto o = options();
  o.device_name_command = script.argv();
  auto& e = start(std::move(o));
  EXPECT_EQ(e.device_name(), "Mac · Work Mac");
  // Asked twice with one run: the engine keeps its namer, and so the cached name, between calls.
  EXPECT_EQ(e.device_name(), "Mac · Work Mac");
  EXPECT_EQ(script.runs(), 1u);
}

}  // namespace
}  // namespace engine_test
