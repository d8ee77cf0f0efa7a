#include "kit/kit.hpp"
#include "form/form.hpp"
#include "kit/update.hpp"
#include "nav/nav.hpp"
#include "qt_test.hpp"
#include "theme/theme.hpp"

#include <QtTest/qtestspontaneevent.h>
#include <QAbstractItemView>
#include <QAccessible>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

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
  auto* row = chart->findChild<QWidget*>(u"bars-labels"_s);
  for (auto* l : row->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    if (l->isVisibleTo(chart)) out << l->text();
  return out;
}

TEST(Bars, LabelsUnderTheChart) {
  const std::pair<std::size_t, QStringList> cases[] = {{0, {}},
                                                       {1, {u"d0"_s}},
                                                       {2, {u"d0"_s, u"d1"_s}},
                                                       {8, {u"d0"_s, u"d7"_s}},
                                                       {9, {u"d0"_s, u"d4"_s, u"d8"_s}},
                                                       {10, {u"d0"_s, u"d4"_s, u"d9"_s}}};
  for (const auto& [n, want] : cases) {
    std::unique_ptr<QWidget> chart(kit::bars(items(n), 96));
    EXPECT_EQ(label_texts(chart.get()), want) << n;
    EXPECT_EQ(chart->findChild<QWidget*>(u"bars-plot"_s)->height(), 96);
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

// Collects the regions a widget is asked to paint.
struct PaintSpy : QObject {
  QRegion painted;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

TEST(Bars, AChangedBarIsPaintedAgainAndOnlyItUnlessThePeakMoves) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  QWidget* chart = kit::bars({{"a", 50}, {"b", 100}, {"c", 20}}, 96);
  layout->addWidget(chart);
  window.resize(330, 200);
  qt_test::show(&window);
  qt_test::settle();
  auto* plot = chart->findChild<QWidget*>(u"bars-plot"_s);
  PaintSpy spy;
  plot->installEventFilter(&spy);
  const int column = plot->width() / 3;
  const auto painted_in = [&](int bar) {
    return spy.painted.intersects(QRect(bar * column + 2, 0, column - 4, plot->height()));
  };

  // The last bar grows below the peak: only its column is painted.
  kit::set_bars(chart, {{"a", 50}, {"b", 100}, {"c", 60}});
  qt_test::settle();
  EXPECT_FALSE(painted_in(0));
  EXPECT_FALSE(painted_in(1));
  EXPECT_TRUE(painted_in(2));

  // A new peak rescales every bar.
  spy.painted = QRegion();
  kit::set_bars(chart, {{"a", 50}, {"b", 100}, {"c", 400}});
  qt_test::settle();
  for (int bar = 0; bar < 3; ++bar) EXPECT_TRUE(painted_in(bar)) << bar;
  plot->removeEventFilter(&spy);
}

TEST(Blocks, KindsTonesAndChildren) {
  std::unique_ptr<QWidget> plain(kit::stat("今日请求", "12"));
  std::unique_ptr<QWidget> noted(
      kit::stat("今日请求", "12", std::optional<kit::Text>("成功率 99%")));
  EXPECT_EQ(plain->findChildren<QLabel*>().size(), 2);
  EXPECT_EQ(noted->findChildren<QLabel*>().size(), 3);
  EXPECT_GE(plain->minimumWidth(), 132);

  const std::pair<kit::Tone, const char*> tones[] = {{kit::Tone::success, "0"},
                                                     {kit::Tone::accent, "3"},
                                                     {kit::Tone::muted, "n"},
                                                     {static_cast<kit::Tone>(200), "n"}};
  for (const auto& [tone, key] : tones) {
    std::unique_ptr<QLabel> b(kit::badge("x", tone));
    std::unique_ptr<QLabel> n(kit::notice(tone, "y"));
    EXPECT_EQ(b->property("tone").toString(), QString::fromUtf8(key));
    EXPECT_EQ(n->property("tone").toString(), QString::fromUtf8(key));
    EXPECT_FALSE(b->wordWrap());
    EXPECT_TRUE(n->wordWrap());
  }

  std::unique_ptr<QWidget> r(kit::row("端口", kit::text("18800")));
  const auto labels = r->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->property("zz").toString(), u"row-label"_s);

  std::unique_ptr<kit::Label> cut(
      kit::ellipsis(kit::text("a-very-long-model-name-that-does-not-fit")));
  EXPECT_TRUE(cut->elided());
  EXPECT_EQ(cut->minimumSizeHint().width(), 0);
}

TEST(Controls, IdsNamesAndHandlersOnUserActionsOnly) {
  std::unique_ptr<QPushButton> chip(
      kit::button("model-chip", 3, "gpt-4o", kit::Style::ghost, kit::Size::small));
  EXPECT_EQ(chip->objectName(), u"model-chip-3"_s);
  EXPECT_EQ(chip->accessibleName(), u"gpt-4o"_s);
  EXPECT_EQ(chip->property("zz_button").toString(), u"ghost"_s);
  EXPECT_EQ(chip->property("zz_size").toString(), u"small"_s);
  EXPECT_FALSE(chip->autoDefault());

  std::vector<bool> flips;
  std::unique_ptr<kit::Switch> sw(
      kit::toggle("lan", "局域网访问", false, [&](bool on) { flips.push_back(on); }));
  sw->setChecked(true);  // a refresh
  EXPECT_TRUE(flips.empty());
  sw->resize(sw->sizeHint());
  QTest::mouseClick(sw.get(), Qt::LeftButton, {}, QPoint(10, sw->height() / 2));
  EXPECT_EQ(flips, std::vector<bool>{false});
  EXPECT_EQ(sw->accessibleName(), u"局域网访问"_s);

  std::vector<int> picks;
  kit::Segmented seg("me-theme", {"跟随系统", "浅色", "深色"}, 0,
                     [&](int i) { picks.push_back(i); });
  seg.set_selected(2);
  EXPECT_EQ(seg.selected(), 2);
  EXPECT_TRUE(picks.empty());
  seg.findChild<QPushButton*>(u"me-theme-1"_s)->click();
  EXPECT_EQ(picks, std::vector<int>{1});
  EXPECT_EQ(seg.selected(), 1);

  std::unique_ptr<QProgressBar> bar(kit::progress("quota", "已用 1.7M / 1M token", 1.7));
  EXPECT_EQ(bar->value(), bar->maximum());
  // Named by what it measures, not by its element id.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(bar.get())->text(QAccessible::Name),
            u"已用 1.7M / 1M token"_s);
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
  EXPECT_EQ(QGuiApplication::clipboard()->text(), u"x"_s);
  const auto toasts = root_.toasts();
  ASSERT_EQ(toasts.size(), 1);
  EXPECT_EQ(toasts[0]->objectName(), u"toast"_s);
  EXPECT_EQ(toasts[0]->property("kind").toInt(), 2);
  EXPECT_EQ(toasts[0]->property("text").toString(), u"已复制配置"_s);
  EXPECT_EQ(toasts[0]->property("duration_ms").toInt(), 2600);
  EXPECT_TRUE(toasts[0]->findChildren<QAbstractButton*>().isEmpty());  // no close button
  EXPECT_TRUE(root_.rect().contains(toasts[0]->geometry()));
  EXPECT_TRUE(toasts[0]->isVisible());

  kit::copy(&root_, "", "模型名");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), u""_s);
  EXPECT_EQ(root_.toasts().size(), 2);
  // Found from any widget inside the window as well.
  kit::toast(root_.content(), kit::kFailure, "失败");
  EXPECT_EQ(root_.toasts().back()->property("kind").toInt(), 4);
}

