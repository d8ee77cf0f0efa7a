/*
 * Runs the shots tool once into a temporary directory, limited to scenes matching provider*, then
 * loads each listed scene's image in light and dark and compares its pixel size with the table.
 */
#include "app_scenes.hpp"
#include "qt_test.hpp"
#include "shots_support.hpp"

#include <QImage>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;

TEST(ProvidersShots, EveryProvidersSceneInBothThemesAtItsSize) {
  qt_test::TempDir out;
  ASSERT_NO_FATAL_FAILURE(
      zirozuru::testing::run_shots_tool(out.path(), {u"--scene"_s, u"provider*"_s}));
  const std::pair<const char*, QSize> scenes[] = {
      {"providers-list", {1060, 1100}},     {"providers-routes", {1060, 740}},
      {"providers-empty", {400, 740}},      {"provider-form-new", {1060, 1100}},
      {"provider-form-edit", {1060, 2440}}, {"provider-import", {1060, 900}}};
  for (const auto& [name, size] : scenes) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
      const QImage image = zirozuru::testing::shot(out.path(), name, dark);
      // Without an image the size check would mean nothing, so the test ends at this scene.
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), size);
    }
  }
}

}  // namespace
