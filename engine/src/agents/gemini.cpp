// Gemini CLI: the address and key go into its ".env" lines, and "settings.json" is told to
// authenticate with that key.

#include "agents/arms.hpp"
#include "agents/files.hpp"
#include "common/utf8.hpp"

#include <tuple>

namespace agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeminiBaseUrl = "GOOGLE_GEMINI_BASE_URL";
constexpr std::string_view kApiKey = "GEMINI_API_KEY";
constexpr std::string_view kSecurity = "security";
constexpr std::string_view kAuth = "auth";
constexpr std::string_view kSelectedType = "selectedType";
constexpr std::string_view kGeminiApiKey = "gemini-api-key";
// Only ~/.gemini/.env is written; what the CLI takes before it is where the user meets a row that
// says connected and a CLI that does not come here.
constexpr std::string_view kTakenFirst =
    "注意:终端里导出的 GEMINI_API_KEY 比这个文件优先,Gemini CLI 会带着它来网关,被拒绝(401);"
    "项目文件夹里有自己的 .env 时,它读那个 .env、不读这个文件,不经过网关直连 Gemini API。";

struct Files {
  fs::path env;
  fs::path settings;
};

common::Result<Files> locate() {
  auto dir = gemini_dir();
  if (!dir) return dir.error();
  return Files{*dir / ".env", *dir / "settings.json"};
}

