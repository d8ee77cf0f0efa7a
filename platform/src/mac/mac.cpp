// macOS: Application Support, /usr/bin/open, caffeinate for keep-awake, scutil for the computer's
// name, a per-user LaunchAgent for launch at login. The update framework is not bundled yet.

#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "process.hpp"

#include <pthread.h>

namespace zirozuru_platform {

namespace fs = std::filesystem;

namespace {

// Turns the Status of write_atomically into a bool plus a message; `error` is written only on
// failure.
bool write_text(const fs::path& path, const std::string& text, std::string& error) {
  auto st = files::write_atomically(path, text);
  if (!st) error = st.message();
  return static_cast<bool>(st);
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

std::vector<std::string> keep_awake_command(long pid) {
  return {"/usr/bin/caffeinate", "-i", "-w", std::to_string(pid)};
}

std::string process::system_opener() { return "/usr/bin/open"; }

std::vector<std::string> computer_name_command() {
  return {"/usr/sbin/scutil", "--get", "ComputerName"};
}

// Asks scutil first and falls back to the host name when the command can't start, exits non-zero
// or prints only blanks.
std::string computer_name() {
  if (auto out = process::capture(computer_name_command(), 4096)) {
    auto name = common::utf8::trim(*out);
    // `name` is a view into `*out`, so it is copied before `out` goes away.
    if (!name.empty()) return std::string(name);
  }
  char buf[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so the text stays
  // terminated even when a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string_view host = common::utf8::trim(buf);
  // The size test must come first: with a shorter name `size() - 6` would wrap round and substr
  // would throw. "studio.local" becomes "studio".
  if (host.size() >= 6 && host.substr(host.size() - 6) == ".local") host.remove_suffix(6);
  return std::string(host);
}

std::optional<fs::path> login_item_path(const AppIdentity& app) {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / (std::string(app.bundle_id) + ".plist");
}

std::string login_item_document(const AppIdentity& app, std::string_view executable) {
  return login_item_plist(app.bundle_id, executable);
}

// Rewrites the login item only if one exists, so a user who turned launch at login off does not
// get it back here.
void refresh_login_item(const AppIdentity& app) {
  auto log = common::logger_for("zirozuru_platform::mac");
  const auto path = login_item_path(app);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return;
  auto exe = process::executable_path();
  // An executable run from outside an .app bundle must not take over the item that points at the
  // installed one.
  if (!exe || exe->find(".app/Contents/MacOS/") == std::string::npos) return;
  const std::string doc = login_item_plist(app.bundle_id, *exe);
  std::ifstream in(*path, std::ios::binary);
  std::stringstream current;
  current << in.rdbuf();
  // The whole document is compared, so a changed template leads to a rewrite just as a moved
  // bundle does. A file that could not be opened leaves `in` false and is rewritten too.
  if (in && current.str() == doc) return;
  std::string error;
  if (write_text(*path, doc, error))
    log->info("开机启动项已指向现在的程序位置");
  else
    log->warn("更新开机启动项失败:{}", error);
}

void start_updater() {
  // The update framework's objects belong to the main thread.
  if (pthread_main_np() == 0) {
    common::logger_for("zirozuru_platform")->warn("自动更新没有启动:不在主线程上");
    return;
  }
}

std::optional<fs::path> downloads_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

bool updater_running() { return false; }

void check_for_updates() {}

namespace process {

common::Result<std::string> executable_path() {
  std::uint32_t size = 0;
  // With size 0 this call fails on purpose and stores the needed length, terminator included, in
  // `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return common::err("路径太长");
  // Drops the terminating NUL and anything after it, which would otherwise count as part of the
  // string.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  char resolved[PATH_MAX];
  // Resolves symbolic links and ".." parts, so the login item names the real location.
  if (::realpath(buf.c_str(), resolved) == nullptr)
    return common::err(std::error_code(errno, std::system_category()).message());
  return std::string(resolved);
}

}  // namespace process

}  // namespace zirozuru_platform
