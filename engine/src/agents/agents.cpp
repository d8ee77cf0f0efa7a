#include "agents/agents.hpp"

#include "agents/arms.hpp"
#include "agents/files.hpp"

namespace agents {

namespace fs = std::filesystem;

namespace {

// One agent's part of every operation.
struct Arm {
  common::Result<fs::path> (*locate)();  // the agent's main file
  bool (*has_backup)(const fs::path& data_dir);
  common::Result<std::string> (*apply)(const fs::path& data_dir, std::uint16_t port,
                                       std::string_view key,
                                       const std::vector<std::string>& models);
  common::Result<std::string> (*restore)(const fs::path& data_dir);
  bool (*connected)(const fs::path& file, std::uint16_t port, std::string_view key);
};

// Only OpenCode lists the model names.
template <common::Result<std::string> (*apply)(const fs::path&, std::uint16_t, std::string_view)>
common::Result<std::string> without_models(const fs::path& data_dir, std::uint16_t port,
                                           std::string_view key, const std::vector<std::string>&) {
  return apply(data_dir, port, key);
}

const Arm& arm(Tool tool) {
  static const Arm kArms[] = {
      {claude_settings_path, has_backup<ClaudePrevious>, without_models<claude_apply>,
       claude_restore, claude_connected},
      {codex_config_path, has_backup<CodexPrevious>, without_models<codex_apply>, codex_restore,
       codex_connected},
      {opencode_config_path, has_backup<OpenCodePrevious>, opencode_apply, opencode_restore,
       opencode_connected},
      {gemini_env_path, has_backup<GeminiPrevious>, without_models<gemini_apply>, gemini_restore,
       gemini_connected},
  };
  return kArms[static_cast<std::size_t>(tool) % std::size(kArms)];
}

}  // namespace

common::Error nothing_to_restore() { return common::err("没有可还原的记录"); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

common::Status put_original(const fs::path& path, const std::optional<std::string>& original) {
  if (original) return write_text(path, *original);
  remove_quietly(path);
  return {};
}

bool folder_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path.parent_path(), ec);
}

common::Result<std::string> apply(Tool tool, const fs::path& data_dir, std::uint16_t port,
                                  std::string_view key, const std::vector<std::string>& models) {
  return arm(tool).apply(data_dir, port, key, models);
}

common::Result<std::string> restore(Tool tool, const fs::path& data_dir) {
  return arm(tool).restore(data_dir);
}

Status status(Tool tool, const fs::path& data_dir, std::uint16_t port, std::string_view key) {
  const Arm& a = arm(tool);
  Status out;
  out.can_restore = a.has_backup(data_dir);
  auto path = a.locate();
  if (!path) return out;
  out.path = path->string();
  out.found = folder_exists(*path);
  out.connected = a.connected(*path, port, key);
  return out;
}

}  // namespace agents
