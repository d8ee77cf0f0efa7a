#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "qt_test.hpp"
#include "theme/theme.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QBoxLayout>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace zirozuru_ui;
using theme::Role;

std::vector<kit::BarItem> items(std::size_t n, std::uint64_t value = 10) {
  std::vector<kit::BarItem> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"d" + std::to_string(i), value});
  return out;
}

QStringList label_texts(QWidget* chart) {
  QStringList out;
  auto* row = chart->findChild<QWidget*>("bars-labels");
  for (auto* l : row->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    if (l->isVisibleTo(chart)) out << l->text();
  return out;
}

TEST(Bars, LabelsUnderTheChart) {
  const std::pair<std::size_t, QStringList> cases[] = {
      {0, {}}, {1, {"d0"}}, {2, {"d0", "d1"}}, {8, {"d0", "d7"}}, {9, {"d0", "d4", "d8"}}, {10, {"d0", "d4", "d9"}}};
  for (const auto& [n, want] : cases) {
    std::unique_ptr<QWidget> chart(kit::bars(items(n), 96));
    EXPECT_EQ(label_texts(chart.get()), want) << n;
    EXPECT_EQ(chart->findChild<QWidget*>("bars-plot")->height(), 96);
  }
  // A chart brought to new items in place shows the same labels as one built with them.
  std::unique_ptr<QWidget> chart(kit::bars(items(10), 96));
  for (const auto& [n, want] : cases) {
    kit::set_bars(chart.get(), items(n));
    EXPECT_EQ(label_texts(chart.get()), want) << n;
  }
}

TEST(Bars, HeightsAndFills) {
  const auto t = theme::build(false, theme::app_accent());
  const auto zero = kit::bar_shapes({{"a", 0}, {"b", 0}, {"c", 0}}, 96, t);
  for (const auto& b : zero) {
    EXPECT_FLOAT_EQ(b.height, 2.0f);
    EXPECT_EQ(b.fill, t[Role::border]);  // the last one too: nothing to highlight
  }
  const auto mixed = kit::bar_shapes({{"a", 1}, {"b", 0}, {"c", 50000}, {"d", 100000}}, 72, t);
  EXPECT_FLOAT_EQ(mixed[0].height, 4.0f);  // tiny values still show
  EXPECT_FLOAT_EQ(mixed[1].height, 2.0f);
  EXPECT_NEAR(mixed[2].height, 36.0f, 1e-4);
  EXPECT_NEAR(mixed[3].height, 72.0f, 1e-4);
  EXPECT_FLOAT_EQ(mixed[0].fill.a, t[Role::primary].a * 0.55f);
  EXPECT_FLOAT_EQ(mixed[2].fill.a, t[Role::primary].a * 0.55f);
  EXPECT_EQ(mixed[3].fill, t[Role::primary]);
  EXPECT_TRUE(kit::bar_shapes({}, 96, t).empty());
}

TEST(Blocks, KindsTonesAndChildren) {
  std::unique_ptr<QWidget> plain(kit::stat("今日请求", "12"));
  std::unique_ptr<QWidget> noted(kit::stat("今日请求", "12", std::optional<kit::Text>("成功率 99%")));
  EXPECT_EQ(plain->findChildren<QLabel*>().size(), 2);
  EXPECT_EQ(noted->findChildren<QLabel*>().size(), 3);
  EXPECT_GE(plain->minimumWidth(), 132);

  const std::pair<std::uint8_t, const char*> tones[] = {{0, "0"}, {3, "3"}, {4, "n"}, {200, "n"}};
  for (const auto& [tone, key] : tones) {
    std::unique_ptr<QLabel> b(kit::badge("x", tone));
    std::unique_ptr<QLabel> n(kit::notice(tone, "y"));
    EXPECT_EQ(b->property("tone").toString(), key);
    EXPECT_EQ(n->property("tone").toString(), key);
    EXPECT_FALSE(b->wordWrap());
    EXPECT_TRUE(n->wordWrap());
  }

  std::unique_ptr<QWidget> r(kit::row("端口", kit::text("18800")));
  const auto labels = r->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->property("zz").toString(), "row-label");

  std::unique_ptr<kit::Label> cut(kit::ellipsis(kit::text("a-very-long-model-name-that-does-not-fit")));
  EXPECT_TRUE(cut->elided());
  EXPECT_EQ(cut->minimumSizeHint().width(), 0);
}