TEST_F(Feedback, ToastsGoAwayAfterTheirTime) {
  // The layer the toasts stand in is drawn over the whole window only while it holds one.
  auto* layer = root_.findChild<QWidget*>(u"toast-layer"_s);
  ASSERT_NE(layer, nullptr);
  EXPECT_FALSE(layer->isVisible());
  kit::toast(&root_, kit::kSuccess, "好了");
  EXPECT_TRUE(layer->isVisible());
  EXPECT_TRUE(root_.toasts().front()->isVisible());
  EXPECT_TRUE(qt_test::wait_for([&] { return root_.toasts().isEmpty(); }));
  EXPECT_FALSE(layer->isVisible());
}

TEST(FeedbackWithoutRoot, ToastIsLoggedNotShown) {
  qt_test::LogCapture log("zirozuru_ui::kit");
  QWidget bare;
  kit::copy(&bare, "x", "配置");
  kit::toast(nullptr, kit::kSuccess, "x");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("warning 提示条显示不出来:", 0), 0u) << lines[0];
  EXPECT_EQ(bare.findChildren<QWidget*>(u"toast"_s).size(), 0);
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
  for (const char* v : values)
    stats.push_back(kit::add(tiles, kit::stat(u"标签"_s, v, QString(u"说明"_s))));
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

// Containers keep the heights they measured; a text that changes inside them must still be
// measured again, or the page lays its blocks over each other.
TEST(Containers, AHeightKeptForAWidthFollowsATextThatChangesInside) {
  const QString short_text = u"短"_s;
  const QString long_text = QString(40, QChar(0x957F)) + u" "_s + QString(40, QChar(0x957F));
  struct Kind {
    const char* name;
    std::function<QWidget*(kit::Label*)> make;
  };
  const Kind kinds[] = {
      {"column",
       [](kit::Label* l) {
         return kit::column(8, {kit::hint("上"), l});
       }},
      {"card",
       [](kit::Label* l) {
         return kit::card({kit::heading("标题"), l});
       }},
      {"notice box",
       [](kit::Label* l) { return kit::notice(kit::Tone::warning, kit::column(0, {l})); }},
      {"well", [](kit::Label* l) { return kit::well(l); }},
      {"tiles",
       [](kit::Label* l) {
         return kit::tiles(12, {kit::stat("标签", "1"), kit::column(4, {l})});
       }},
      {"card in a column",
       [](kit::Label* l) { return kit::column(16, {kit::card({kit::column(12, {l})})}); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto shown = [&](const QString& text, kit::Label** label) {
      auto window = std::make_unique<QWidget>();
      auto* layout = new QVBoxLayout(window.get());
      layout->setContentsMargins(0, 0, 0, 0);
      *label = kit::text(text);
      QWidget* container = kind.make(*label);
      layout->addWidget(container);
      layout->addStretch(1);
      qt_test::show(window.get(), {300, 600});
      return std::pair{std::move(window), container};
    };
    kit::Label* label = nullptr;
    auto [window, container] = shown(short_text, &label);
    const int widths[] = {container->width(), 240, 180};
    std::vector<int> before;
    for (const int w : widths) before.push_back(container->heightForWidth(w));

    kit::set_text(label, long_text);
    qt_test::settle();
    kit::Label* fresh_label = nullptr;
    auto [fresh_window, fresh] = shown(long_text, &fresh_label);
    for (std::size_t i = 0; i < std::size(widths); ++i) {
      EXPECT_GT(container->heightForWidth(widths[i]), before[i]) << widths[i];
      EXPECT_EQ(container->heightForWidth(widths[i]), fresh->heightForWidth(widths[i]))
          << widths[i];
    }
    EXPECT_EQ(container->height(), fresh->height());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));

    // And back: the short text gives the first heights again.
    kit::set_text(label, short_text);
    qt_test::settle();
    for (std::size_t i = 0; i < std::size(widths); ++i)
      EXPECT_EQ(container->heightForWidth(widths[i]), before[i]);
  }
}

}  // namespace

namespace {

// One notch of the wheel turned down over `target`, delivered as the window system would: what
// the widget leaves goes on to its parents.
bool wheel_down(QWidget* target) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // Qt passes only the window system's own wheel events on to the parents.
  QSpontaneKeyEvent::setSpontaneous(&event);
  QApplication::sendEvent(target, &event);
  return event.isAccepted();
}

// A label keeps the heights it measured, and once a width fits its text on the fewest lines it
// answers every wider one without measuring: a narrower width asked later, in any order and
// beyond the few heights kept, still wraps as a label that never measured anything.
TEST(Labels, KeptHeightsAreTheHeightsAtEveryWidthInAnyOrder) {
  const QString texts[] = {
      u"bench-chat · 输入 120 输出 8 · 2 ms · 试了 2 次 · 估算"_s,
      QString(QString(30, QChar(0x957F)) + u' ' + QString(30, QChar(0x957F))),
      u"第一行\n第二行比第一行长一些,在窄的时候会折成好几行"_s,
  };
  const int widths[] = {900, 640, 207, 818, 234, 477, 60, 808, 1200, 202, 120, 640, 243, 900, 30};
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    kit::Label* asked = kit::text(text);
    layout->addWidget(asked);
    qt_test::show(&window, {300, 400});
    // A label like `asked` that has measured nothing yet.
    const auto fresh = [&](const QFont* font) {
      auto* l = new kit::Label(text, "text");
      l->setParent(&window);
      l->ensurePolished();
      if (font != nullptr) l->setFont(*font);
      return std::unique_ptr<kit::Label>(l);
    };
    for (const int w : widths)
      EXPECT_EQ(asked->heightForWidth(w), fresh(nullptr)->QLabel::heightForWidth(w)) << w;
    // A larger font wraps sooner: what was kept for the old one is gone.
    QFont big = asked->font();
    big.setPixelSize(big.pixelSize() > 0 ? big.pixelSize() * 2 : 28);
    asked->setFont(big);
    for (const int w : widths)
      EXPECT_EQ(asked->heightForWidth(w), fresh(&big)->QLabel::heightForWidth(w)) << w;
  }
}

// A label measures a text once on unlimited lines and answers wider widths, and texts that cannot
// break, from that: every size it gives is the size QLabel gives for the same text, kind and
// geometry, also after its text changes.
TEST(Labels, SizesAreThoseOfQLabelForEveryKindOfText) {
  const QString texts[] = {
      u"8.4K"_s,
      u"17:22:33"_s,
      u"$0.01+"_s,
      u"66 次 · 8.4K tokens · $0+"_s,
      u"有 66 次成功的请求没有价格,费用合计不含它们,实际比上面的数字多。"_s,
      u"bench-chat · 输入 120 输出 8 · 2 ms · 试了 2 次"_s,
      u"第一行\n第二行比第一行长一些,在窄的时候会折成好几行"_s,
      u"The quick brown fox jumps over the lazy dog, then over the lazy dog again."_s,
      u"名称\t值"_s,
      u"ok 😀 好"_s,
      QString(),
  };
  struct Kind {
    const char* name;
    std::function<void(QLabel*)> shape;
  };
  const Kind kinds[] = {
      {"hint", [](QLabel*) {}},
      {"stat-value", [](QLabel*) {}},
      {"badge", [](QLabel* l) { l->setProperty("tone", u"accent"_s); }},
      {"text", [](QLabel* l) { l->setWordWrap(false); }},
      {"text", [](QLabel* l) { l->setAlignment(Qt::AlignRight | Qt::AlignVCenter); }},
      {"strong", [](QLabel* l) { l->setAlignment(Qt::AlignHCenter | Qt::AlignBottom); }},
      {"text", [](QLabel* l) { l->setMinimumWidth(120); }},
      {"text",
       [](QLabel* l) {
         l->setMargin(3);
         l->setIndent(5);
         l->setContentsMargins(2, 1, 4, 3);
       }},
  };
  const int widths[] = {0, 1, 17, 40, 61, 100, 160, 243, 405, 808, 5000};
  for (const Kind& kind : kinds) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new kit::Label(QString(), kind.name);
    kind.shape(label);
    layout->addWidget(label);
    qt_test::show(&window, {300, 200});
    for (const QString& text : texts) {
      SCOPED_TRACE(std::string(kind.name) + ": " + text.toStdString());
      label->setText(text);
      // Set as the label's text was: an empty text after another is still measured as a text.
      QLabel plain(u"-"_s, &window);
      plain.setText(text);
      plain.setProperty("zz", QString::fromLatin1(kind.name));
      plain.setTextFormat(Qt::PlainText);
      plain.setTextInteractionFlags(Qt::NoTextInteraction);
      plain.setWordWrap(true);
      kind.shape(&plain);
      plain.ensurePolished();
      ASSERT_EQ(plain.font(), label->font());
      ASSERT_EQ(plain.contentsMargins(), label->contentsMargins());
      EXPECT_EQ(label->sizeHint(), plain.sizeHint());
      EXPECT_EQ(label->minimumSizeHint(), plain.minimumSizeHint());
      for (const int w : widths) EXPECT_EQ(label->heightForWidth(w), plain.heightForWidth(w)) << w;
    }
  }
}

