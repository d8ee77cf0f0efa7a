#include "shots.hpp"
#include "qt_test.hpp"
#include "theme/theme.hpp"

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;
namespace fs = std::filesystem;

int run_tool(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(QString::fromUtf8(ZZ_SHOTS_TOOL), args);
  if (!p.waitForFinished(600000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2;
}

TEST(Shots, EveryKitSceneInBothThemes) {
  qt_test::TempDir out;
  ASSERT_EQ(run_tool({u"--out"_s, QString::fromStdString(out.path().string())}), 0);
  shots::Registry registry;
  shots::register_kit_scenes(registry);
  const auto accent = theme::app_accent();
  for (const auto& scene : registry.scenes()) {
    for (bool dark : {false, true}) {
      const fs::path file = out.path() / (scene.name + (dark ? "-dark.png" : "-light.png"));
      SCOPED_TRACE(file.string());
      QImage image(QString::fromStdString(file.string()));
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), scene.size);
      QColor background = theme::to_qcolor(theme::build(dark, accent)[theme::Role::background]);
      EXPECT_TRUE(near(image.pixelColor(2, 2), background))
          << image.pixelColor(2, 2).name().toStdString();
    }
  }
}

TEST(Shots, BadRequestsFail) {
  qt_test::TempDir out;
  EXPECT_NE(run_tool({u"--out"_s, QString::fromStdString(out.path().string()), u"--scene"_s,
                      u"no-such-*"_s}),
            0);
  EXPECT_NE(run_tool({u"--out"_s, u"/proc/zz-no-such-dir"_s, u"--scene"_s, u"kit-bars"_s}), 0);
  EXPECT_NE(run_tool({u"--scene"_s, u"kit-bars"_s}), 0);  // no --out
  EXPECT_NE(
      run_tool({u"--out"_s, QString::fromStdString(out.path().string()), u"--theme"_s, u"sepia"_s}),
      0);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

}  // namespace
