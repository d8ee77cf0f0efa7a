// The parts of the platform services that are the same on every system.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/utf8.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace zirozuru_platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

}  // namespace

fs::path data_dir_under(const std::optional<fs::path>& app_data) {
  if (app_data) return *app_data / std::string(app_identity.name);
  std::error_code ec;
  // The error_code overload keeps a missing or unusable temporary directory from throwing; "/tmp"
  // then stands in.
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / std::string(app_identity.name);
}

fs::path data_dir() { return data_dir_under(app_data_dir()); }

// Creates first and inspects afterwards, so a new folder and one that was already there pass
// through the same type and owner checks.
common::Status ensure_data_dir(const fs::path& dir) {
  const auto fail = [&](const std::string& why) {
    return common::err(fmt::format("建不了数据目录 {}:{}", dir.string(), why));
  };
  std::error_code ec;
  // Only the parents are made here; the last component is left to mkdir, which sets its mode and
  // tells whether it was new. A path without a parent skips this and leaves `ec` clear.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ec.message());
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0)
    created = true;
  else if (errno != EEXIST)
    return fail(errno_text(errno));
  // lstat describes the entry itself and stat what it leads to. They differ only for a symbolic
  // link, and both owners are checked; a dangling link already fails at stat.
  struct stat link {};
  struct stat target {};
  if (::lstat(dir.c_str(), &link) != 0 || ::stat(dir.c_str(), &target) != 0)
    return fail(errno_text(errno));
  if (!S_ISDIR(target.st_mode)) return fail("这个位置已经有一个文件");
  // The folder holds keys and the configuration; one that another user made (or links to) could
  // be read or swapped by them.
  if (link.st_uid != ::geteuid() || target.st_uid != ::geteuid())
    return fail("这个文件夹不属于当前用户");
  // mkdir's mode passes through the file-creation mask; set it exactly.
  if (created && ::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

// Switching off needs only the item's path, so it works even when the executable can't be located.
common::Status set_launch_at_login(const AppIdentity& app, bool on) {
  const auto path = login_item_path(app);
  if (!path) return common::err("找不到用户目录");
  if (!on) {
    std::error_code ec;
    // remove returns false both for a missing file and for a failure; only `ec` tells them apart,
    // and a missing item is success.
    if (!fs::remove(*path, ec) && ec) return common::err("删不掉开机启动项:" + ec.message());
    return {};
  }
  auto exe = process::executable_path();
  if (!exe) return common::err("找不到程序自己的位置:" + exe.message());
  return write_login_item(app, *exe);
}

common::Status write_login_item(const AppIdentity& app, std::string_view executable) {
  const auto path = login_item_path(app);
  if (!path) return common::err("找不到用户目录");
  // Checked before anything is created, so a refused path leaves no new folder behind.
  if (!common::utf8::is_valid(executable)) return common::err("程序的路径不是合法的文字");
  std::error_code ec;
  // The folder for login items may not exist yet in a fresh home directory.
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return common::err(
        fmt::format("建不了 {} 目录:{}", path->parent_path().filename().string(), ec.message()));
  }
  // login_item_document picks the format for the system; the atomic write keeps a half-written
  // item from being read at login.
  if (auto st = files::write_atomically(*path, login_item_document(app, executable)); !st)
    return common::err("写不了开机启动项:" + st.message());
  return {};
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each argument has its own string element, so spaces in the path need no quoting; only XML
// escaping applies. refresh_login_item compares this text byte for byte with the file on disk, so
// any change to the template makes it rewrite existing items.
std::string login_item_plist(std::string_view bundle_id, std::string_view executable) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>{}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{}</string>\n"
      "        <string>--background</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>ProcessType</key>\n"
      "    <string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(bundle_id), xml_escape(executable));
}

std::string autostart_entry(std::string_view name, std::string_view executable) {
  // The program is one quoted argument of the Exec key: inside the quotes '"', '`', '$' and '\'
  // take a backslash; the value as a whole then escapes '\' once more (and line breaks), and '%'
  // is doubled so that no field code is read into the path.
  std::string quoted = "\"";
  // First layer, the quoting of the argument: /opt/a$b% becomes "/opt/a\$b%" with its quotes.
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  // Second layer, run over the finished first one, so the backslashes added there are doubled too:
  // "/opt/a\$b%" becomes "/opt/a\\$b%%". A single backslash in the path ends up as four. Swapping
  // or merging the passes would break this.
  for (char c : quoted) {
    if (c == '\\')
      exec += "\\\\";
    else if (c == '\n')
      exec += "\\n";
    else if (c == '\r')
      exec += "\\r";
    else if (c == '%')
      exec += "%%";
    else
      exec += c;
  }
  // `exec` already carries its quotes, so --background follows as a separate argument.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} --background\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, exec);
}

}  // namespace zirozuru_platform
