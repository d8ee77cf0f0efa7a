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

// An object member by name: absent, it is added at the end; anything but an object is replaced
// in its place.
boost::json::object& object_member(boost::json::object& parent, std::string_view name) {
  boost::json::value& v = parent[name];
  if (!v.is_object()) v = boost::json::object();
  return v.get_object();
}

boost::json::object* find_object(boost::json::object& parent, std::string_view name) {
  auto it = parent.find(name);
  return it != parent.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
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
  auto settings_file = read_json_object(files->settings);
  if (!settings_file) return settings_file.error();
  boost::json::object settings =
      *settings_file ? std::move((*settings_file)->object) : boost::json::object();

  GeminiPrevious before;
  before.env_existed = env->has_value();
  before.env_original = *env;
  if (*env) {
    before.base_url = env_get(**env, kGeminiBaseUrl);
    before.api_key = env_get(**env, kApiKey);
  }
  before.settings_existed = settings_file->has_value();
  if (*settings_file) before.settings_original = (*settings_file)->text;
  if (boost::json::object* security = find_object(settings, kSecurity)) {
    before.had_security = true;
    before.had_auth = find_object(*security, kAuth) != nullptr;
  }
  before.selected_type = json_str_at(settings, {kSecurity, kAuth, kSelectedType});
  if (auto st = save_backup_once(data_dir, before); !st) return st.error();

  std::string env_text = env_set(env->value_or(""), kGeminiBaseUrl, gateway_address(port));
  env_text = env_set(env_text, kApiKey, key);
  if (auto st = write_text(files->env, env_text); !st) return st.error();

  object_member(object_member(settings, kSecurity), kAuth)[kSelectedType] = "gemini-api-key";
  if (auto st = write_json(files->settings, settings); !st) return st.error();
  return fmt::format("已写入 {} 与 settings.json", files->env.string());
}

common::Result<std::string> gemini_restore(const fs::path& data_dir) {
  auto before = load_backup<GeminiPrevious>(data_dir);
  if (!before) return nothing_to_restore();
  auto files = locate();
  if (!files) return files.error();

  auto env = read_text(files->env);
  if (!env) return env.error();
  // A ".env" the user deleted since stays deleted.
  if (*env) {
    std::string text = env_set(**env, kGeminiBaseUrl, before->base_url);
    text = env_set(text, kApiKey, before->api_key);
    if (!common::utf8::trim(text).empty() || before->env_existed) {
      if (auto st = write_text(files->env, text); !st) return st.error();
    } else {
      remove_quietly(files->env);
    }
  }

  auto settings_file = read_json_object(files->settings);
  if (!settings_file) return settings_file.error();
  if (*settings_file) {
    boost::json::object& settings = (*settings_file)->object;
    if (boost::json::object* security = find_object(settings, kSecurity)) {
      if (boost::json::object* auth = find_object(*security, kAuth)) {
        if (before->selected_type)
          (*auth)[kSelectedType] = *before->selected_type;
        else
          auth->stable_erase(kSelectedType);
        if (auth->empty() && !before->had_auth) security->stable_erase(kAuth);
      }
      if (security->empty() && !before->had_security) settings.stable_erase(kSecurity);
    }
    if (!settings.empty() || before->settings_existed) {
      if (auto st = write_json(files->settings, settings); !st) return st.error();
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
