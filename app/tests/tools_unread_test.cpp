// The coding-tools rows of the "我的" tab before the agents' files have been read once, on the
// offscreen platform. The engine is the process's own and starts once, so this has an executable
// of its own: Claude Code's first read waits until the test lets it go, as one on a slow disk
// does.

#include "codec/codec.hpp"
#include "model/config_json.hpp"
#include "page_support.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

namespace fs = std::filesystem;
using zirozuru_ui::qt_test::wait_for;

// Reads of Claude Code's files wait while it is shut. Never freed: a read may still wait on it
// while the process ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
  void let_go() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};
Gate& gate() {
  static auto* g = new Gate;
  return *g;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Claude Code pointed at this gateway with this key, and a restore record: the row that would
// offer "重新写入" and "还原". Constructed before the page fixture, so that the engine starts on
// it.
struct ClaudeConnectedButUnread {
  ClaudeConnectedButUnread() {
    const fs::path home = test_home();
    model::Config c = model::Config::make_default();
    c.settings.local_key = "qv-" + std::string(40, 'b');
    write(home / "Zirozuru" / "config.json", codec::to_pretty(c));
    write(home / "Zirozuru" / "claude-code-previous.json",
          R"({"existed": false, "had_env": false, "base_url": null, "token": null, )"
          R"("original": null})");
    // The page's fixture puts the settings back to their defaults, the key kept.
    write(home / ".claude" / "settings.json",
          fmt::format(R"({{"env": {{"ANTHROPIC_BASE_URL": "http://127.0.0.1:{}", )"
                      R"("ANTHROPIC_AUTH_TOKEN": "{}"}}}})",
                      model::Settings{}.port, c.settings.local_key));
    zirozuru::adjust_engine_options([](engine::Options& o) {
      o.agent_status = [](agents::Tool tool, const fs::path& dir, std::uint16_t port,
                          std::string_view key) {
        if (tool == agents::Tool::claude_code) gate().pass();
        return agents::status(tool, dir, port, key);
      };
    });
  }
  ~ClaudeConnectedButUnread() { gate().let_go(); }
};

struct ToolsBeforeTheFirstRead : ClaudeConnectedButUnread, PageTest {};

// Until an agent's files have been read the row says so and offers neither "写入配置" (it may be
// a second write) nor hides "还原" for good; the agents already read show what they are. Once read,
// the row shows the connected agent with both of its actions.
TEST_F(ToolsBeforeTheFirstRead, ARowOffersNothingUntilItsFilesAreRead) {
  engine::Engine e = zirozuru::app_engine();
  ASSERT_TRUE(wait_for([&] {
    const engine::AgentStatuses rows = e.agent_statuses();
    return rows[1] && rows[2] && rows[3];
  }));
  nav().tab(shell::Tab::me);
  pulse();
  EXPECT_FALSE(e.agent_statuses()[0]);
  EXPECT_EQ(text_of(u"tool-status-0"_s), u"读取中…"_s);
  EXPECT_FALSE(has(u"tool-apply-0"_s));
  EXPECT_FALSE(has(u"tool-restore-0"_s));
  EXPECT_FALSE(has(u"tool-path-0"_s));
  EXPECT_EQ(text_of(u"tool-status-1"_s), u"没找到"_s);
  EXPECT_EQ(text_of(u"tool-apply-1"_s), u"写入配置"_s);
  EXPECT_TRUE(has(u"tool-path-1"_s));

  gate().let_go();
  ASSERT_TRUE(wait_for([&] { return e.agent_statuses()[0].has_value(); }));
  pulse();
  EXPECT_EQ(text_of(u"tool-status-0"_s), u"已接入"_s);
  EXPECT_EQ(text_of(u"tool-apply-0"_s), u"重新写入"_s);
  EXPECT_TRUE(has(u"tool-restore-0"_s));
  EXPECT_EQ(text_of(u"tool-path-0"_s),
            QString::fromStdString((test_home() / ".claude" / "settings.json").string()));
}

}  // namespace
}  // namespace zirozuru::testing