// A card paints only its fill under a change inside it: the pixels are those of a whole repaint.
TEST(Surfaces, ARepaintInsideACardGivesThePixelsOfAWholeRepaint) {
  QWidget window;
  window.setProperty("zz", u"root"_s);
  auto* layout = new QVBoxLayout(&window);
  kit::Label* figure = kit::figure("12");
  auto* stat = kit::stat("请求", "3", kit::Text("成功率 100%"));
  layout->addWidget(kit::card({kit::heading("今天"), figure, kit::hint("按现在的价格估算")}));
  layout->addWidget(stat);
  layout->addWidget(kit::notice(kit::Tone::warning, kit::text("有 2 次成功的请求没有价格")));
  qt_test::show(&window, {360, 420});
  const auto shown = [&] { return window.screen()->grabWindow(window.winId()).toImage(); };
  const QString changes[] = {u"1,234"_s, u"8.4K"_s, u"12"_s};
  for (const QString& text : changes) {
    SCOPED_TRACE(text.toStdString());
    kit::set_text(figure, text);
    stat->set(text, kit::Text("成功率 " + text.toStdString()));
    qt_test::settle();
    const QImage partial = shown();
    window.repaint();
    ASSERT_FALSE(partial.isNull());
    EXPECT_TRUE(partial == shown());
  }
}

// An opaque surface lays down what it stands on under its corners: the window looks as when the
// widgets under it paint it, in either theme and after a switch, for a card, a notice and a tile on
// the page and a card inside a card.
TEST(Surfaces, AnOpaqueSurfaceLooksAsTheWidgetsUnderItWouldPaintIt) {
  auto* content = new QWidget;
  content->setProperty("zz", u"page"_s);
  auto* column = new QVBoxLayout(content);
  column->addWidget(kit::card({kit::heading("卡片"), kit::card({kit::text("卡片里的卡片")})}));
  column->addWidget(kit::notice(kit::Tone::warning, kit::text("有 2 次成功的请求没有价格")));
  column->addWidget(kit::stat("请求", "3", kit::Text("成功率 100%")));
  column->addStretch();
  std::unique_ptr<QScrollArea> page(kit::scroll("page", content));
  qt_test::show(page.get(), {420, 520});
  const auto shown = [&] { return page->screen()->grabWindow(page->winId()).toImage(); };
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme::sync(nullptr, dark ? model::Theme::dark : model::Theme::light, theme::app_accent());
    qt_test::settle();
    const QList<kit::Surface*> surfaces = content->findChildren<kit::Surface*>();
    ASSERT_EQ(surfaces.size(), 4);
    for (kit::Surface* s : surfaces) EXPECT_TRUE(s->testAttribute(Qt::WA_OpaquePaintEvent));
    // Labels on a card's fill lay it down too; one on a notice's tint leaves it to the notice.
    const QList<kit::Label*> labels = content->findChildren<kit::Label*>();
    ASSERT_EQ(labels.size(), 6);
    for (kit::Label* l : labels)
      EXPECT_EQ(l->testAttribute(Qt::WA_OpaquePaintEvent),
                l->text() != u"有 2 次成功的请求没有价格"_s)
          << l->text().toStdString();
    page->repaint();
    const QImage opaque = shown();
    for (kit::Surface* s : surfaces) s->setAttribute(Qt::WA_OpaquePaintEvent, false);
    for (kit::Label* l : labels) l->setAttribute(Qt::WA_OpaquePaintEvent, false);
    page->repaint();
    ASSERT_FALSE(opaque.isNull());
    EXPECT_TRUE(opaque == shown());
  }
}

// A label given a new text repaints only where the text's pixels change (a figure inside a
// sentence), and the window then shows exactly what a whole repaint shows: neighbours kerned or
// joined to a changed character, a text whose end moves, a label that takes more lines.
TEST(Labels, ANewTextRepaintsOnlyWhereItsPixelsChange) {
  QWidget window;
  window.setProperty("zz", u"root"_s);
  auto* layout = new QVBoxLayout(&window);
  kit::Label* sentence = kit::text("有 66 次成功的请求没有价格,费用合计不含它们。");
  kit::Label* figure = kit::figure("8.4K");
  kit::Label* latin = kit::hint("AV office 7 · WAVE fi");
  kit::Label* wide = kit::text(QString(12, QChar(0x957F)));
  layout->addWidget(kit::card({sentence, figure, latin}));
  layout->addWidget(kit::notice(kit::Tone::warning, wide));
  layout->addStretch();
  qt_test::show(&window, {560, 480});
  // What each label was asked to repaint.
  struct Painted : QObject {
    QRect rect;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) rect |= static_cast<QPaintEvent*>(event)->rect();
      return false;
    }
  };
  const QString longer = QString(80, QChar(0x957F));
  // How much of the label repaints: a few characters' width, less than all of it, all of it.
  enum Repaint { kFew, kPart, kAll };
  const struct {
    kit::Label* label;
    QString text;
    Repaint repaint;
  } changes[] = {
      {sentence, u"有 67 次成功的请求没有价格,费用合计不含它们。"_s, kFew},
      {sentence, u"有 1067 次成功的请求没有价格,费用合计不含它们。"_s, kPart},
      {sentence, u"有 2 次成功的请求没有价格,费用合计不含它们。"_s, kPart},
      {sentence, u"没有价格的请求"_s, kPart},
      {figure, u"8.5K"_s, kFew},
      {figure, u"12.5K"_s, kPart},
      {latin, u"AV office 8 · WAVE fi"_s, kFew},
      {latin, u"AV offi 8 · WAVE fi"_s, kPart},
      {latin, u"WA offi 8 · WAVE fi"_s, kPart},
      {latin, u"WA offi 8 · WAVE f"_s, kFew},
      // The font metrics have no bearings for a character outside the basic plane.
      {latin, u"WA offi \U0001F600 · WAVE f"_s, kAll},
      // More than one line.
      {wide, longer, kAll},
      {wide, longer + u"1"_s, kAll},
  };
  const auto shown = [&] { return window.screen()->grabWindow(window.winId()).toImage(); };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.text.toStdString());
    qt_test::settle();
    Painted painted;
    change.label->installEventFilter(&painted);
    kit::set_text(change.label, change.text);
    qt_test::settle();
    change.label->removeEventFilter(&painted);
    EXPECT_EQ(change.label->text(), change.text);
    EXPECT_FALSE(painted.rect.isEmpty());
    if (change.repaint == kAll)
      EXPECT_EQ(painted.rect, change.label->rect());
    else
      EXPECT_LT(painted.rect.width(),
                change.repaint == kFew ? change.label->width() / 4 : change.label->width());
    const QImage partial = shown();
    window.repaint();
    ASSERT_FALSE(partial.isNull());
    EXPECT_TRUE(partial == shown());
  }
}

