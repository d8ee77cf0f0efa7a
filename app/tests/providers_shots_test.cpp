#include "app_scenes.hpp"
#include "qt_test.hpp"

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

namespace fs = std::filesystem;
using namespace zirozuru_ui;

TEST(ProvidersShots, EveryProvidersSceneInBothThemesAtItsSize) {
  qt_test::TempDir out;
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(QString::fromUtf8(ZZ_SHOTS_TOOL), {u"--out"_s, QString::fromStdString(out.path().string()), u"--scene"_s, u"provider*"_s});
  ASSERT_TRUE(p.waitForFinished(600000));
  ASSERT_EQ(p.exitCode(), 0);
  const std::pair<const char*, QSize> scenes[] = {
      {"providers-list", {1060, 1100}},     {"providers-routes", {1060, 740}},
      {"providers-empty", {400, 740}},      {"provider-form-new", {1060, 1100}},
      {"provider-form-edit", {1060, 2440}}, {"provider-import", {1060, 900}}};
  for (const auto& [name, size] : scenes) {
    for (bool dark : {false, true}) {
      const fs::path file = out.path() / (std::string(name) + (dark ? "-dark.png" : "-light.png"));
      SCOPED_TRACE(file.string());
      QImage image(QString::fromStdString(file.string()));
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), size);
    }
  }
}

}  // namespace
