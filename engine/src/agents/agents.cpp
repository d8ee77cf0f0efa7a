#include "agents/agents.hpp"

#include "agents/arms.hpp"
#include "agents/files.hpp"

#include <sys/stat.h>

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
  Connection (*connected)(const fs::path& file, std::uint16_t port, std::string_view key);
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

bool kept_elsewhere(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

common::Status drop_file(const fs::path& path, std::string_view emptied) {
  if (kept_elsewhere(path)) return write_text(path, emptied);
  return remove_file(path);
}

common::Status put_original(const fs::path& path, const std::optional<std::string>& original,
                            std::string_view emptied) {
  if (original) return write_text(path, *original);
  return drop_file(path, emptied);
}

std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view k : names) {
    if (!out.empty()) out += "、";
    out += k;
  }
  return out;
}

std::string kept_note(const std::vector<std::string_view>& kept) {
  if (kept.empty()) return {};
  return fmt::format("。{} 写入后又被改过,留着现在的值,写入前的值没有放回", listed(kept));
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
  Connection c = a.connected(*path, port, key);
  out.connected = c.connected;
  out.hint = std::move(c.hint);
  return out;
}

}  // namespace agents