// Laid out at once: a text that takes more lines pushes what follows down before the event loop
// runs, and the event loop has nothing left to move.
TEST(Layouts, SettleLaysOutEveryChangedDepthAtOnce) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  kit::Label* deep = kit::text("短");
  kit::Label* shallow = kit::hint("短");
  kit::Label* after = kit::hint("之后");
  layout->addWidget(kit::card({kit::column(4, {kit::heading("标题"), deep})}));
  layout->addWidget(shallow);
  layout->addWidget(after);
  layout->addStretch();
  qt_test::show(&window, {240, 600});
  const int before = after->y();
  const QString longer = QString(60, QChar(0x957F));
  kit::set_text(deep, longer);
  kit::set_text(shallow, longer);
  kit::settle(&window);
  EXPECT_EQ(deep->height(), deep->heightForWidth(deep->width()));
  EXPECT_EQ(shallow->height(), shallow->heightForWidth(shallow->width()));
  const int settled = after->y();
  EXPECT_GT(settled, before + 2 * deep->fontMetrics().lineSpacing());
  qt_test::settle();
  EXPECT_EQ(after->y(), settled);
}

// A page's column that counts its layout passes.
struct CountedColumn : QVBoxLayout {
  int passes = 0;
  void setGeometry(const QRect& r) override {
    ++passes;
    QVBoxLayout::setGeometry(r);
  }
};

// Texts changed at several depths lay the page's own layout out once, and the page alone: a
// window beside it that changed too is left to the event loop.
TEST(Layouts, SettleLaysEachLayoutOutOnceAndOnlyUnderThePage) {
  QWidget window;
  auto* outer = new QVBoxLayout(&window);
  auto* page = new QWidget;
  auto* counted = new CountedColumn;
  page->setLayout(counted);
  kit::Label* deep = kit::text("短");
  kit::Label* middle = kit::text("短");
  kit::Label* shallow = kit::hint("短");
  counted->addWidget(kit::card({kit::column(4, {kit::heading("标题"), kit::column(2, {deep})})}));
  counted->addWidget(kit::card({middle}));
  counted->addWidget(shallow);
  counted->addStretch();
  kit::Label* beside = kit::text("短");
  outer->addWidget(page);
  outer->addWidget(beside);
  qt_test::show(&window, {240, 600});
  const QString longer = QString(60, QChar(0x957F));
  const int beside_height = beside->height();
  counted->passes = 0;
  kit::set_text(deep, longer);
  kit::set_text(middle, longer);
  kit::set_text(shallow, longer);
  kit::set_text(beside, longer);
  kit::settle(page);
  EXPECT_EQ(counted->passes, 1);
  for (kit::Label* l : {deep, middle, shallow})
    EXPECT_EQ(l->height(), l->heightForWidth(l->width()));
  EXPECT_EQ(beside->height(), beside_height);
  qt_test::settle();
  EXPECT_EQ(beside->height(), beside->heightForWidth(beside->width()));
}

// A text whose digits changed for others as wide keeps every size it reports: nothing is laid
// out again for it. One that grows, or whose other characters changed, is laid out as before.
TEST(Layouts, DigitsChangedForDigitsAsWideLayNothingOut) {
  QWidget page;
  auto* counted = new CountedColumn;
  page.setLayout(counted);
  kit::Label* figure = kit::figure("12");
  kit::Label* sentence = kit::text("有 12 次成功的请求没有价格");
  kit::Label* in_line = kit::hint("12 次 · 7.8K tokens");
  counted->addWidget(kit::card({figure, sentence}));
  counted->addWidget(kit::row("服务商", in_line));
  counted->addStretch();
  qt_test::show(&page, {420, 400});
  const struct {
    kit::Label* label;
    kit::Label* (*kind)(kit::Text);
    QString text;
    bool laid_out;
  } changes[] = {
      {figure, kit::figure, u"13"_s, false},
      {sentence, kit::text, u"有 13 次成功的请求没有价格"_s, false},
      {in_line, kit::hint, u"13 次 · 7.9K tokens"_s, false},
      {figure, kit::figure, u"1300"_s, true},
      {sentence, kit::text, u"有 13 次请求没有价格"_s, true},
      {in_line, kit::hint, u"13 次 · 10K tokens"_s, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.text.toStdString());
    qt_test::settle();
    counted->passes = 0;
    kit::set_text(change.label, change.text);
    kit::settle(&page);
    EXPECT_EQ(counted->passes > 0, change.laid_out);
    // Whichever way it went, the label answers as one made with its text does.
    std::unique_ptr<kit::Label> fresh(change.kind(change.text));
    fresh->setWordWrap(change.label->wordWrap());
    fresh->ensurePolished();
    EXPECT_EQ(change.label->sizeHint(), fresh->sizeHint());
    EXPECT_EQ(change.label->minimumSizeHint(), fresh->minimumSizeHint());
    const int width = change.label->width();
    EXPECT_EQ(change.label->heightForWidth(width), fresh->heightForWidth(width));
  }
}

// Scrolled out of sight, a label is never painted; a figure there that keeps its sizes still
// lays nothing out, and shows its new text once scrolled in.
TEST(Layouts, DigitsChangedOutOfSightLayNothingOut) {
  auto* content = new QWidget;
  auto* counted = new CountedColumn;
  content->setLayout(counted);
  auto* filler = kit::text("上面");
  filler->setMinimumHeight(2000);
  kit::Label* figure = kit::figure("12");
  kit::Label* twin = kit::figure("1400");
  counted->addWidget(filler);
  counted->addWidget(kit::card({figure, twin}));
  counted->addStretch();
  std::unique_ptr<QScrollArea> page(kit::scroll("page", content));
  qt_test::show(page.get(), {400, 300});
  ASSERT_TRUE(figure->isVisible());
  ASSERT_TRUE(figure->visibleRegion().isEmpty());
  counted->passes = 0;
  kit::set_text(figure, u"13"_s);
  kit::settle(content);
  EXPECT_EQ(counted->passes, 0);
  kit::set_text(figure, u"1300"_s);
  kit::settle(content);
  EXPECT_EQ(counted->passes, 1);
  kit::set_text(figure, u"1400"_s);
  page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
  qt_test::settle();
  ASSERT_FALSE(figure->visibleRegion().isEmpty());
  EXPECT_EQ(figure->sizeHint(), twin->sizeHint());
  ASSERT_EQ(figure->size(), twin->size());
  EXPECT_EQ(figure->grab().toImage(), twin->grab().toImage());
}

TEST(Wheel, TheWheelOverASelectScrollsThePageFocusedOrNotAndOnlyAChoiceChangesIt) {
  auto* content = kit::column(12);
  kit::add(content, kit::text("上面"));
  QComboBox* period =
      form::select("key-period", {{"day", "每天"}, {"month", "每月"}, {"total", "总共"}}, 0);
  kit::add(content, form::labelled_select("额度的周期", period));
  auto* filler = kit::text("下面");
  filler->setMinimumHeight(2000);
  kit::add(content, filler);
  auto* name = new QLineEdit;
  kit::add(content, name);
  std::unique_ptr<QScrollArea> page(kit::scroll("page", content));
  qt_test::show(page.get(), {400, 300});
  name->setFocus();
  EXPECT_TRUE(qt_test::wait_for([&] { return name->hasFocus(); }));
  QScrollBar* bar = page->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(0);

  wheel_down(period);  // for the page around it
  EXPECT_EQ(period->currentIndex(), 0);
  const int scrolled = bar->value();
  EXPECT_GT(scrolled, 0) << "the page scrolls under the select";
  EXPECT_FALSE(period->hasFocus());  // and the wheel did not hand it focus for the next notch
  wheel_down(period);
  EXPECT_EQ(period->currentIndex(), 0);
  EXPECT_GT(bar->value(), scrolled);

  // Clicked open and closed again with Escape, the select keeps the focus: the next notch still
  // scrolls the page and leaves the choice alone.
  bar->setValue(0);
  QTest::mouseClick(period, Qt::LeftButton);
  ASSERT_TRUE(qt_test::wait_for([&] { return period->view()->isVisible(); }));
  QTest::keyClick(period->view(), Qt::Key_Escape);
  ASSERT_TRUE(qt_test::wait_for([&] { return !period->view()->isVisible(); }));
  ASSERT_TRUE(period->hasFocus()) << QApplication::focusWidget();
  wheel_down(period);
  EXPECT_EQ(period->currentIndex(), 0);
  EXPECT_GT(bar->value(), 0);

  // Opened and chosen from, it changes.
  QTest::mouseClick(period, Qt::LeftButton);
  ASSERT_TRUE(qt_test::wait_for([&] { return period->view()->isVisible(); }));
  QTest::keyClick(period->view(), Qt::Key_Down);
  QTest::keyClick(period->view(), Qt::Key_Return);
  EXPECT_TRUE(qt_test::wait_for([&] { return !period->view()->isVisible(); }));
  EXPECT_EQ(period->currentIndex(), 1);
}

