#include "agents/files.hpp"

#include "codec/codec.hpp"
#include "common/home.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "util/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoHome = "找不到用户主目录";

common::Result<fs::path> home() {
  if (auto h = common::home_dir()) return *h;
  return common::err(std::string(kNoHome));
}

// A folder named by an environment variable, when it holds something but white space.
std::optional<fs::path> env_dir(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !common::utf8::is_valid(raw)) return std::nullopt;
  const std::string_view trimmed = common::utf8::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!common::utf8::is_unicode_space(common::utf8::decode(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

// The lines of ".env" text: split at "\n", a "\r" before it dropped; a final line end starts no
// further line.
std::vector<std::string_view> env_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string env_value_text(std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string gateway_address(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string gateway_address_v1(std::uint16_t port) {
  return fmt::format("{}/v1", gateway_address(port));
}

common::Result<fs::path> codex_config_path() {
  if (auto dir = env_dir("CODEX_HOME")) return *dir / "config.toml";
  auto h = home();
  if (!h) return h.error();
  return *h / ".codex" / "config.toml";
}

common::Result<fs::path> claude_settings_path() {
  auto h = home();
  if (!h) return h.error();
  return *h / ".claude" / "settings.json";
}

common::Result<fs::path> gemini_dir() {
  auto h = home();
  if (!h) return h.error();
  return *h / ".gemini";
}

common::Result<fs::path> opencode_config_path() {
  if (auto dir = env_dir("OPENCODE_CONFIG_DIR")) return *dir / "opencode.json";
  auto h = home();
  if (!h) return h.error();
  return *h / ".config" / "opencode" / "opencode.json";
}

common::Result<std::optional<std::string>> read_text(const fs::path& path) {
  util::FileRead file = util::read_file(path);
  if (file.error == ENOENT) return std::optional<std::string>();
  if (file.error != 0)
    return common::err(fmt::format("读不了 {}:{}", path.string(),
                                   std::system_category().message(file.error)));
  if (!common::utf8::is_valid(file.bytes))
    return common::err(fmt::format("读不了 {}:{}", path.string(), "内容不是 UTF-8 文本"));
  return std::optional<std::string>(std::move(file.bytes));
}

common::Status write_text(const fs::path& path, std::string_view bytes) {
  struct stat st{};
  common::Status written;
  // Somebody let others read this file (a shared setup, a group): keep that exactly.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    written = util::atomic_write_mode(path, bytes, st.st_mode & 0777);
  else
    written = util::atomic_write(path, bytes, true);
  if (!written) return common::err(fmt::format("写不了 {}:{}", path.string(), written.message()));
  return {};
}

common::Result<std::optional<JsonFile>> read_json_object(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return text.error();
  if (!*text) return std::optional<JsonFile>();
  JsonFile file{std::move(**text), {}};
  if (!common::utf8::trim(file.text).empty()) {
    auto parsed = codec::parse_value(file.text);
    if (!parsed || !parsed->is_object())
      return common::err(
          fmt::format("{} 不是合法的 JSON 对象,没有做任何改动,请先修好它", path.string()));
    file.object = std::move(parsed->as_object());
  }
  return std::optional<JsonFile>(std::move(file));
}

common::Status write_json(const fs::path& path, const boost::json::object& object) {
  std::string text = common::json::write_pretty(boost::json::value(object));
  text += '\n';
  return write_text(path, text);
}

std::optional<std::string> json_str_at(const boost::json::object& object,
                                       std::initializer_list<std::string_view> names) {
  const boost::json::object* at = &object;
  std::size_t k = 0;
  for (std::string_view name : names) {
    auto it = at->find(name);
    if (it == at->end()) return std::nullopt;
    if (++k == names.size()) {
      if (!it->value().is_string()) return std::nullopt;
      return std::string(it->value().get_string());
    }
    if (!it->value().is_object()) return std::nullopt;
    at = &it->value().get_object();
  }
  return std::nullopt;
}

std::optional<std::string> env_line_key(std::string_view line) {
  line = trim_start(line);
  if (line.starts_with('#')) return std::nullopt;
  if (line.size() >= 7 && line.starts_with("export ")) line = trim_start(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(common::utf8::trim(line.substr(0, eq)));
}

std::optional<std::string> env_get(std::string_view text, std::string_view key) {
  for (std::string_view line : env_lines(text)) {
    if (env_line_key(line) != key) continue;
    std::string_view value = common::utf8::trim(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string env_set(std::string_view text, std::string_view key,
                    std::optional<std::string_view> value) {
  std::string out;
  bool written = false;
  auto write_value = [&] {
    out += fmt::format("{}={}\n", key, env_value_text(*value));
    written = true;
  };
  for (std::string_view line : env_lines(text)) {
    if (env_line_key(line) == key) {
      if (value && !written) write_value();
      continue;
    }
    out += line;
    out += '\n';
  }
  if (value && !written) write_value();
  return out;
}

}  // namespace agents
