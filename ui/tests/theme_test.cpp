/*
 * Follows an accent colour to the look of a window: hex values become a light and a dark HSLA
 * colour, build() spreads them over the roles of one mode, tone_colours() derives background and
 * text pairs from a built theme, and sync() picks the mode and installs it. The tests of the first
 * three steps work on local values. Those of sync() change state shared by the whole process, so
 * their fixture puts back a light system and theme around each test.
 */
#include "theme/theme.hpp"
#include "kit/tone.hpp"
#include "qt_test.hpp"
#include "theme/style.hpp"

#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

using namespace zirozuru_ui;
using theme::Role;

// The tolerance of 5e-4 fits expected values rounded to three or four decimals. Alpha defaults to
// 1, so a call without it still checks that the colour is opaque.
void expect_hsla(const theme::Hsla& c, float h, float s, float l, float a = 1.0f) {
  EXPECT_NEAR(c.h, h, 5e-4);
  EXPECT_NEAR(c.s, s, 5e-4);
  EXPECT_NEAR(c.l, l, 5e-4);
  EXPECT_NEAR(c.a, a, 5e-4);
}

TEST(Accent, RgbToHsla) {
  // 0x5B5BD6 has red and green 91 and blue 214: lightness is (91 + 214) / 510 = 0.598, saturation
  // 123 / (510 - 305) = 0.6, hue 240 / 360 = 0.6667.
  const auto app = theme::Accent::rgb(0x5B5BD6, 0x9494F2);
  expect_hsla(app.light, 0.6667f, 0.6f, 0.598f);
  expect_hsla(app.dark, 0.6667f, 0.7833f, 0.7647f);
  struct Case {
    std::uint32_t rgb;
    float h, s, l;
  };
  // Grey, black and white have no spread between channels, so hue and saturation must come out 0
  // with no division by zero. 0xAB000000 equals black: the top byte is ignored.
  const Case cases[] = {{0x808080, 0, 0, 0.502f},      {0xFF0000, 0, 1, 0.5f},
                        {0x00FF00, 1.0f / 3, 1, 0.5f}, {0xFF00FF, 5.0f / 6, 1, 0.5f},
                        {0xAB000000, 0, 0, 0},         {0xFFFFFF, 0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rgb);
    expect_hsla(theme::Accent::rgb(c.rgb, 0).light, c.h, c.s, c.l);
  }
}

TEST(Build, AccentFamilyAndFixedRoles) {
  const auto accent = theme::app_accent();
  const auto light = theme::build(false, accent);
  const auto dark = theme::build(true, accent);
  EXPECT_FALSE(light.dark);
  EXPECT_TRUE(dark.dark);
  // Hover and active step away from the primary, 0.05 darker each time in light and 0.06 lighter
  // in dark: 0.598, 0.548, 0.498.
  EXPECT_NEAR(light[Role::primary].l, 0.598, 5e-4);
  EXPECT_NEAR(light[Role::primary_hover].l, 0.548, 5e-4);
  EXPECT_NEAR(light[Role::primary_active].l, 0.498, 5e-4);
  EXPECT_NEAR(dark[Role::primary].l, 0.7647, 5e-4);
  EXPECT_NEAR(dark[Role::primary_hover].l, 0.8247, 5e-4);
  EXPECT_NEAR(dark[Role::primary_active].l, 0.8847, 5e-4);
  for (const auto* t : {&light, &dark}) {
    EXPECT_FLOAT_EQ((*t)[Role::ring].a, 0.55f);
    EXPECT_FLOAT_EQ((*t)[Role::selection].a, 0.3f);
    EXPECT_FLOAT_EQ((*t)[Role::primary_hover].a, 1.0f);
  }
  expect_hsla(light[Role::background], 0.61f, 0.2f, 0.962f);
  expect_hsla(dark[Role::card], 0.64f, 0.1f, 0.115f);
  expect_hsla(light[Role::muted_foreground], 0, 0, 0.451f);
  expect_hsla(dark[Role::destructive], 0, 0.906f, 0.708f);
  expect_hsla(dark[Role::overlay], 0, 0, 0, 0.6f);
  expect_hsla(light[Role::shadow], 0, 0, 0, 0.1f);

  // A very light accent in the dark theme: hover and active clamp at 1, the primary keeps 0.95.
  theme::Accent pale = accent;
  pale.dark.l = 0.95f;
  // Unclamped, hover would be 0.95 + 0.06 = 1.01 and active 1.07.
  const auto clamped = theme::build(true, pale);
  EXPECT_FLOAT_EQ(clamped[Role::primary].l, 0.95f);
  EXPECT_FLOAT_EQ(clamped[Role::primary_hover].l, 1.0f);
  EXPECT_FLOAT_EQ(clamped[Role::primary_active].l, 1.0f);
}