QAccessibleInterface* accessible(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a->actionInterface(), nullptr);
  return a;
}

TEST(Accessibility, ActionsRunTheClickHandlers) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  std::vector<bool> flips;
  auto* sw = kit::toggle("key-on-0", "", true, [&](bool on) { flips.push_back(on); });
  sw->setAccessibleName(u"启用"_s);
  std::vector<int> picks;
  auto* seg = new kit::Segmented("mask-kinds", {"邮箱", "手机号", "密钥"}, 0,
                                 [&](int i) { picks.push_back(i); });
  int presses = 0;
  QPushButton* save = kit::button("key-save", "保存");
  QObject::connect(save, &QPushButton::clicked, [&] { ++presses; });
  for (QWidget* w :
       {static_cast<QWidget*>(sw), static_cast<QWidget*>(seg), static_cast<QWidget*>(save)})
    layout->addWidget(w);
  qt_test::show(&window, {400, 300});

  // Each action goes through the click path: the handler runs with the new state.
  struct Case {
    QAbstractButton* target;
    QString action;
  };
  const Case cases[] = {
      {sw, QAccessibleActionInterface::toggleAction()},
      {sw, QAccessibleActionInterface::pressAction()},
      {seg->findChild<QPushButton*>(u"mask-kinds-2"_s), QAccessibleActionInterface::toggleAction()},
      {seg->findChild<QPushButton*>(u"mask-kinds-1"_s), QAccessibleActionInterface::pressAction()},
      {save, QAccessibleActionInterface::pressAction()},
  };
  for (const auto& c : cases) {
    QAccessibleInterface* a = accessible(c.target);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->actionInterface()->actionNames().contains(c.action))
        << c.target->objectName().toStdString();
    a->actionInterface()->doAction(c.action);
  }
  EXPECT_EQ(flips, (std::vector<bool>{false, true}));
  EXPECT_TRUE(sw->isChecked());
  EXPECT_EQ(picks, (std::vector<int>{2, 1}));
  EXPECT_EQ(seg->selected(), 1);
  EXPECT_EQ(presses, 1);

  // What a screen reader is told of them.
  QAccessibleInterface* a = accessible(sw);
  EXPECT_EQ(a->text(QAccessible::Name), u"启用"_s);  // no visible text: the name given
  EXPECT_TRUE(a->state().checkable);
  EXPECT_TRUE(a->state().checked);
  EXPECT_TRUE(accessible(seg->findChild<QPushButton*>(u"mask-kinds-1"_s))->state().checked);
  EXPECT_FALSE(accessible(seg->findChild<QPushButton*>(u"mask-kinds-2"_s))->state().checked);

  // A disabled control does nothing.
  sw->setEnabled(false);
  accessible(sw)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(flips.size(), 2u);
  EXPECT_TRUE(sw->isChecked());
}

TEST(Accessibility, AButtonIsAnnouncedByWhatItShowsNow) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  QPushButton* more = kit::button("usage-more", "展开");
  QPushButton* check = kit::button("me-check", "检查更新");
  auto* sw = kit::toggle("lan", "局域网访问", false, nullptr);
  layout->addWidget(more);
  layout->addWidget(check);
  layout->addWidget(sw);
  qt_test::show(&window, {400, 300});

  more->setText(u"收起"_s);  // a page's own setText
  kit::set_button(check, "检查中…", false);
  sw->setText(u"局域网访问(已开)"_s);
  EXPECT_EQ(accessible(more)->text(QAccessible::Name), u"收起"_s);
  EXPECT_EQ(accessible(check)->text(QAccessible::Name), u"检查中…"_s);
  EXPECT_EQ(accessible(sw)->text(QAccessible::Name), u"局域网访问(已开)"_s);
  more->setText(u"复制 && 关闭"_s);
  EXPECT_EQ(accessible(more)->text(QAccessible::Name), u"复制 & 关闭"_s);
}

// A select is named by the caption above it, whichever way the caption was put there, and reads
// its choice as its value; a name given on purpose stays.
TEST(Accessibility, ASelectIsNamedByItsCaptionAndReadsItsChoiceAsItsValue) {
  const std::vector<std::pair<std::string, std::string>> items{{"day", "每天"}, {"month", "每月"}};
  struct Case {
    const char* how;
    std::function<QWidget*(QComboBox*)> caption;
    QString name;
  };
  const Case cases[] = {
      {"kit::with_caption", [](QComboBox* s) { return kit::with_caption("额度的周期", s); },
       u"额度的周期"_s},
      {"form::labelled_select", [](QComboBox* s) { return form::labelled_select("策略", s); },
       u"策略"_s},
      {"named before",
       [](QComboBox* s) {
         s->setAccessibleName(u"预算的周期"_s);
         return form::labelled_select("周期", s);
       },
       u"预算的周期"_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    QComboBox* select = form::select("period", items, 1);
    std::unique_ptr<QWidget> shown(c.caption(select));
    EXPECT_EQ(accessible(select)->role(), QAccessible::ComboBox);
    EXPECT_EQ(accessible(select)->text(QAccessible::Name), c.name);
    EXPECT_EQ(accessible(select)->text(QAccessible::Value), u"每月"_s);
    select->setCurrentIndex(0);
    EXPECT_EQ(accessible(select)->text(QAccessible::Name), c.name);
    EXPECT_EQ(accessible(select)->text(QAccessible::Value), u"每天"_s);
    // The Linux accessibility bus carries no text value of a widget, only a text interface: the
    // choice is read there too, as a text without a caret.
    QAccessibleTextInterface* text = accessible(select)->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), 2);
    EXPECT_EQ(text->text(0, text->characterCount()), u"每天"_s);
    EXPECT_EQ(text->text(1, -1), u"天"_s);
    EXPECT_EQ(text->selectionCount(), 0);
    select->setCurrentIndex(1);
    EXPECT_EQ(text->text(0, text->characterCount()), u"每月"_s);
  }
}

// A button repeated on every row says whose it is after its label, also once the label changed;
// a segmented control whose segments repeat elsewhere on the page says what it decides for.
TEST(Accessibility, RepeatedControlsSayWhoseTheyAre) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  QPushButton* apply = kit::button("tool-apply", 1, "写入配置");
  kit::set_whose(apply, "Codex");
  auto* seg = new kit::Segmented("mask-secrets", {"关闭", "遮蔽"}, 0, nullptr);
  seg->set_whose("密钥与凭据");
  layout->addWidget(apply);
  layout->addWidget(seg);
  qt_test::show(&window, {400, 300});

  EXPECT_EQ(accessible(apply)->text(QAccessible::Name), u"写入配置 Codex"_s);
  EXPECT_EQ(apply->accessibleName(), u"写入配置 Codex"_s);
  kit::set_button(apply, "重新写入");
  EXPECT_EQ(accessible(apply)->text(QAccessible::Name), u"重新写入 Codex"_s);
  EXPECT_EQ(apply->accessibleName(), u"重新写入 Codex"_s);
  apply->setText(u"写入中…"_s);  // a page's own setText
  EXPECT_EQ(accessible(apply)->text(QAccessible::Name), u"写入中… Codex"_s);

  EXPECT_EQ(accessible(seg)->text(QAccessible::Name), u"密钥与凭据"_s);
  EXPECT_EQ(accessible(seg->findChild<QPushButton*>(u"mask-secrets-1"_s))->text(QAccessible::Name),
            u"遮蔽 密钥与凭据"_s);
}

