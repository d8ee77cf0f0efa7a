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

}  // namespace

std::optional<fs::path> app_data_dir() {
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return xdg;
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::vector<std::string> keep_awake_command(long pid) {
  // systemd-inhibit holds the lock while its command runs; tail --pid ends with the process.
  return {"/usr/bin/systemd-inhibit", "--what=idle:sleep", "--who=Zirozuru", "--why=网关正在服务",
          "--mode=block", "/usr/bin/tail", fmt::format("--pid={}", pid), "-f", "/dev/null"};
}

void open(std::string_view target) {
  auto log = common::logger_for("zirozuru_platform");
  if (target.empty() || target.front() == '-') {
    log->warn("打不开 {}:不是网址或路径", target);
    return;
  }
  if (auto st = process::spawn_detached({"/usr/bin/xdg-open", std::string(target)}); !st)
    log->warn("打不开 {}:{}", target, st.message());
}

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

common::Status set_launch_at_login(const AppIdentity& app, bool on) {
  const auto path = login_item_path(app);
  if (!path) return common::err("找不到用户目录");
  std::error_code ec;
  if (!on) {
    if (!fs::remove(*path, ec) && ec) return common::err("删不掉开机启动项:" + ec.message());
    return {};
  }
  auto exe = process::executable_path();
  if (!exe) return common::err("找不到程序自己的位置:" + exe.message());
  fs::create_directories(path->parent_path(), ec);
  if (ec) return common::err("建不了 autostart 目录:" + ec.message());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << autostart_entry(app.name, *exe);
  out.close();
  if (!out) return common::err("写不了开机启动项:" + std::error_code(errno, std::system_category()).message());
  return {};
}

// Linux has no application bundle to follow; the entry names the executable it was made for.
void refresh_login_item(const AppIdentity&) {}

void start_updater() {}

bool updater_running() { return false; }

namespace process {

common::Result<std::string> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::err(ec.message());
  return p.string();
}

}  // namespace process

}  // namespace zirozuru_platform
