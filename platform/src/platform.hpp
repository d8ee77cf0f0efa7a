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

// Opens a web address or a file-system path with the system's default handler, without waiting.
// A text that starts with "-" is refused (it would read as an option). Failures are logged.
void open(std::string_view target);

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

// Points an existing login item at the running executable when it was moved (macOS bundles only).
void refresh_login_item(const AppIdentity& app);

// The macOS login item document (property list) for a bundle identifier and an executable path.
std::string login_item_plist(std::string_view bundle_id, std::string_view executable);

// "&", "<" and ">" as entities, in that order; quotes stay.
std::string xml_escape(std::string_view text);

// The Linux autostart entry (desktop entry) that runs `executable` with "--background".
std::string autostart_entry(std::string_view name, std::string_view executable);

// --- Downloads and updates ----------------------------------------------------------------------

// The user's Downloads folder (home/Downloads); none without a home.
std::optional<std::filesystem::path> downloads_dir();

// Starts the in-app updater where the build carries one. No build does yet: a no-op, and
// updater_running() stays false, so update checks go through the engine's feed.
void start_updater();
bool updater_running();

}  // namespace zirozuru_platform