// The places the keyboard can wait on are named by their titles: a card by the first heading put
// in it, made with it or added later; a page by its figure or its back bar's heading, wherever in
// what it is given they stand. A card without a heading is left to its page to name.
TEST(Accessibility, CardsAndPagesAreNamedByTheirTitles) {
  const auto name = [](QWidget* w) {
    const QString read = accessible(w)->text(QAccessible::Name);
    delete w;
    return read;
  };
  EXPECT_EQ(name(kit::card({kit::hint("说明"),
                            kit::spread(kit::heading("网关"), kit::badge("开", kit::Tone::success)),
                            kit::heading("第二个")})),
            u"网关"_s);
  QWidget* filled = kit::card();
  kit::add(filled, kit::text("先是正文"));
  kit::add(filled, kit::line(8, {kit::heading("高级")}));
  EXPECT_EQ(name(filled), u"高级"_s);
  EXPECT_EQ(name(kit::card({kit::strong("不是标题"), kit::heading("")})), u""_s);

  EXPECT_EQ(name(nav::page("a", {kit::hint("说明"), kit::figure("用量")})), u"用量"_s);
  EXPECT_EQ(name(nav::page("b", {kit::column(16, {nav::back_bar("请求详情", [] {})})})),
            u"请求详情"_s);
}

// A segmented control is one stop of the Tab order, on its selected segment; the arrow keys pick
// the segment beside it and take the focus there, as in a group of radio buttons.
TEST(Controls, ASegmentedControlTakesTheFocusOnItsSelectedSegment) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = kit::button("before", "before");
  std::vector<int> picks;
  auto* seg = new kit::Segmented("usage-range", {"今天", "近 7 天", "近 30 天"}, 1,
                                 [&](int i) { picks.push_back(i); });
  auto* after = kit::button("after", "after");
  layout->addWidget(before);
  layout->addWidget(seg);
  layout->addWidget(after);
  qt_test::show(&window, {400, 300});

  EXPECT_EQ(qt_test::tab_through(before, 2), (QStringList{u"usage-range-1"_s, u"after"_s}));
  after->setFocus(Qt::TabFocusReason);
  QTest::keyClick(after, Qt::Key_Backtab);
  EXPECT_EQ(window.focusWidget()->objectName(), u"usage-range-1"_s);

  QTest::keyClick(window.focusWidget(), Qt::Key_Right);
  EXPECT_EQ(window.focusWidget()->objectName(), u"usage-range-2"_s);
  EXPECT_EQ(seg->selected(), 2);
  QTest::keyClick(window.focusWidget(), Qt::Key_Right);  // the last: nothing beside it
  EXPECT_EQ(seg->selected(), 2);
  QTest::keyClick(window.focusWidget(), Qt::Key_Left);
  QTest::keyClick(window.focusWidget(), Qt::Key_Left);
  EXPECT_EQ(window.focusWidget()->objectName(), u"usage-range-0"_s);
  EXPECT_EQ(picks, (std::vector<int>{2, 1, 0}));

  // A render that picks another segment moves the Tab stop with it.
  seg->set_selected(2);
  EXPECT_EQ(qt_test::tab_through(before, 1), QStringList{u"usage-range-2"_s});
}

}  // namespace

namespace {

QBoxLayout* box_of(QWidget* w) { return qobject_cast<QBoxLayout*>(w->layout()); }

TEST(Toasts, AFailureStaysLongEnoughToBeRead) {
  const QString long_failure = QString(80, QChar(0x9519));
  const struct {
    kit::ToastKind kind;
    QString text;
    int millis;
  } cases[] = {
      {kit::kSuccess, u"已保存"_s, 2600},
      {kit::kSuccess, long_failure, 2600},
      {kit::kFailure, u"端口被占用了"_s, 6000},
      {kit::kFailure, long_failure, 10000},
      {kit::kFailure, QString(500, QChar(0x9519)), 12000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kit::toast_millis(c.kind, c.text), c.millis) << c.text.size();

  kit::Root root(kit::column(8, {kit::text("内容")}));
  qt_test::show(&root, {600, 400});
  kit::toast(&root, kit::kFailure, "读取访问码失败:连接被拒绝了");
  ASSERT_EQ(root.toasts().size(), 1);
  EXPECT_EQ(root.toasts()[0]->property("duration_ms").toInt(), 6000);
}

TEST(Toasts, AFileNameStaysWholeAndTheButtonInUseClear) {
  const QString file = u"zirozuru-requests-20261214-085300.csv"_s;
  const QString text = u"已复制请求记录,并存到「下载」文件夹:"_s + file;
  auto* content = kit::column(8);
  kit::add(content, kit::text("内容"));
  kit::stretch(content);
  QPushButton* other = kit::button("usage-export-usage", "导出用量");
  QPushButton* requests = kit::button("usage-export-requests", "导出最近的请求");
  auto* buttons = kit::line(8, {other, requests});
  // The buttons stand at the bottom centre, where the toasts would go.
  box_of(buttons)->insertStretch(0, 1);
  kit::stretch(buttons);
  kit::add(content, buttons);
  kit::Root root(content);

  for (const int width : {900, 420}) {
    qt_test::show(&root, {width, 400});
    for (QWidget* t : root.toasts()) t->setParent(nullptr), t->deleteLater();
    requests->setFocus();
    ASSERT_TRUE(qt_test::wait_for([&] { return requests->hasFocus(); }));
    kit::toast(&root, kit::kSuccess, text);
    QWidget* t = root.toasts().back();
    EXPECT_EQ(t->property("text").toString(), text);
    EXPECT_EQ(t->accessibleName(), text);
    EXPECT_TRUE(root.rect().contains(t->geometry())) << width;
    const QRect button(requests->mapTo(&root, QPoint(0, 0)), requests->size());
    EXPECT_FALSE(t->geometry().intersects(button)) << width;

    // Wherever its lines break, the file name stands on one of them.
    auto* label = t->findChild<QLabel*>(u"toast-text"_s);
    ASSERT_NE(label, nullptr);
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(label->contentsRect().width());
      lines << label->text().mid(line.textStart(), line.textLength()).remove(QChar(0x2060));
    }
    layout.endLayout();
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(file); }))
        << width << " " << lines.join(u'|').toStdString();
    EXPECT_EQ(lines.size() == 1, width == 900) << lines.join(u'|').toStdString();
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  }
}

// A toast is announced as an alert when it shows, and read as the text it was given: the word
// joiners that keep a path or a name on one line are for the eye only.
TEST(Toasts, ScreenReadersHearTheToastAsItsPlainText) {
  kit::Root root(kit::column(8, {kit::text("内容")}));
  qt_test::show(&root, {600, 400});
  qt_test::AccessibleEvents heard;
  const QString text = u"已写入 /home/ada/.codex/config.toml 的 model_providers"_s;
  kit::toast(&root, kit::kSuccess, text);
  ASSERT_EQ(root.toasts().size(), 1);
  QWidget* t = root.toasts().back();
  ASSERT_TRUE(t->findChild<QLabel*>(u"toast-text"_s)->text().contains(QChar(0x2060)));
  EXPECT_EQ(heard.count(t, QAccessible::Alert), 1);
  QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(t);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
  EXPECT_EQ(alert->text(QAccessible::Name), text);
  for (const QString& read : qt_test::reading_order(t))
    EXPECT_FALSE(read.contains(QChar(0x2060))) << read.toStdString();
  EXPECT_TRUE(qt_test::reading_order(t).contains(text));
}

}  // namespace

