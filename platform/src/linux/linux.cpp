// Linux: XDG folders, xdg-open, systemd-inhibit for keep-awake, an XDG autostart entry for launch
// at login, and no in-app updater.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace zirozuru_platform {

namespace fs = std::filesystem;

namespace {

// An XDG base-directory variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// One folder of the XDG user-dirs file, read as xdg-user-dir does: a line VAR="$HOME/…" or
// VAR="/absolute"; anything else does not count.
std::optional<fs::path> user_dir_from(const fs::path& file, std::string_view var,
                                      const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view l = common::utf8::trim(line);
    if (l.empty() || l.front() == '#' || !l.starts_with(var)) continue;
    l.remove_prefix(var.size());
    l = common::utf8::trim(l);
    if (!l.starts_with('=')) continue;
    l = common::utf8::trim(l.substr(1));
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    std::string_view value = l.substr(1, l.size() - 2);
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = rest.empty() ? home : home / fs::path(std::string(rest));
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return xdg;
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::vector<std::string> keep_awake_command(long pid) {
  // systemd-inhibit holds the lock while its command runs; tail --pid ends with the process.
  return {"/usr/bin/systemd-inhibit",
          "--what=idle:sleep",
          "--who=Zirozuru",
          "--why=网关正在服务",
          "--mode=block",
          "/usr/bin/tail",
          fmt::format("--pid={}", pid),
          "-f",
          "/dev/null"};
}

std::string process::system_opener() { return "/usr/bin/xdg-open"; }

std::vector<std::string> computer_name_command() { return {}; }

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(common::utf8::trim(buf));
}

std::optional<fs::path> login_item_path(const AppIdentity& app) {
  std::optional<fs::path> config = xdg_dir("XDG_CONFIG_HOME");
  if (!config) {
    auto home = common::home_dir();
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return *config / "autostart" / (std::string(app.bundle_id) + ".desktop");
}

std::string login_item_document(const AppIdentity& app, std::string_view executable) {
  return autostart_entry(app.name, executable);
}

// Linux has no application bundle to follow; the entry names the executable it was made for.
void refresh_login_item(const AppIdentity&) {}

void start_updater() {
  // Kept as on every system: an updater's objects would belong to the main thread. No build for
  // Linux carries one, so on the main thread there is nothing to start and nothing to log.
  if (::gettid() != ::getpid()) {
    common::logger_for("zirozuru_platform")->warn("自动更新没有启动:不在主线程上");
    return;
  }
}

std::optional<fs::path> downloads_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  std::optional<fs::path> config = xdg_dir("XDG_CONFIG_HOME");
  if (!config) config = *home / ".config";
  if (auto dir = user_dir_from(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return dir;
  return *home / "Downloads";
}

bool updater_running() { return false; }

void check_for_updates() {}

namespace process {

common::Result<std::string> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::err(ec.message());
  return p.string();
}

}  // namespace process

}  // namespace zirozuru_platform
