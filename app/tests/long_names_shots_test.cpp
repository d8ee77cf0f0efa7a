#include "app_scenes.hpp"
#include "qt_test.hpp"
#include "shots_support.hpp"
#include "window/window.hpp"

#include <QImage>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// The tool fails a scene in which anything sticks out, is laid out where it is not drawn, or is
// cut without "…": each long-name scene draws in both themes, in the narrowest window.
TEST(LongNameShots, EveryPageFitsTheNarrowestWindowWithLongNames) {
  zirozuru_ui::qt_test::TempDir out;
  ASSERT_NO_FATAL_FAILURE(
      zirozuru::testing::run_shots_tool(out.path(), {u"--scene"_s, u"*-long-names"_s}));
  // The share scenes are built with the tests, which bring the fake cloud service.
  const QStringList scenes{u"providers-long-names"_s,  u"routes-long-names"_s,
                           u"route-form-long-names"_s, u"prices-long-names"_s,
                           u"overview-long-names"_s,   u"shares-long-names"_s,
                           u"share-form-long-names"_s, u"share-detail-long-names"_s};
  for (const QString& name : scenes) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(name.toStdString() + (dark ? " dark" : " light"));
      const QImage image = zirozuru::testing::shot(out.path(), name.toStdString(), dark);
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.width(), zirozuru_ui::window::kMinimumWidth);
    }
  }
}

}  // namespace