namespace {

// Where a widget stands inside `window`.
QRect placed(QWidget* w, QWidget* window) { return {w->mapTo(window, QPoint(0, 0)), w->size()}; }

TEST(Rows, AGrowingSideTakesTheFreeWidthAndTheOtherKeepsItsPlace) {
  const QString long_text = QString(60, QChar(0x957F)) + u" "_s + QString(60, QChar(0x957F));
  for (const int width : {700, 300}) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // A wrapping text beside its button; a cell that may shrink to nothing beside a button.
    kit::Label* message = kit::text(long_text);
    QPushButton* go = kit::button("go", "去设置");
    kit::Label* name = kit::text(QString(80, QLatin1Char('m')));
    name->setWordWrap(false);
    QPushButton* edit = kit::button("edit", "修改");
    // Said before the row is made and after it: the same share of the line.
    kit::Label* early = kit::text("早");
    kit::Label* late = kit::text("晚");
    QPushButton* a = kit::button("a", "A");
    QPushButton* b = kit::button("b", "B");
    QPushButton* c = kit::button("c", "C");
    QWidget* early_line = kit::line(8, {kit::grow(early), a});
    QWidget* late_line = kit::line(8, {late, b});
    kit::grow(late);
    // Put in its place later, a child still grows.
    kit::Label* moved = kit::text("移");
    QWidget* moved_line = kit::line(8, {c});
    kit::insert(moved_line, 0, kit::grow(moved));
    QWidget* start = kit::packed(8, {kit::text("用量"), kit::button("reload", "刷新")});
    for (QWidget* w :
         {kit::spread(message, go, 10), kit::spread(kit::shrinkable(kit::column(3, {name})), edit),
          early_line, late_line, moved_line, start})
      layout->addWidget(w);
    layout->addStretch(1);
    qt_test::show(&window, {width, 600});
    qt_test::settle();

    EXPECT_LE(window.minimumSizeHint().width(), width) << width;
    for (QPushButton* button : {go, edit, a, b, c}) {
      EXPECT_EQ(placed(button, &window).right(), window.width() - 1)
          << width << " " << button->text().toStdString();
      EXPECT_EQ(button->width(), button->sizeHint().width())
          << width << " " << button->text().toStdString();
    }
    EXPECT_EQ(placed(message, &window).right(), placed(go, &window).left() - 11) << width;
    EXPECT_GT(message->height(), message->fontMetrics().height()) << "wraps in the room left";
    // Every line of it shows: the row is as tall as the text at the width it got.
    EXPECT_GE(message->height(), message->heightForWidth(message->width())) << width;
    EXPECT_LE(placed(name, &window).right(), placed(edit, &window).left()) << width;
    for (kit::Label* l : {early, late, moved})
      EXPECT_GT(l->width(), width / 2) << width << " " << l->text().toStdString();
    // Packed items keep their own widths at the line's start.
    auto* head = start->findChild<QPushButton*>(u"reload"_s);
    EXPECT_LT(placed(head, &window).right(), width / 2) << width;
  }
}

TEST(Rows, ATopLineKeepsItsItemsAtItsTopBesideAWrappingText) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  kit::Label* badge = kit::badge("502", kit::Tone::danger);
  kit::Label* text = kit::hint(QString(200, QChar(0x957F)));
  kit::Label* later = kit::badge("后来", kit::Tone::warning);
  QWidget* row = kit::top_line(8, {badge, kit::grow(kit::shrinkable(text))});
  // Placed after the row was made, an item sits at the top too.
  kit::add(row, later);
  // In a plain line the same badge sits centred.
  kit::Label* centred = kit::badge("200", kit::Tone::success);
  kit::Label* centred_text = kit::hint(QString(200, QChar(0x957F)));
  QWidget* plain = kit::line(8, {centred, kit::grow(kit::shrinkable(centred_text))});
  layout->addWidget(row);
  layout->addWidget(plain);
  layout->addStretch(1);
  qt_test::show(&window, {300, 600});
  qt_test::settle();

  ASSERT_GT(text->height(), 3 * badge->height()) << "the text wraps onto several lines";
  EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line of it shows";
  EXPECT_EQ(badge->y(), 0);
  EXPECT_EQ(later->y(), 0);
  EXPECT_EQ(text->y(), 0);
  EXPECT_GT(centred->y(), 0);
  EXPECT_GT(text->width(), 150) << "the text takes the free width";
}

TEST(Labels, UnbrokenTextWrapsAnywhereOrIsCutAndNeverWidensItsRow) {
  const QString note = QString(200, QLatin1Char('k'));
  for (const bool cut : {false, true}) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* card = kit::card();
    kit::Label* label = kit::text(note);
    if (cut)
      kit::ellipsis(label);
    else
      kit::wrap_anywhere(label);
    label->setObjectName("key-note-0");
    auto* sw = kit::toggle("key-on-0", "", true, nullptr);
    QPushButton* copy = kit::button("key-copy", 0, "复制");
    // The note on its own line of the card, the controls on the line under it.
    kit::add(card, label);
    kit::add(card, kit::line(8, {sw, copy}));
    layout->addWidget(card);
    layout->addStretch(1);
    qt_test::show(&window, {360, 600});
    qt_test::settle();
    EXPECT_LE(window.minimumSizeHint().width(), 360) << cut;
    for (QWidget* w :
         {static_cast<QWidget*>(label), static_cast<QWidget*>(sw), static_cast<QWidget*>(copy)}) {
      const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
      EXPECT_LE(r.right(), window.width()) << cut << " " << w->objectName().toStdString();
    }
    EXPECT_EQ(label->text(), note);  // the text itself is left as it is
    if (cut) {
      EXPECT_LT(label->height(), 2 * label->fontMetrics().height());
    } else {
      // Every letter shows: the lines at the label's width hold the whole note.
      const int lines = label->height() / label->fontMetrics().lineSpacing();
      EXPECT_GE(lines * label->width(), label->fontMetrics().horizontalAdvance(note)) << lines;
    }
  }
  // A short text wraps at its spaces as before.
  const std::unique_ptr<kit::Label> plain(kit::wrap_anywhere(kit::text("两个 词")));
  EXPECT_EQ(plain->text(), u"两个 词"_s);
  EXPECT_TRUE(plain->wraps_anywhere());
  // A line break in the text still starts a line (an attempt's error under its summary).
  const std::unique_ptr<kit::Label> two(kit::wrap_anywhere(kit::hint("甲\n乙")));
  EXPECT_GE(two->heightForWidth(300), 2 * two->fontMetrics().lineSpacing());
}

// Whether `w` lies wholly inside `area` (an ancestor of it).
bool inside(const QWidget* w, const QWidget* area) {
  return area->rect().contains(QRect(w->mapTo(area, QPoint(0, 0)), w->size()));
}