TEST(Controls, IdsNamesAndHandlersOnUserActionsOnly) {
  std::unique_ptr<QPushButton> chip(kit::button("model-chip", 3, "gpt-4o", kit::Style::ghost, kit::Size::small));
  EXPECT_EQ(chip->objectName(), "model-chip-3");
  EXPECT_EQ(chip->accessibleName(), "gpt-4o");
  EXPECT_EQ(chip->property("zz_button").toString(), "ghost");
  EXPECT_EQ(chip->property("zz_size").toString(), "small");
  EXPECT_FALSE(chip->autoDefault());

  std::vector<bool> flips;
  std::unique_ptr<kit::Switch> sw(kit::toggle("lan", "局域网访问", false, [&](bool on) { flips.push_back(on); }));
  sw->setChecked(true);  // a refresh
  EXPECT_TRUE(flips.empty());
  sw->resize(sw->sizeHint());
  QTest::mouseClick(sw.get(), Qt::LeftButton, {}, QPoint(10, sw->height() / 2));
  EXPECT_EQ(flips, std::vector<bool>{false});
  EXPECT_EQ(sw->accessibleName(), "局域网访问");

  std::vector<int> picks;
  kit::Segmented seg("me-theme", {"跟随系统", "浅色", "深色"}, 0, [&](int i) { picks.push_back(i); });
  seg.set_selected(2);
  EXPECT_EQ(seg.selected(), 2);
  EXPECT_TRUE(picks.empty());
  seg.findChild<QPushButton*>("me-theme-1")->click();
  EXPECT_EQ(picks, std::vector<int>{1});
  EXPECT_EQ(seg.selected(), 1);

  std::unique_ptr<QProgressBar> bar(kit::progress("quota", 1.7));
  EXPECT_EQ(bar->value(), bar->maximum());
  kit::set_progress(bar.get(), std::nan(""));
  EXPECT_EQ(bar->value(), 0);
}

class Feedback : public ::testing::Test {
 protected:
  Feedback() : root_(kit::column(8, {kit::text("内容")})) { qt_test::show(&root_, {600, 400}); }
  kit::Root root_;
};

TEST_F(Feedback, CopyPutsTextOnClipboardAndToasts) {
  kit::copy(&root_, "x", "配置");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "x");
  const auto toasts = root_.toasts();
  ASSERT_EQ(toasts.size(), 1);
  EXPECT_EQ(toasts[0]->objectName(), "toast");
  EXPECT_EQ(toasts[0]->property("kind").toInt(), 2);
  EXPECT_EQ(toasts[0]->property("text").toString(), "已复制配置");
  EXPECT_EQ(toasts[0]->property("duration_ms").toInt(), 2600);
  EXPECT_TRUE(toasts[0]->findChildren<QAbstractButton*>().isEmpty());  // no close button
  EXPECT_TRUE(root_.rect().contains(toasts[0]->geometry()));

  kit::copy(&root_, "", "模型名");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
  EXPECT_EQ(root_.toasts().size(), 2);
  // Found from any widget inside the window as well.
  kit::toast(root_.content(), kit::kFailure, "失败");
  EXPECT_EQ(root_.toasts().back()->property("kind").toInt(), 4);
}

TEST_F(Feedback, ToastsGoAwayAfterTheirTime) {
  kit::toast(&root_, kit::kSuccess, "好了");
  EXPECT_TRUE(qt_test::wait_for([&] { return root_.toasts().isEmpty(); }));
}

TEST(FeedbackWithoutRoot, ToastIsLoggedNotShown) {
  qt_test::LogCapture log("zirozuru_ui::kit");
  QWidget bare;
  kit::copy(&bare, "x", "配置");
  kit::toast(nullptr, kit::kSuccess, "x");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("warning 提示条显示不出来:", 0), 0u) << lines[0];
  EXPECT_EQ(bare.findChildren<QWidget*>("toast").size(), 0);
}

}  // namespace

namespace {

TEST(Tiles, TilesOnOneLineShareItsWidthEquallyWhateverTheirText) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* tiles = kit::tiles(12);
  layout->addWidget(tiles);
  const char* values[] = {"1", "12.3 万", "¥1,234.56 + 未计价", "7"};
  std::vector<QWidget*> stats;
  for (const char* v : values) stats.push_back(kit::add(tiles, kit::stat("标签", v, QString("说明"))));
  qt_test::show(&window, {860, 400});
  const int width = stats[0]->width();
  for (QWidget* s : stats) {
    EXPECT_LE(std::abs(s->width() - width), 1);
    EXPECT_EQ(s->y(), stats[0]->y());  // one line
  }
  // Too narrow for four at their minimum width: they wrap, and each line shares its own width.
  window.resize(400, 600);
  qt_test::settle();
  EXPECT_GT(stats[2]->y(), stats[0]->y());
  EXPECT_LE(std::abs(stats[0]->width() - stats[1]->width()), 1);
}

}  // namespace
