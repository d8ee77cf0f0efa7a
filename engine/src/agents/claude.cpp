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
  auto file = read_json_for_edit(*path);
  if (!file) return file.error();
  const boost::json::object& settings = file->doc.object();

  ClaudePrevious before;
  before.existed = file->original.has_value();
  const auto env_it = settings.find(kEnv);
  before.had_env = env_it != settings.end() && env_it->value().is_object();
  before.base_url = json_str_at(settings, {kEnv, kBaseUrl});
  before.token = json_str_at(settings, {kEnv, kToken});
  before.original = file->original;

  // Absent: added at the end; anything but an object: replaced in its place.
  JsonText edited = file->doc;
  edited.set({kEnv, kBaseUrl}, boost::json::string(gateway_address(port)));
  edited.set({kEnv, kToken}, boost::json::string(key));
  if (auto st = keep_backup(data_dir, before,
                            [&](ClaudePrevious& r, bool fresh) {
                              note_written(r.written, fresh, file->original, edited.text());
                            });
      !st)
    return st.error();
  if (auto st = write_text(*path, edited.text()); !st) return st.error();
  return fmt::format("已写入 {}", path->string());
}

common::Result<std::string> claude_restore(const fs::path& data_dir) {
  auto before = load_backup<ClaudePrevious>(data_dir);
  if (!before) return nothing_to_restore();
  auto path = claude_settings_path();
  if (!path) return path.error();
  auto file = read_json_for_edit(*path);
  if (!file) return file.error();

  if (as_written(before->written, file->original)) {
    if (auto st = put_original(*path, before->original); !st) return st.error();
    drop_backup<ClaudePrevious>(data_dir);
    return std::string("已还原 Claude Code 的配置");
  }
  JsonText& doc = file->doc;
  if (auto it = doc.object().find(kEnv); it != doc.object().end() && it->value().is_object()) {
    for (const auto& [name, remembered] :
         {std::pair{kBaseUrl, &before->base_url}, std::pair{kToken, &before->token}}) {
      if (*remembered)
        doc.set({kEnv, name}, boost::json::string(**remembered));
      else
        doc.remove({kEnv, name});
    }
    if (doc.object().at(kEnv).as_object().empty() && !before->had_env) doc.remove({kEnv});
  }
  if (!doc.object().empty() || before->existed) {
    if (auto st = write_text(*path, doc.text()); !st) return st.error();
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
