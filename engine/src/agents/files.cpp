#include "agents/files.hpp"

#include "codec/codec.hpp"
#include "common/home.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "util/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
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
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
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

namespace {

// OpenCode's own folder: under $XDG_CONFIG_HOME when that names a folder (OpenCode takes it on
// every system), else under ~/.config.
common::Result<fs::path> opencode_global_dir() {
  if (auto xdg = env_dir("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return *xdg / "opencode";
  auto h = home();
  if (!h) return h.error();
  return *h / ".config" / "opencode";
}

}  // namespace

common::Result<fs::path> opencode_config_path() {
  if (auto dir = env_dir("OPENCODE_CONFIG_DIR")) return *dir / "opencode.json";
  auto dir = opencode_global_dir();
  if (!dir) return dir.error();
  return *dir / "opencode.json";
}

std::vector<fs::path> opencode_layers() {
  std::vector<fs::path> out;
  if (auto dir = opencode_global_dir())
    for (const char* name : {"config.json", "opencode.json", "opencode.jsonc"})
      out.push_back(*dir / name);
  if (auto dir = env_dir("OPENCODE_CONFIG_DIR"))
    for (const char* name : {"opencode.json", "opencode.jsonc"}) out.push_back(*dir / name);
  return out;
}

common::Result<std::optional<std::string>> read_text(const fs::path& path) {
  util::FileRead file = util::read_file(path);
  if (file.error == ENOENT) return std::optional<std::string>();
  if (file.error != 0)
    return common::err(fmt::format("读不了 {}:{}", path.string(), file.reason()));
  if (!common::utf8::is_valid(file.bytes))
    return common::err(fmt::format("读不了 {}:{}", path.string(), "内容不是 UTF-8 文本"));
  return std::optional<std::string>(std::move(file.bytes));
}

namespace {

// Links are followed by hand, as the kernel would, so that a chain of them (stow's relative links
// included) ends at the file the user actually keeps.
constexpr int kMaxLinkHops = 40;

common::Error cannot_write(const fs::path& path, std::string_view why) {
  return common::err(fmt::format("写不了 {}:{}", path.string(), why));
}

// The nearest folder at or above `folder` that exists: where atomic_write starts making folders.
fs::path existing_folder(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::exists(folder, ec) && folder.has_relative_path())
    folder = folder.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Whether this process may give a file to another user: only a privileged one may.
bool may_give_away() {
#ifdef __linux__
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return ::geteuid() == 0;
  return (caps[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
#else
  return ::geteuid() == 0;
#endif
}

// A user as people know it: by name, else by number.
std::string user_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0')
    return found->pw_name;
  return fmt::format("uid {}", uid);
}

}  // namespace

common::Result<WriteTarget> write_target(const fs::path& path) {
  WriteTarget out{path, false, 0};
  struct stat st {};
  for (int hops = 0;; ++hops) {
    if (::lstat(out.file.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR)
        return cannot_write(path, std::system_category().message(errno));
      // The link would be replaced by a file of our own, and the user's copy left behind.
      if (out.file != path)
        return cannot_write(path, fmt::format("它是链接,指向的 {} 不存在,没有做任何改动",
                                              out.file.lexically_normal().string()));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (hops == kMaxLinkHops)
        return cannot_write(path, "链接一层套一层,找不到真正的文件,没有做任何改动");
      std::error_code ec;
      const fs::path link = fs::read_symlink(out.file, ec);
      if (ec) return cannot_write(path, ec.message());
      out.file = link.is_absolute() ? link : out.file.parent_path() / link;
      continue;
    }
    out.exists = true;
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    break;
  }
  // "文件" or "它指向的 {file}": what the reason speaks of.
  const std::string subject =
      out.file == path ? std::string("文件")
                       : fmt::format("它指向的 {} ", out.file.lexically_normal().string());
  // A FIFO, a device or a folder in the file's place is not ours to replace.
  if (out.exists && !S_ISREG(st.st_mode))
    return cannot_write(path, fmt::format("{}不是普通文件,没有做任何改动",
                                          out.file == path ? std::string("它") : subject));
  if (out.exists) {
    // Renaming over it would succeed, but the owner said this file is not to be changed.
    if ((st.st_mode & S_IWUSR) == 0)
      return cannot_write(path, fmt::format("{}是只读的,没有做任何改动", subject));
    // A new file in its place would leave its other names holding the old content.
    if (st.st_nlink > 1) {
      out.in_place = true;
      if (::faccessat(AT_FDCWD, out.file.c_str(), W_OK, AT_EACCESS) != 0)
        return cannot_write(
            path,
            fmt::format("{}还有别的硬链接,只能原地改写,可当前用户没有写它的权限,没有做任何改动",
                        subject));
      return out;
    }
    // A new file in its place would belong to us, and its owner would lose it for good.
    if (st.st_uid != ::geteuid() && !may_give_away())
      return cannot_write(
          path, fmt::format("{}属于另一个用户 {},改写后会变成当前用户的文件,没有做任何改动",
                            subject, user_name(st.st_uid)));
  }
  // The new content goes into a temporary file beside the target: its folder must take one.
  const fs::path folder = existing_folder(out.file.parent_path());
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return cannot_write(path, fmt::format("没有在 {} 里写文件的权限,没有做任何改动",
                                          folder.lexically_normal().string()));
  return out;
}

namespace {

std::atomic<util::InPlaceDisk*> g_disk{nullptr};

util::InPlaceDisk& in_place_disk() {
  util::InPlaceDisk* disk = g_disk.load(std::memory_order_acquire);
  return disk != nullptr ? *disk : util::system_disk();
}

constexpr std::string_view kUnchanged = ",没有做任何改动";
constexpr std::string_view kPutBack = ",文件已放回原来的内容";
constexpr std::string_view kChanged = ",文件已被改动,内容可能不完整,请检查它";

}  // namespace

ScopedDisk::ScopedDisk(util::InPlaceDisk& disk)
    : previous_(g_disk.exchange(&disk, std::memory_order_acq_rel)) {}

ScopedDisk::~ScopedDisk() { g_disk.store(previous_, std::memory_order_release); }

common::Status write_text(const fs::path& path, std::string_view bytes) {
  auto target = write_target(path);
  if (!target) return target.error();
  // What the file holds now: a write that reports success but reads back wrong may still have
  // left it as it was.
  std::optional<std::string> held;
  if (target->exists)
    if (util::FileRead now = util::read_file(target->file); now.error == 0)
      held = std::move(now.bytes);
  if (target->in_place) {
    auto written = util::rewrite_in_place(target->file, bytes, in_place_disk());
    if (!written) {
      const util::RewriteError& e = written.error();
      return cannot_write(path, fmt::format("{}{}", e.message,
                                            e.left == util::FileLeft::untouched  ? kUnchanged
                                            : e.left == util::FileLeft::put_back ? kPutBack
                                                                                 : kChanged));
    }
  } else {
    // An existing file keeps exactly the access its owner gave it, and its owner; a new one is
    // private. A replacement that fails never reaches the file.
    common::Status written = !target->exists
                                 ? util::atomic_write(target->file, bytes, true)
                                 : util::atomic_write_mode(target->file, bytes, target->mode & 0777,
                                                           util::Owner{target->uid, target->gid});
    if (!written) return cannot_write(path, fmt::format("{}{}", written.message(), kUnchanged));
  }
  // Success is what the file holds, not what the calls answered: a restore drops its record on it.
  util::FileRead back = util::read_file(target->file);
  if (back.error != 0) {
    const bool never_there = back.error == ENOENT && !target->exists;
    return cannot_write(
        path, fmt::format("写完读不回来:{}{}", back.reason(), never_there ? kUnchanged : kChanged));
  }
  if (back.bytes != bytes)
    return cannot_write(path, fmt::format("写完读回来的内容和要写的不一样{}",
                                          held == back.bytes ? kUnchanged : kChanged));
  return {};
}

common::Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int e = errno;
  // Whether it is still there is looked at, not assumed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  return common::err(
      fmt::format("删不掉 {}:{}{}", path.string(), std::system_category().message(e), kUnchanged));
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
                          const std::vector<std::string>& lines,
                          std::optional<std::string_view> original) {
  const std::string_view newline = newline_of(text);
  // The text without the key's lines; `at`: where its first line stood.
  std::vector<EnvLine> rest;
  std::optional<std::size_t> at;
  std::string_view first_end = newline;
  for (const EnvLine& line : env_lines(text)) {
    if (env_line_key(line.text) != key) {
      rest.push_back({line.text, line.end.empty() ? newline : line.end});
    } else if (!at) {
      at = rest.size();
      if (!line.end.empty()) first_end = line.end;
    }
  }
  // Where each line goes: before the line of `rest` at that index (rest.size(): at the end).
  std::vector<std::size_t> places(lines.size(), at.value_or(rest.size()));
  if (original && lines.size() > 1) {
    // The text the lines were taken from shows where each stood: after the line before it, when
    // that line is still there (the n-th line of the same text, counting only lines of other
    // keys); else right after the key's line before it.
    const std::vector<EnvLine> then = env_lines(*original);
    std::vector<std::size_t> own;  // indexes in `then` of the key's lines
    for (std::size_t i = 0; i < then.size(); ++i)
      if (env_line_key(then[i].text) == key) own.push_back(i);
    bool same = own.size() == lines.size();
    for (std::size_t i = 0; same && i < own.size(); ++i) same = then[own[i]].text == lines[i];
    for (std::size_t i = 1; same && i < lines.size(); ++i) {
      places[i] = places[i - 1];
      const std::size_t before = own[i] - 1;
      if (before == own[i - 1]) continue;
      std::size_t nth = 0;
      for (std::size_t j = 0; j <= before; ++j)
        if (env_line_key(then[j].text) != key && then[j].text == then[before].text) ++nth;
      for (std::size_t j = 0; j < rest.size(); ++j) {
        if (rest[j].text != then[before].text || --nth != 0) continue;
        // Never ahead of the key's line before it: the lines keep their order.
        if (j + 1 > places[i - 1]) places[i] = j + 1;
        break;
      }
    }
  }
  std::string out;
  std::size_t next = 0;
  auto put_lines_before = [&](std::size_t index) {
    while (next < lines.size() && places[next] == index) {
      out += lines[next++];
      out += first_end;
    }
  };
  for (std::size_t j = 0; j < rest.size(); ++j) {
    put_lines_before(j);
    out += rest[j].text;
    out += rest[j].end;
  }
  put_lines_before(rest.size());
  return out;
}

}  // namespace agents
