#pragma once

// The application's menus, its four global shortcuts and the five commands behind them (quit,
// hide, close window, minimise, check for updates), and the opening of a main window. The
// commands are application-wide QActions named "zirozuru_ui::Quit", "zirozuru_ui::Hide",
// "zirozuru_ui::CloseWindow", "zirozuru_ui::Minimize" and "zirozuru_ui::CheckForUpdates"; there
// is no global menu bar here, so every window opened with `open` carries the two menus in its own
// bar, and the shortcuts work while any of the application's windows is active.
//
// Thread safety: UI thread only.

#include "theme/theme.hpp"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QAction;
class QMenuBar;
class QWidget;

namespace zirozuru_ui::window {

// Creates the actions, their shortcuts (Ctrl+Q, Ctrl+H, Ctrl+W, Ctrl+M) and handlers once; the
// menu texts carry `app_name`, "检查更新…" opens `download_page` when no updater runs, and quitting
// runs `quit` (none: the application quits at once). Later calls do nothing.
void install_menus(const QString& app_name, std::string download_page,
                   std::function<void()> quit = {});

// The installed action of that name; null before install_menus or for an unknown name.
QAction* action(std::string_view name);

// A menu bar with the application menu (检查更新…, 隐藏 <name>, 退出 <name>) and "窗口"
// (关闭窗口, 最小化) over the installed actions.
QMenuBar* menu_bar();

// The smallest the main window gets: every page fits in its width.
inline constexpr int kMinimumWidth = 340;
inline constexpr int kMinimumHeight = 480;

// Opens a main window ("main-window"): `title`, width × height centred on the primary screen, at
// least kMinimumWidth × kMinimumHeight, the menus, the theme for `choice` installed before `make_content` runs, the
// content inside a kit root. Deleted when closed. When there is no screen to open it on, logs
// "窗口开不出来:" and the reason under "zirozuru_ui::window" and returns null.
QWidget* open(const QString& title, model::Theme choice, const theme::Accent& accent, int width,
              int height, const std::function<QWidget*(QWidget* window)>& make_content);

}  // namespace zirozuru_ui::window
