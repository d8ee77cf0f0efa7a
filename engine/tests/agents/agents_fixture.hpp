#pragma once

// A temporary home with the agent operations bound to its data folder, a fixed port and key.

#include "agents/agents.hpp"

#include "temp_home.hpp"

namespace agents_test {

constexpr std::uint16_t kPort = 18800;
constexpr std::string_view kKey = "zz-local-key-0123";
// The row's hint of a connected Gemini CLI: what the CLI takes before the file written here.
constexpr std::string_view kGeminiTakenFirst =
    "注意:终端里导出的 GEMINI_API_KEY 比这个文件优先,Gemini CLI 会带着它来网关,被拒绝(401);"
    "项目文件夹里有自己的 .env 时,它读那个 .env、不读这个文件,不经过网关直连 Gemini API。";

// The text with the first `from` replaced by `to` (which must be there).
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class Agents : public TempHome {
 protected:
  common::Result<std::string> apply(agents::Tool tool,
                                    const std::vector<std::string>& models = {"m1", "m2"}) {
    return agents::apply(tool, data_, kPort, kKey, models);
  }
  common::Result<std::string> restore(agents::Tool tool) { return agents::restore(tool, data_); }
  agents::Status status(agents::Tool tool, std::uint16_t port = kPort,
                        std::string_view key = kKey) {
    return agents::status(tool, data_, port, key);
  }
  std::filesystem::path codex_file() const { return home_ / ".codex" / "config.toml"; }
  std::filesystem::path claude_file() const { return home_ / ".claude" / "settings.json"; }
  std::filesystem::path gemini_env() const { return home_ / ".gemini" / ".env"; }
  std::filesystem::path gemini_settings() const { return home_ / ".gemini" / "settings.json"; }
  std::filesystem::path opencode_file() const {
    return home_ / ".config" / "opencode" / "opencode.json";
  }

  // Every file apply writes (Gemini CLI's two), each with a content of the kind its agent keeps.
  struct File {
    agents::Tool tool;
    std::filesystem::path file;
    std::string content;
  };
  std::vector<File> every_file() const {
    return {{agents::Tool::claude_code, claude_file(), fixture("settings.json")},
            {agents::Tool::codex, codex_file(), fixture("config.toml")},
            {agents::Tool::opencode, opencode_file(), "{\"theme\": \"a\"}"},
            {agents::Tool::gemini, gemini_env(), "A=1\n"},
            {agents::Tool::gemini, gemini_settings(), fixture("gemini_settings.json")}};
  }
};

}  // namespace agents_test