// A row of chips, some of them far longer than the row, in a card with a line under it on a page:
// in every window each chip stands inside the row, on a line the row made room for, a long one cut
// with "…" and whole in its tooltip; the row never makes the page wider than its frame.
TEST(Flow, EveryChipIsLaidOutInsideItsRowAndALongOneIsCut) {
  const QString long_name = QString(u"gpt4oPreview"_s) + QString(116, QLatin1Char('x'));
  const QString chinese = QString(128, QChar(0x957F));
  QStringList names;
  for (int i = 0; i < 13; ++i)
    names << (i % 5 == 0   ? long_name
              : i % 5 == 3 ? chinese
                           : u"model-"_s + QString::number(i) + QString(i * 3, QLatin1Char('m')));
  struct Kind {
    const char* name;
    std::function<QWidget*(const QString&, int)> make;
  };
  const Kind kinds[] = {
      {"chip", [](const QString& t, int i) { return kit::chip("model-chip", i, t); }},
      {"badge", [](const QString& t,
                   int) { return kit::inline_ellipsis(kit::badge(t, kit::Tone::accent)); }},
  };
  for (const Kind& kind : kinds) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QWidget* row = kit::flow(6);
    std::vector<QWidget*> chips;
    for (int i = 0; i < names.size(); ++i) chips.push_back(kit::add(row, kind.make(names[i], i)));
    QWidget* under = kit::hint("点一下复制模型名。");
    // In a page's frame, as the pages put it: the column is 952 wide at most.
    layout->addWidget(
        nav::page("overview-page", {kit::card({kit::heading("可用的模型"), row, under})}));
    qt_test::show(&window, {340, 1400});
    for (const int width : {340, 600, 1500}) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(width));
      window.resize(width, 1400);
      qt_test::settle();
      EXPECT_LE(row->minimumSizeHint().width(), 340 - 2 * 16 - 2 * 16);
      EXPECT_LE(row->width(), nav::kPageMaxWidth);
      int bottom = 0;
      for (QWidget* chip : chips) {
        EXPECT_TRUE(inside(chip, row)) << chip->geometry().y() << " in " << row->height();
        bottom = std::max(bottom, chip->geometry().bottom());
      }
      // The row is as tall as its lines, and what follows it starts under it.
      EXPECT_EQ(row->height(), bottom + 1);
      EXPECT_GT(under->y(), row->geometry().bottom());
      (void)window.grab();  // paints: a cut text shows itself whole in its tooltip
      for (std::size_t i = 0; i < chips.size(); ++i) {
        QWidget* chip = chips[i];
        const QString whole = names[static_cast<qsizetype>(i)];
        auto* c = qobject_cast<kit::Chip*>(chip);
        const bool cut =
            c != nullptr ? c->shown() != whole : chip->width() < chip->sizeHint().width();
        EXPECT_EQ(chip->toolTip(), cut ? whole : QString()) << i;
        if (i == 0 && width == 340) {
          EXPECT_TRUE(cut);
        }
        if (c == nullptr) continue;
        EXPECT_EQ(c->shown().endsWith(QChar(0x2026)), cut) << i;
        EXPECT_EQ(QAccessible::queryAccessibleInterface(c)->text(QAccessible::Name), whole);
      }
    }
  }
}

// Content as tall as a page that fits its frame at the frame's full width but not beside a scroll
// bar: `threshold` is the narrowest width at which it is `fits` tall, else it is `tall`.
class Bistable : public QWidget {
 public:
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width >= threshold_ ? fits_ : tall_; }
  QSize sizeHint() const override { return {100, fits_}; }
  void set(int threshold, int fits, int tall) {
    threshold_ = threshold;
    fits_ = fits;
    tall_ = tall;
    updateGeometry();
  }

 private:
  int threshold_ = 0;
  int fits_ = 0;
  int tall_ = 0;
};

// A page settles one layout whatever came before: content that fits at the frame's full width is
// shown without a scroll bar, at that width, whether it grew into that size or shrank into it from
// a height that needed the bar; content taller than the frame has the bar.
TEST(Pages, TheScrollBarFollowsTheSizesAloneNotTheOrderTheyCameIn) {
  constexpr QSize kFrame{400, 300};
  // The column's width in a frame without a scroll bar: the frame less the column's padding.
  constexpr int kFull = kFrame.width() - 2 * 16;
  constexpr int kFits = 100;
  constexpr int kTall = 1000;
  struct Case {
    const char* name;
    int before;  // threshold of the content the page first shows (0: it always fits)
    int after;   // and of the content it ends with
    bool bar;
  };
  const Case cases[] = {
      {"grows into it", 0, kFull, false},
      {"shrinks into it", 10'000, kFull, false},
      {"taller at every width", kFull, 10'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* content = new Bistable;
    content->set(c.before, kFits, kTall);
    std::unique_ptr<nav::Page> page(nav::page("page", {content}));
    qt_test::show(page.get(), kFrame);
    qt_test::settle();
    EXPECT_EQ(page->verticalScrollBar()->isVisible(), c.before > kFull);
    content->set(c.after, kFits, kTall);
    qt_test::settle();
    EXPECT_EQ(page->verticalScrollBar()->isVisible(), c.bar);
    if (c.bar) {
      EXPECT_LT(content->width(), kFull);
      EXPECT_EQ(content->height(), kTall);
    } else {
      EXPECT_EQ(content->width(), kFull);
      EXPECT_EQ(content->height(), kFits);
    }
  }
}

// A switch labelled with a long name and a select holding one among short ones stay inside the
// narrowest column; the label and the choice are cut with "…" and read whole.
TEST(Controls, ALongLabelOrChoiceIsCutInsideItsColumn) {
  const QString long_name = QString(u"AcmeRelay"_s) + QString(119, QLatin1Char('r'));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  kit::Switch* sw = kit::toggle("share-provider-0", long_name, false, nullptr);
  QComboBox* select =
      form::select("route-provider-0", {{"a", "甲"}, {"b", long_name.toStdString()}}, 1);
  QWidget* card = kit::card({sw, form::labelled_select("服务商", select)});
  layout->addWidget(card);
  layout->addStretch(1);
  qt_test::show(&window, {340, 400});
  qt_test::settle();
  EXPECT_LE(window.minimumSizeHint().width(), 340);
  EXPECT_TRUE(inside(sw, card));
  EXPECT_TRUE(inside(select, card));
  (void)window.grab();
  EXPECT_EQ(sw->toolTip(), long_name);
  EXPECT_EQ(select->toolTip(), long_name);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(select)->text(QAccessible::Value), long_name);
  // The switch takes no more than its label: a click beside it changes nothing.
  window.resize(4000, 400);
  qt_test::settle();
  EXPECT_EQ(sw->width(), sw->sizeHint().width());
  // A short choice is drawn whole, with no tooltip; the open list may be wider than the select.
  select->setCurrentIndex(0);
  window.resize(340, 400);
  qt_test::settle();
  (void)window.grab();
  EXPECT_EQ(select->toolTip(), QString());
  select->showPopup();
  EXPECT_GT(select->view()->width(), select->width());
  select->hidePopup();
}

// A selectable text that wraps anywhere is selected in the lines it is drawn in, and copied whole.
TEST(Labels, ASelectableTextThatWrapsAnywhereIsSelectedAsDrawn) {
  const QString snippet = u"model = \""_s + QString(150, QLatin1Char('x')) + u"\"\nnext line"_s;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  kit::Label* label = kit::mono(snippet);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  kit::wrap_anywhere(label);
  layout->addWidget(label);
  layout->addStretch(1);
  qt_test::show(&window, {340, 400});
  qt_test::settle();
  EXPECT_LE(window.minimumSizeHint().width(), 340);
  EXPECT_TRUE(inside(label, &window));
  EXPECT_GE(label->height(), 3 * label->fontMetrics().lineSpacing());
  // From before the first character to past the last: all of it.
  QTest::mousePress(label, Qt::LeftButton, {}, QPoint(0, 2));
  QTest::mouseMove(label, QPoint(label->width() - 1, label->height() - 2));
  QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(label->width() - 1, label->height() - 2));
  EXPECT_EQ(label->selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')), snippet);
  // Along the third drawn line, which runs inside the x's: QLabel's own lines, broken at spaces
  // only, would put "next line" there.
  const int third = label->fontMetrics().lineSpacing() * 5 / 2;
  QTest::mousePress(label, Qt::LeftButton, {}, QPoint(0, third));
  QTest::mouseMove(label, QPoint(label->width() - 1, third));
  QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(label->width() - 1, third));
  const QString picked = label->selectedText();
  EXPECT_GT(picked.size(), 10);
  EXPECT_EQ(picked, QString(picked.size(), QLatin1Char('x')));
  EXPECT_EQ(snippet.mid(label->selectionStart(), picked.size()), picked);
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), picked);
}

}  // namespace
