// Claude Code: one JSON settings file, whose "env" object carries the gateway's address and key.

#include "agents/arms.hpp"
#include "agents/files.hpp"

#include <tuple>

namespace agents {

namespace fs = std::filesystem;

namespace {

// Apply, restore and the connection check all build their member paths from these names, so the
// three look at the same two members.
constexpr std::string_view kEnv = "env";
constexpr std::string_view kBaseUrl = "ANTHROPIC_BASE_URL";
constexpr std::string_view kToken = "ANTHROPIC_AUTH_TOKEN";

}  // namespace

// Edits a copy of the parsed settings in memory and writes the file last, so an error on the way
// there leaves settings.json as it was.
common::Result<std::string> claude_apply(const fs::path& data_dir, std::uint16_t port,
                                         std::string_view key) {
  auto path = claude_settings_path();
  if (!path) return path.error();
  auto file = read_json_for_edit(*path);
  if (!file) return file.error();
  const boost::json::object& settings = file->doc.object();

  // Taken from the unedited document. A member that isn't a text is not remembered here by itself;
  // it survives only within the whole original text.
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
  // Refused before the record is made: a refusal changes nothing, not even the data folder.
  if (auto target = write_target(*path); !target) return target.error();
  // The record is kept before the settings file is touched, so a write that fails below still
  // leaves restore something to work from. The address and key noted here are what restore later
  // compares with the file.
  if (auto st = keep_backup(data_dir, before,
                            [&](ClaudePrevious& r, bool fresh) {
                              note_written(r.written, fresh, file->original, edited.text());
                              r.written_base_url = gateway_address(port);
                              r.written_token = std::string(key);
                            });
      !st)
    return st.error();
  if (auto st = write_text(*path, edited.text()); !st) return st.error();
  return fmt::format("已写入 {}", path->string());
}

// Works in one of two ways: a file unchanged since apply gets its whole original text back, any
// other is undone member by member so that the user's later edits survive. Each error returns
// before the record is dropped, so a failed restore can be tried again.
common::Result<std::string> claude_restore(const fs::path& data_dir) {
  auto before = load_backup<ClaudePrevious>(data_dir);
  if (!before) return before.error();
  auto path = claude_settings_path();
  if (!path) return path.error();
  auto file = read_json_for_edit(*path);
  if (!file) return file.error();

  if (as_written(before->written, file->original)) {
    if (auto st = put_original(*path, before->original, "{}\n"); !st) return st.error();
    drop_backup<ClaudePrevious>(data_dir);
    return std::string("已还原 Claude Code 的配置");
  }
  JsonText& doc = file->doc;
  std::vector<std::string_view> kept;
  if (auto it = doc.object().find(kEnv); it != doc.object().end() && it->value().is_object()) {
    const auto original = JsonText::parse(before->original.value_or(""));
    for (const auto& [name, remembered, ours] :
         {std::tuple{kBaseUrl, &before->base_url, &before->written_base_url},
          std::tuple{kToken, &before->token, &before->written_token}}) {
      // None when the member is gone or no longer a text. That also differs from what apply wrote,
      // so a member the user deleted is not brought back.
      const auto now = json_str_at(doc.object(), {kEnv, name});
      // Pointed elsewhere since the gateway was written in: the user's choice stands.
      if (*ours && now != **ours) {
        // The user is told of a skipped member only if its former value is not in place: with "A"
        // remembered and "A" already set again by hand, there is nothing to report.
        if (*remembered && now != **remembered) kept.push_back(name);
        continue;
      }
      if (!*remembered)
        doc.remove({kEnv, name});
      else if (original)
        doc.put_back({kEnv, name}, boost::json::string(**remembered), *original);
      else
        doc.set({kEnv, name}, boost::json::string(**remembered));
    }
    // An "env" that apply had to create goes once it is empty; one the user already had stays,
    // even empty.
    if (doc.object().at(kEnv).as_object().empty() && !before->had_env) doc.remove({kEnv});
  }
  // Only a file that did not exist before apply and has nothing left in it goes to drop_file; a
  // single setting added since then keeps it.
  if (!doc.object().empty() || before->existed) {
    if (auto st = write_text(*path, doc.text()); !st) return st.error();
  } else if (auto st = drop_file(*path, doc.text()); !st) {
    return st.error();
  }
  drop_backup<ClaudePrevious>(data_dir);
  return "已还原 Claude Code 的配置" + kept_note(kept);
}

// Only a failed read carries a message; a missing file or one that doesn't parse gives the default
// result. Address and key must both match, so a changed port alone reads as not connected.
Connection claude_connected(const fs::path& file, std::uint16_t port, std::string_view key) {
  auto text = read_text(file);
  if (!text) return {false, text.message()};
  if (!*text) return {};
  auto doc = JsonText::parse(**text);
  if (!doc) return {};
  const boost::json::object& o = doc->object();
  return {json_str_at(o, {kEnv, kBaseUrl}) == gateway_address(port) &&
              json_str_at(o, {kEnv, kToken}) == key,
          {}};
}

}  // namespace agents