const boost::json::object* find_object(const boost::json::object& parent, std::string_view name) {
  auto it = parent.find(name);
  return it != parent.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// A key's lines put back: every line it had, each where it stood, or (from an older record) the
// one value.
std::string put_back(std::string_view text, std::string_view key,
                     const std::optional<std::vector<std::string>>& lines,
                     const std::optional<std::string>& value,
                     const std::optional<std::string>& original) {
  if (lines) return env_put_lines(text, key, *lines, original);
  return env_set(text, key, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Both files are checked before either is written: a refusal changes nothing.
common::Status both_writable(const Files& files) {
  for (const fs::path& p : {files.env, files.settings})
    if (auto target = write_target(p); !target) return target.error();
  return {};
}

}  // namespace

common::Result<fs::path> gemini_env_path() {
  auto files = locate();
  if (!files) return files.error();
  return files->env;
}

common::Result<std::string> gemini_apply(const fs::path& data_dir, std::uint16_t port,
                                         std::string_view key) {
  auto files = locate();
  if (!files) return files.error();
  auto env = read_text(files->env);
  if (!env) return env.error();
  auto settings = read_json_for_edit(files->settings);
  if (!settings) return settings.error();
  const boost::json::object& object = settings->doc.object();

  GeminiPrevious before;
  before.env_existed = env->has_value();
  before.env_original = *env;
  before.base_url_lines = env_key_lines(env->value_or(""), kGeminiBaseUrl);
  before.api_key_lines = env_key_lines(env->value_or(""), kApiKey);
  if (*env) {
    before.base_url = env_get(**env, kGeminiBaseUrl);
    before.api_key = env_get(**env, kApiKey);
  }
  before.settings_existed = settings->original.has_value();
  before.settings_original = settings->original;
  if (const boost::json::object* security = find_object(object, kSecurity)) {
    before.had_security = true;
    before.had_auth = find_object(*security, kAuth) != nullptr;
  }
  before.selected_type = json_str_at(object, {kSecurity, kAuth, kSelectedType});

  // Every earlier line of a key goes (the record keeps them): the agent would take the last.
  std::string env_text = env_set(env->value_or(""), kGeminiBaseUrl, gateway_address(port));
  env_text = env_set(env_text, kApiKey, key);
  JsonText edited = settings->doc;
  edited.set({kSecurity, kAuth, kSelectedType}, boost::json::string(kGeminiApiKey));
  if (auto st = both_writable(*files); !st) return st.error();
  if (auto st = keep_backup(data_dir, before,
                            [&](GeminiPrevious& r, bool fresh) {
                              note_written(r.env_written, fresh, *env, env_text);
                              note_written(r.settings_written, fresh, settings->original,
                                           edited.text());
                              r.written_base_url = gateway_address(port);
                              r.written_api_key = std::string(key);
                            });
      !st)
    return st.error();

  if (auto st = write_text(files->env, env_text); !st) return st.error();
  if (auto st = write_text(files->settings, edited.text()); !st)
    return common::err(fmt::format(
        "{}。{} 已经写入网关的地址和密钥,settings.json 却没有改成:Gemini CLI 还不会走网关,"
        "可以再点「写入配置」,或点「还原」",
        st.message(), files->env.string()));
  return fmt::format("已写入 {} 与 settings.json", files->env.string());
}

common::Result<std::string> gemini_restore(const fs::path& data_dir) {
  auto before = load_backup<GeminiPrevious>(data_dir);
  if (!before) return before.error();
  auto files = locate();
  if (!files) return files.error();
  // Both files are read, and what each becomes worked out, before either is written.
  auto env = read_text(files->env);
  if (!env) return env.error();
  auto settings = read_json_for_edit(files->settings);
  if (!settings) return settings.error();
  std::vector<std::string_view> kept;

  // What a file becomes: its new text, or gone (emptied when it is a link) — or left as it is.
  struct Outcome {
    bool touch = false;
    bool keep = true;  // written; else dropped
    std::optional<std::string> text;
    std::string emptied;
  };

  // A ".env" the user deleted since stays deleted. `users_own`: the keys whose value the user set
  // after the write, which stay.
  Outcome env_out;
  std::vector<std::string_view> users_own;
  if (as_written(before->env_written, *env)) {
    env_out = {true, before->env_original.has_value(), before->env_original, ""};
  } else if (*env) {
    std::string text = **env;
    for (const auto& [name, lines, value, ours] :
         {std::tuple{kGeminiBaseUrl, &before->base_url_lines, &before->base_url,
                     &before->written_base_url},
          std::tuple{kApiKey, &before->api_key_lines, &before->api_key,
                     &before->written_api_key}}) {
      const auto now = env_get(text, name);
      // Pointed elsewhere since the gateway was written in: the user's choice stands.
      if (*ours && now != **ours) {
        if (*value && now != **value) kept.push_back(name);
        if (now && now != *value) users_own.push_back(name);
        continue;
      }
      text = put_back(text, name, *lines, *value, before->env_original);
    }
    const bool keep = !common::utf8::trim(text).empty() || before->env_existed;
    env_out = {true, keep, text, text};
  }

  // A key or address of the user's own that stays is one Gemini CLI reads only when it signs in
  // with an API key: the sign-in method stays that one, or the CLI would not start.
  const bool keep_api_key = !users_own.empty();
  bool kept_api_key = false;  // and the record held another
  const bool had_api_key = before->selected_type == kGeminiApiKey;
  Outcome settings_out;
  if (keep_api_key && as_written(before->settings_written, settings->original)) {
    // What apply made of the file is the original with the API-key sign-in: it stays as it is.
    kept_api_key = !had_api_key;
  } else if (as_written(before->settings_written, settings->original)) {
    settings_out = {true, before->settings_original.has_value(), before->settings_original, "{}\n"};
  } else if (settings->original) {
    JsonText& doc = settings->doc;
    if (const boost::json::object* security = find_object(doc.object(), kSecurity)) {
      if (find_object(*security, kAuth)) {
        const auto now = json_str_at(doc.object(), {kSecurity, kAuth, kSelectedType});
        if (now != kGeminiApiKey) {
          // Another way of signing in, chosen since: it stands.
          if (before->selected_type && now != before->selected_type)
            kept.push_back("security.auth.selectedType");
        } else if (keep_api_key) {
          kept_api_key = !had_api_key;
        } else if (!before->selected_type) {
          doc.remove({kSecurity, kAuth, kSelectedType});
        } else if (auto original = JsonText::parse(before->settings_original.value_or(""))) {
          doc.put_back({kSecurity, kAuth, kSelectedType},
                       boost::json::string(*before->selected_type), *original);
        } else {
          doc.set({kSecurity, kAuth, kSelectedType}, boost::json::string(*before->selected_type));
        }
        if (doc.object().at(kSecurity).at(kAuth).as_object().empty() && !before->had_auth)
          doc.remove({kSecurity, kAuth});
      }
      if (doc.object().at(kSecurity).as_object().empty() && !before->had_security)
        doc.remove({kSecurity});
    }
    const bool keep = !doc.object().empty() || before->settings_existed;
    settings_out = {true, keep, doc.text(), doc.text()};
  }

  for (const auto& [out, path] :
       {std::pair{&env_out, &files->env}, std::pair{&settings_out, &files->settings}})
    if (out->touch && (out->keep || kept_elsewhere(*path)))
      if (auto target = write_target(*path); !target) return target.error();
  for (const auto& [out, path] :
       {std::pair{&env_out, &files->env}, std::pair{&settings_out, &files->settings}}) {
    if (!out->touch) continue;
    auto st = out->keep ? write_text(*path, *out->text) : drop_file(*path, out->emptied);
    if (!st && out == &settings_out && env_out.touch)
      return common::err(
          fmt::format("{}。{} 已经还原,settings.json 没有还原:还原记录留着,可以再点「还原」",
                      st.message(), files->env.string()));
    if (!st) return st.error();
  }
  drop_backup<GeminiPrevious>(data_dir);
  std::string note = kept_note(kept);
  if (kept_api_key) {
    note += fmt::format(
        "。settings.json 里的 security.auth.selectedType 留作 {},{}:Gemini CLI 只有用 API Key 登录才会用到留下的 {}",
        kGeminiApiKey,
        before->selected_type ? fmt::format("没有改回 {}", *before->selected_type)
                              : std::string("没有删掉"),
        listed(users_own));
  }
  return "已还原 Gemini CLI 的配置" + note;
}

Connection gemini_connected(const fs::path& env_file, std::uint16_t port, std::string_view key) {
  auto env = read_text(env_file);
  if (!env) return {false, env.message()};
  if (!*env || env_get(**env, kGeminiBaseUrl) != gateway_address(port) ||
      env_get(**env, kApiKey) != key)
    return {};
  // The address and key in ".env" are read only when the CLI signs in with an API key; any other
  // way of signing in (its own Google sign-in, say) passes the gateway by.
  const fs::path settings_file = env_file.parent_path() / "settings.json";
  const std::string needed = fmt::format("Gemini CLI 要用 {} 登录才会走网关", kGeminiApiKey);
  auto text = read_text(settings_file);
  if (!text) return {false, fmt::format("{};{}", text.message(), needed)};
  if (!*text) return {false, fmt::format("没有 {};{}", settings_file.string(), needed)};
  auto doc = JsonText::parse(**text);
  if (!doc)
    return {false, fmt::format("{} 不是合法的 JSON 对象;{}", settings_file.string(), needed)};
  const auto type = json_str_at(doc->object(), {kSecurity, kAuth, kSelectedType});
  if (type == kGeminiApiKey) return {true, std::string(kTakenFirst)};
  if (type)
    return {false, fmt::format("{} 里的登录方式是 {};{}", settings_file.string(), *type, needed)};
  return {false, fmt::format("{} 里没有选定登录方式;{}", settings_file.string(), needed)};
}

}  // namespace agents
