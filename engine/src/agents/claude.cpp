// Claude Code: one JSON settings file, whose "env" object carries the gateway's address and key.

#include "agents/arms.hpp"
#include "agents/files.hpp"

namespace agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnv = "env";
constexpr std::string_view kBaseUrl = "ANTHROPIC_BASE_URL";
constexpr std::string_view kToken = "ANTHROPIC_AUTH_TOKEN";

}  // namespace

common::Result<std::string> claude_apply(const fs::path& data_dir, std::uint16_t port,
                                         std::string_view key) {
  auto path = claude_settings_path();
  if (!path) return path.error();
  auto file = read_json_object(*path);
  if (!file) return file.error();
  boost::json::object settings = *file ? std::move((*file)->object) : boost::json::object();

  ClaudePrevious before;
  before.existed = file->has_value();
  const auto env_it = settings.find(kEnv);
  before.had_env = env_it != settings.end() && env_it->value().is_object();
  before.base_url = json_str_at(settings, {kEnv, kBaseUrl});
  before.token = json_str_at(settings, {kEnv, kToken});
  if (*file) before.original = (*file)->text;
  if (auto st = save_backup_once(data_dir, before); !st) return st.error();

  // Absent: added at the end; anything but an object: replaced in its place.
  boost::json::value& env = settings[kEnv];
  if (!env.is_object()) env = boost::json::object();
  env.get_object()[kBaseUrl] = gateway_address(port);
  env.get_object()[kToken] = key;
  if (auto st = write_json(*path, settings); !st) return st.error();
  return fmt::format("已写入 {}", path->string());
}

common::Result<std::string> claude_restore(const fs::path& data_dir) {
  auto before = load_backup<ClaudePrevious>(data_dir);
  if (!before) return nothing_to_restore();
  auto path = claude_settings_path();
  if (!path) return path.error();
  auto file = read_json_object(*path);
  if (!file) return file.error();
  boost::json::object settings = *file ? std::move((*file)->object) : boost::json::object();

  if (auto it = settings.find(kEnv); it != settings.end() && it->value().is_object()) {
    boost::json::object& env = it->value().get_object();
    for (const auto& [name, remembered] :
         {std::pair{kBaseUrl, &before->base_url}, std::pair{kToken, &before->token}}) {
      if (*remembered)
        env[name] = **remembered;
      else
        env.stable_erase(name);
    }
    if (env.empty() && !before->had_env) settings.stable_erase(kEnv);
  }
  if (!settings.empty() || before->existed) {
    if (auto st = write_json(*path, settings); !st) return st.error();
  } else {
    remove_quietly(*path);
  }
  drop_backup<ClaudePrevious>(data_dir);
  return std::string("已还原 Claude Code 的配置");
}

bool claude_connected(const fs::path& file, std::uint16_t port, std::string_view key) {
  auto settings = read_json_object(file);
  if (!settings || !*settings) return false;
  const boost::json::object& o = (*settings)->object;
  return json_str_at(o, {kEnv, kBaseUrl}) == gateway_address(port) &&
         json_str_at(o, {kEnv, kToken}) == key;
}

}  // namespace agents
