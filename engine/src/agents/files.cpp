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

// One line of ".env" text and its line end ("\n", "\r\n", or nothing for a last line without
// one).
struct EnvLine {
  std::string_view text;
  std::string_view end;
};

// The lines of ".env" text: split at "\n", a "\r" before it counted with the line end; a final
// line end starts no further line.
std::vector<EnvLine> env_lines(std::string_view text) {
  std::vector<EnvLine> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view end;
    if (nl != std::string_view::npos) {
      const bool cr = !line.empty() && line.back() == '\r';
      if (cr) line.remove_suffix(1);
      end = text.substr(line.size(), cr ? 2 : 1);
    }
    out.push_back({line, end});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view newline_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The quote character around a line's value, when the value is quoted whole.
std::optional<char> value_quote(std::string_view value) {
  value = common::utf8::trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.front();
  return std::nullopt;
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

namespace {

common::Error not_json_object(const fs::path& path) {
  return common::err(
      fmt::format("{} 不是合法的 JSON 对象,没有做任何改动,请先修好它", path.string()));
}

}  // namespace

common::Result<std::optional<JsonFile>> read_json_object(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return text.error();
  if (!*text) return std::optional<JsonFile>();
  auto doc = JsonText::parse(**text);
  if (!doc) return not_json_object(path);
  return std::optional<JsonFile>(JsonFile{std::move(**text), doc->object(), doc->has_comments()});
}

common::Result<JsonEdit> read_json_for_edit(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return text.error();
  auto doc = JsonText::parse(text->value_or(""));
  if (!doc) return not_json_object(path);
  if (doc->has_comments())
    return common::err(fmt::format("{} 里带有注释,这里不去改它,没有做任何改动", path.string()));
  return JsonEdit{std::move(*text), std::move(*doc)};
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
  for (const EnvLine& line : env_lines(text)) {
    if (env_line_key(line.text) != key) continue;
    std::string_view value = common::utf8::trim(line.text.substr(line.text.find('=') + 1));
    if (value_quote(value)) value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string env_set(std::string_view text, std::string_view key,
                    std::optional<std::string_view> value) {
  const std::string_view newline = newline_of(text);
  std::string out;
  bool written = false;
  for (const EnvLine& line : env_lines(text)) {
    const std::string_view end = line.end.empty() ? newline : line.end;
    if (env_line_key(line.text) != key) {
      out += line.text;
      out += end;
      continue;
    }
    if (!value || written) continue;
    written = true;
    // What leads up to the value ("export ", the key, blanks around "=") stays as the user
    // wrote it.
    const std::size_t eq = line.text.find('=') + 1;
    const std::string_view after = line.text.substr(eq);
    const std::size_t lead = after.size() - trim_start(after).size();
    out += line.text.substr(0, eq + lead);
    const auto quote = value_quote(after);
    const bool plain = value->find_first_of("\r\n\\\"'") == std::string_view::npos;
    if (quote && plain)
      out += fmt::format("{0}{1}{0}", *quote, *value);
    else
      out += env_value_text(*value);
    out += end;
  }
  if (value && !written) out += fmt::format("{}={}{}", key, env_value_text(*value), newline);
  return out;
}

std::vector<std::string> env_key_lines(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  for (const EnvLine& line : env_lines(text))
    if (env_line_key(line.text) == key) out.emplace_back(line.text);
  return out;
}

std::string env_put_lines(std::string_view text, std::string_view key,
                          const std::vector<std::string>& lines) {
  const std::string_view newline = newline_of(text);
  std::string out;
  bool written = false;
  auto put = [&](std::string_view end) {
    for (const std::string& l : lines) {
      out += l;
      out += end;
    }
    written = true;
  };
  for (const EnvLine& line : env_lines(text)) {
    const std::string_view end = line.end.empty() ? newline : line.end;
    if (env_line_key(line.text) != key) {
      out += line.text;
      out += end;
    } else if (!written) {
      put(end);
    }
  }
  if (!written) put(newline);
  return out;
}

}  // namespace agents
