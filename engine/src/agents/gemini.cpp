// Gemini CLI: the address and key go into its ".env" lines, and "settings.json" is told to
// authenticate with that key.

#include "agents/arms.hpp"
#include "agents/files.hpp"
#include "common/utf8.hpp"

namespace agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeminiBaseUrl = "GOOGLE_GEMINI_BASE_URL";
constexpr std::string_view kApiKey = "GEMINI_API_KEY";
constexpr std::string_view kSecurity = "security";
constexpr std::string_view kAuth = "auth";
constexpr std::string_view kSelectedType = "selectedType";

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

// A key's lines put back: every line it had, or (from an older record) the one value.
std::string put_back(std::string_view text, std::string_view key,
                     const std::optional<std::vector<std::string>>& lines,
                     const std::optional<std::string>& value) {
  if (lines) return env_put_lines(text, key, *lines);
  return env_set(text, key, value ? std::optional<std::string_view>(*value) : std::nullopt);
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
  edited.set({kSecurity, kAuth, kSelectedType}, boost::json::string("gemini-api-key"));
  if (auto st = keep_backup(data_dir, before,
                            [&](GeminiPrevious& r, bool fresh) {
                              note_written(r.env_written, fresh, *env, env_text);
                              note_written(r.settings_written, fresh, settings->original,
                                           edited.text());
                            });
      !st)
    return st.error();

  if (auto st = write_text(files->env, env_text); !st) return st.error();
  if (auto st = write_text(files->settings, edited.text()); !st) return st.error();
  return fmt::format("已写入 {} 与 settings.json", files->env.string());
}

common::Result<std::string> gemini_restore(const fs::path& data_dir) {
  auto before = load_backup<GeminiPrevious>(data_dir);
  if (!before) return nothing_to_restore();
  auto files = locate();
  if (!files) return files.error();
  // Both files are read before either is written: a refusal changes nothing.
  auto env = read_text(files->env);
  if (!env) return env.error();
  auto settings = read_json_for_edit(files->settings);
  if (!settings) return settings.error();

  // A ".env" the user deleted since stays deleted.
  if (as_written(before->env_written, *env)) {
    if (auto st = put_original(files->env, before->env_original); !st) return st.error();
  } else if (*env) {
    std::string text = put_back(**env, kGeminiBaseUrl, before->base_url_lines, before->base_url);
    text = put_back(text, kApiKey, before->api_key_lines, before->api_key);
    if (!common::utf8::trim(text).empty() || before->env_existed) {
      if (auto st = write_text(files->env, text); !st) return st.error();
    } else {
      remove_quietly(files->env);
    }
  }

  if (as_written(before->settings_written, settings->original)) {
    if (auto st = put_original(files->settings, before->settings_original); !st) return st.error();
  } else if (settings->original) {
    JsonText& doc = settings->doc;
    if (const boost::json::object* security = find_object(doc.object(), kSecurity)) {
      if (find_object(*security, kAuth)) {
        if (before->selected_type)
          doc.set({kSecurity, kAuth, kSelectedType}, boost::json::string(*before->selected_type));
        else
          doc.remove({kSecurity, kAuth, kSelectedType});
        if (doc.object().at(kSecurity).at(kAuth).as_object().empty() && !before->had_auth)
          doc.remove({kSecurity, kAuth});
      }
      if (doc.object().at(kSecurity).as_object().empty() && !before->had_security)
        doc.remove({kSecurity});
    }
    if (!doc.object().empty() || before->settings_existed) {
      if (auto st = write_text(files->settings, doc.text()); !st) return st.error();
    } else {
      remove_quietly(files->settings);
    }
  }
  drop_backup<GeminiPrevious>(data_dir);
  return std::string("已还原 Gemini CLI 的配置");
}

bool gemini_connected(const fs::path& env_file, std::uint16_t port, std::string_view key) {
  auto env = read_text(env_file);
  if (!env || !*env) return false;
  return env_get(**env, kGeminiBaseUrl) == gateway_address(port) && env_get(**env, kApiKey) == key;
}

}  // namespace agents
