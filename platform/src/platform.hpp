#pragma once

// The few services that talk to the operating system directly. One declaration for all platforms;
// the build compiles the macOS (src/mac) or the Linux (src/linux) implementation, never both.
// Messages that are only logged go to the target "zirozuru_platform"; returned ones are Chinese
// sentences for the user.
//
// Thread safety: the path functions may run on any thread; the others are meant for the UI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zirozuru_platform {

// The application's identity.
struct AppIdentity {
  std::string_view name;
  std::string_view bundle_id;
};
inline constexpr AppIdentity app_identity{"Zirozuru", "com.zirozuru.app"};

// --- Data directory -----------------------------------------------------------------------------

// The per-user application-data directory: ~/Library/Application Support on macOS; on Linux
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. None without a home.
std::optional<std::filesystem::path> app_data_dir();

// The folder "Zirozuru" in `app_data`, or in the system's temporary directory when there is none.
std::filesystem::path data_dir_under(const std::optional<std::filesystem::path>& app_data);

// data_dir_under(app_data_dir()).
std::filesystem::path data_dir();

// Creates the data directory with mode 0700 (missing parents with the usual mode). An existing
// directory is used as it is, provided that it, and a symbolic link leading to it, belong to the
// current user: a folder someone else made (say under a shared temporary directory) is refused.
common::Status ensure_data_dir(const std::filesystem::path& dir);

// --- Processes ----------------------------------------------------------------------------------

// The command line of the keep-awake child: it keeps the computer from sleeping until it is
// killed or until the process `pid` ends. Standard streams belong on the null device.
std::vector<std::string> keep_awake_command(long pid);

// Opens a web address or a file-system path with the system's default handler, without waiting
// (the child is reaped in the background). Only http(s) addresses and existing absolute paths are
// opened: a synced or pasted text must not make the handler start a program or read an option.
// Refusals and failures are logged ("打不开 …").
void open(std::string_view target);

// The program that `open` starts with the target as its one argument; empty: the system's
// (xdg-open, open). Tests put a recording program here.
void set_opener(std::string program);

// The computer's name as the system reports it, trimmed; empty when there is none.
std::string computer_name();

// The command that prints the computer's name for the engine's device name; empty where the
// system has none (the host name stands in).
std::vector<std::string> computer_name_command();

// --- Launch at login ----------------------------------------------------------------------------

// Where the login item lives: ~/Library/LaunchAgents/<bundle id>.plist on macOS, the XDG autostart
// folder's zirozuru.desktop on Linux. None without a home.
std::optional<std::filesystem::path> login_item_path(const AppIdentity& app);

// Writes (on) or removes (off) the login item that starts the running executable with
// "--background". Removing a missing item succeeds.
common::Status set_launch_at_login(const AppIdentity& app, bool on);

// The login item that starts `executable` with "--background", written at login_item_path(app)
// whole or not at all (a failed write keeps the item that was there). A path that is not UTF-8 is
// refused: the item is UTF-8 text on both systems and could not name it.
common::Status write_login_item(const AppIdentity& app, std::string_view executable);

// This system's login item for `executable`: login_item_plist on macOS, autostart_entry on Linux.
std::string login_item_document(const AppIdentity& app, std::string_view executable);

// Points an existing login item at the running executable when it was moved (macOS bundles only).
void refresh_login_item(const AppIdentity& app);

// The macOS login item document (property list) for a bundle identifier and an executable path.
std::string login_item_plist(std::string_view bundle_id, std::string_view executable);

// "&", "<" and ">" as entities, in that order; quotes stay.
std::string xml_escape(std::string_view text);

// The Linux autostart entry (desktop entry) that runs `executable` with "--background".
std::string autostart_entry(std::string_view name, std::string_view executable);

// --- Downloads and updates ----------------------------------------------------------------------

// The user's Downloads folder: on Linux the XDG user download folder (user-dirs.dirs, as
// xdg-user-dir reports it), else home/Downloads; none without a home.
std::optional<std::filesystem::path> downloads_dir();

// Saves `content` into the Downloads folder under `name`, or under the first free "stem-n.ext"
// (n = 2 … 999) when it is taken; an existing file is never opened. Returns the full path written,
// or the user's sentence. A name that is not a plain file name ("/", NUL, "." or "..") is refused;
// a file that cannot be written whole is removed again.
common::Result<std::string> save_download(std::string_view name, std::string_view content);

// save_download into `folder` (created when missing) instead of the Downloads folder.
common::Result<std::string> save_into(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view content);

// Starts the in-app updater where the build carries one; only on the main thread (elsewhere it
// logs "自动更新没有启动:不在主线程上"). No build does yet, so updater_running() stays false
// and update checks go through the engine's feed.
void start_updater();
bool updater_running();
// Asks the running updater to look for a release now ("checkForUpdates:"); it shows its own
// dialogs. Nothing while no updater runs.
void check_for_updates();

}  // namespace zirozuru_platform
