// The main of every Qt test executable: one offscreen QApplication for the whole run (Qt allows
// only one), a fixed light system appearance, the light theme installed.

#include "link/pulse.hpp"
#include "theme/theme.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler previous_handler = nullptr;

// The offscreen platform says this for every dialog; it tells nothing about the test.
void quiet_offscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("does not support propagateSizeHints"))) return;
  if (previous_handler != nullptr)
    previous_handler(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv) {
  previous_handler = qInstallMessageHandler(quiet_offscreen);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // The application's own event loop.
  zirozuru_ui::link::choose_event_loop();
  QApplication app(argc, argv);
  zirozuru_ui::theme::set_appearance(std::make_unique<zirozuru_ui::theme::FixedAppearance>(false));
  zirozuru_ui::theme::sync(nullptr, model::Theme::light, zirozuru_ui::theme::app_accent());
  return RUN_ALL_TESTS();
}