TEST(Tones, SaturationCapsAndNeutral) {
  const auto accent = theme::app_accent();
  const auto light = theme::build(false, accent);
  const auto dark = theme::build(true, accent);
  EXPECT_FLOAT_EQ(kit::tone_colours(light, kit::Tone::warning).background.s, 0.85f);
  EXPECT_FLOAT_EQ(kit::tone_colours(dark, kit::Tone::warning).background.s, 0.8f);
  EXPECT_FLOAT_EQ(kit::tone_colours(light, kit::Tone::success).text.h, 0.38f);
  EXPECT_FLOAT_EQ(kit::tone_colours(light, kit::Tone::success).background.a, 0.12f);
  EXPECT_FLOAT_EQ(kit::tone_colours(dark, kit::Tone::danger).background.a, 0.18f);
  EXPECT_FLOAT_EQ(kit::tone_colours(light, kit::Tone::danger).text.l, 0.3f);
  EXPECT_FLOAT_EQ(kit::tone_colours(dark, kit::Tone::danger).text.l, 0.74f);

  theme::Accent vivid = accent;
  // The app accent's saturation, 0.6 light and 0.7833 dark, stays below both caps, so it takes a
  // more saturated accent to reach them.
  vivid.light.s = vivid.dark.s = 1.0f;
  EXPECT_FLOAT_EQ(kit::tone_colours(theme::build(false, vivid), kit::Tone::accent).background.s,
                  0.9f);
  EXPECT_FLOAT_EQ(kit::tone_colours(theme::build(true, vivid), kit::Tone::accent).text.s, 0.8f);
  EXPECT_FLOAT_EQ(kit::tone_colours(light, kit::Tone::accent).text.h, light[Role::primary].h);

  // 200 stands for a value outside the named tones, which must fall back to the muted pair.
  for (kit::Tone tone : {kit::Tone::muted, static_cast<kit::Tone>(200)}) {
    const auto c = kit::tone_colours(dark, tone);
    EXPECT_EQ(c.background, dark[Role::muted]);
    EXPECT_EQ(c.text, dark[Role::muted_foreground]);
  }
}

// Each test starts from the light theme the test main installs and a light system.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto source = std::make_unique<theme::FixedAppearance>(false);
    // Taken before the move, which leaves source null. Ownership goes with the move, so system_
    // must not be deleted here.
    system_ = source.get();
    theme::set_appearance(std::move(source));
    theme::sync(nullptr, model::Theme::light, theme::app_accent());
    window_.resize(200, 100);
    window_.show();
  }
  void TearDown() override {
    // A dark theme left installed would carry over into later tests in this process.
    system_->set_dark(false);
    theme::sync(nullptr, model::Theme::light, theme::app_accent());
  }
  bool window_dark() const {
    // Reads the window's own palette, so it shows that sync() reached the window and not just that
    // a theme was installed.
    return window_.palette().color(QPalette::Window) ==
           theme::to_qcolor(theme::build(true, theme::app_accent())[Role::background]);
  }
  theme::FixedAppearance* system_ = nullptr;
  QWidget window_;
};

TEST_F(Sync, ChoiceAndSystemDecideTheMode) {
  const auto accent = theme::app_accent();
  // Follow the system (its own value, or any value but light and dark).
  for (model::Theme follow : {model::Theme::system, static_cast<model::Theme>(3)}) {
    SCOPED_TRACE(static_cast<int>(follow));
    system_->set_dark(true);
    theme::sync(&window_, follow, accent);
    ASSERT_NE(theme::installed(), nullptr);
    EXPECT_TRUE(theme::installed()->dark);
    EXPECT_TRUE(window_dark());
    system_->set_dark(false);
    theme::sync(&window_, follow, accent);
    EXPECT_FALSE(theme::installed()->dark);
    EXPECT_FALSE(window_dark());
  }
  // Light whatever the system says; a flip of the system builds nothing.
  system_->set_dark(true);
  theme::sync(&window_, model::Theme::light, accent);
  // Read after the sync above, so that a build made there does not count against the flips that
  // follow.
  const auto before = theme::generation();
  system_->set_dark(false);
  theme::sync(&window_, model::Theme::light, accent);
  system_->set_dark(true);
  theme::sync(&window_, model::Theme::light, accent);
  EXPECT_EQ(theme::generation(), before);
  EXPECT_FALSE(theme::installed()->dark);
  // Dark on a light system.
  system_->set_dark(false);
  theme::sync(&window_, model::Theme::dark, accent);
  EXPECT_TRUE(theme::installed()->dark);
  // A second sync in the same mode, even with another accent, builds nothing.
  const auto once = theme::generation();
  theme::sync(&window_, model::Theme::dark, theme::Accent::rgb(0xFF0000, 0x00FF00));
  EXPECT_EQ(theme::generation(), once);
}

TEST_F(Sync, InstallNotifiesAndRestylesOpenWindows) {
  int installs = 0;
  // The counter lives on this stack frame, so the connection must end with it, not with the window.
  QObject scope;
  QObject::connect(&theme::notifier(), &theme::Notifier::installed, &scope, [&] { ++installs; });
  // SetUp left the light theme installed, so the switch to dark is one install. The receiver lives
  // in this thread, so the count can be read as soon as sync() returns, with no event loop.
  theme::sync(&window_, model::Theme::dark, theme::app_accent());
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(window_dark());
  EXPECT_TRUE(qApp->styleSheet().contains(theme::css(theme::installed()->roles[0])));
}

}  // namespace
