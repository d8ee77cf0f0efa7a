// The usage tab and the request detail over real gateway traffic: figures, chart, shares,
// recent requests with the failure filter, clearing, and the CSV exports into Downloads.

#include "usage_support.hpp"

#include "gateway/shared.hpp"
#include "kit/controls.hpp"
#include "pages/request.hpp"
#include "pages/usage.hpp"
#include "shots.hpp"
#include "util/money.hpp"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

#include <fstream>
#include <regex>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

namespace qt_test = zirozuru_ui::qt_test;

// What a request row must show for its record: time, title, status, detail line and error.
QStringList expected_row(const gateway::RequestRecord& record) {
  const auto row =
      pages::usage_tab::request_row(record, zirozuru::app_engine().request_cost(record));
  QStringList out{QString::fromStdString(row.time), QString::fromStdString(row.title)};
  if (row.masked) out << u"已遮蔽"_s;
  out << QString::fromStdString(pages::request::status_look(row.status).text)
      << QString::fromStdString(row.line);
  if (!row.error.empty()) out << QString::fromStdString(row.error);
  return out;
}

struct UsageTab : PageTest {
  Scripted upstream;

  UsageTab() {
    upstream.reply(completion());
    nav().tab(shell::Tab::usage);
  }

  QStringList stat(const QString& id) const { return label_texts(find(id)); }
  QWidget* row(std::size_t i) const { return find(zirozuru_ui::kit::indexed("usage-row", i)); }
  // The rows show the newest `count` records, one each, and there is no row more.
  void rows_show_records(std::size_t count) const {
    const auto records = zirozuru::app_engine().recent(50);
    ASSERT_EQ(records.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_NE(row(i), nullptr) << i;
      EXPECT_EQ(label_texts(row(i)), expected_row(records[i])) << "row " << i;
    }
    EXPECT_FALSE(has(zirozuru_ui::kit::indexed("usage-row", count)));
  }
  int count(const QString& text) const { return static_cast<int>(label_texts(top()).count(text)); }
  bool shows(const QString& text) const { return count(text) > 0; }
};

// The range control is one stop of the Tab order, on the range shown: Tab from the rail reaches
// "近 7 天" while it is selected, never "今天" before it; the arrow keys pick the range beside it,
// and the next Tab leaves the control.
TEST_F(UsageTab, TabReachesTheRangeOnItsSelectedSegment) {
  const QStringList from_rail =
      qt_test::tab_through(qt_test::find(window.root.get(), u"rail-4"_s), 1);
  EXPECT_EQ(from_rail, QStringList{u"usage-range-1"_s});
  press(Qt::Key_Right);
  EXPECT_EQ(focus_name(), "usage-range-2");
  EXPECT_TRUE(find<QAbstractButton>(u"usage-range-2"_s)->isChecked());
  press(Qt::Key_Tab);
  EXPECT_FALSE(QString::fromStdString(focus_name()).startsWith(u"usage-range"_s)) << focus_name();
  QTest::keyClick(focus_widget(), Qt::Key_Backtab);
  EXPECT_EQ(focus_name(), "usage-range-2");
}

TEST_F(UsageTab, AnEmptyLedgerShowsZerosAndEmptyLists) {
  EXPECT_TRUE(find<QAbstractButton>(u"usage-range-1"_s)->isChecked());
  click(u"usage-range-0"_s);
  EXPECT_TRUE(find<QAbstractButton>(u"usage-range-0"_s)->isChecked());
  EXPECT_EQ(stat(u"usage-stat-requests"_s), (QStringList{u"请求"_s, u"0"_s, u"成功率 100%"_s}));
  EXPECT_EQ(stat(u"usage-stat-cost"_s),
            (QStringList{u"估算费用"_s, u"$0"_s, u"按现在的价格估算"_s}));
  EXPECT_EQ(stat(u"usage-stat-ttfb"_s), (QStringList{u"平均首字"_s, u"0 ms"_s}));
  EXPECT_FALSE(has(u"usage-chart"_s));
  EXPECT_FALSE(has(u"usage-unpriced"_s));
  EXPECT_EQ(count(u"这段时间没有请求"_s), 2);
  EXPECT_TRUE(shows(u"还没有请求"_s));
}

TEST_F(UsageTab, AWeekWithTrafficTodayChartsSevenDays) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0});
  EXPECT_EQ(chat("alpha"), 200);
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(stat(u"usage-stat-requests"_s), (QStringList{u"请求"_s, u"2"_s, u"成功率 100%"_s}));
  ASSERT_TRUE(has(u"usage-chart"_s));
  const auto report = zirozuru::app_engine().usage_report(usage::Range::week);
  ASSERT_EQ(report.days.size(), 7u);
  const std::string today = report.days.back().first.substr(5);
  // 2 × 1500 tokens; 3000 / 7 = 428.
  EXPECT_EQ(text_of(u"usage-chart-hint"_s).toStdString(),
            fmt::format("峰值 3.0K({}) · 日均 428", today));
  click(u"usage-metric-1"_s);
  // 2 × $0.0048 = $0.0096; / 7 = 1371 millionths.
  EXPECT_EQ(text_of(u"usage-chart-hint"_s).toStdString(),
            fmt::format("峰值 $0.0096({}) · 日均 $0.0014", today));
  EXPECT_EQ(text_of(u"usage-provider-text-0"_s), u"2 次 · 3.0K tokens · $0.0096"_s);
  EXPECT_EQ(find<QProgressBar>(u"usage-model-0"_s)->value(),
            find<QProgressBar>(u"usage-model-0"_s)->maximum());
}

TEST_F(UsageTab, UnpricedDeletedAndUnroutedRequests) {
  gateway_on();
  const std::string gone = add_provider("Old", upstream, {"zz-unpriced-model"});
  EXPECT_EQ(chat("zz-unpriced-model"), 200);
  EXPECT_GE(chat("zz-no-such-model"), 400);
  zirozuru::app_engine().delete_provider(gone);
  pulse();
  const QStringList cost = stat(u"usage-stat-cost"_s);
  ASSERT_EQ(cost.size(), 3);
  EXPECT_TRUE(cost[1].endsWith(u"+"_s)) << cost[1].toStdString();
  EXPECT_EQ(cost[2], u"另有 1 次请求没有价格"_s);
  EXPECT_TRUE(has(u"usage-unpriced"_s));
  EXPECT_TRUE(shows(u"已删除的服务商"_s));
  EXPECT_TRUE(shows(u"没选到服务商(出错的请求)"_s));
  click(u"usage-prices"_s);
  EXPECT_EQ(top_id(), u"prices-page"_s);
}

TEST_F(UsageTab, RecentRowsOpenTheirDetailAndFilterFailures) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha", {{"user-agent", "codex_cli_rs/0.50"}}), 200);
  pulse();
  EXPECT_TRUE(shows(u"点一条看详情:试过哪些服务商、费用、遮蔽了什么。"_s));
  ASSERT_TRUE(has(u"usage-row-0"_s));
  EXPECT_FALSE(has(u"usage-row-1"_s));
  const QStringList row = label_texts(find(u"usage-row-0"_s));
  ASSERT_GE(row.size(), 4);
  EXPECT_EQ(row[1], u"alpha"_s);
  EXPECT_EQ(row[2], u"200"_s);
  EXPECT_TRUE(row[3].startsWith(u"Codex · Fake · 输入 1.2K 输出 300 · "_s)) << row[3].toStdString();

  click(u"usage-failed"_s);
  EXPECT_FALSE(has(u"usage-row-0"_s));
  EXPECT_TRUE(shows(u"没有失败的请求"_s));
  upstream.reply(json(500, R"({"error":{"message":"upstream broke"}})"));
  EXPECT_GE(chat("alpha"), 500);
  pulse();
  ASSERT_TRUE(has(u"usage-row-0"_s));
  EXPECT_FALSE(has(u"usage-row-1"_s));
  click(u"usage-failed"_s);
  EXPECT_TRUE(has(u"usage-row-1"_s));

  click(u"usage-row-1"_s);
  EXPECT_EQ(top_id(), u"request-page"_s);
  auto* detail = qobject_cast<pages::request::RequestPage*>(top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record().tool, "Codex");
  EXPECT_EQ(detail->record().status, 200);
  EXPECT_EQ(text_of(u"request-cost"_s), u"没有价格,没算进费用"_s);
  click(u"back"_s);
  EXPECT_EQ(top_id(), u"usage-page"_s);
}

TEST_F(UsageTab, RequestDetailShowsFailOverAndFindings) {
  gateway_on();
  upstream.handle([](const fake::Seen& seen) {
    if (seen.header("authorization") == "Bearer sk-first")
      return json(500, R"({"error":{"message":"boom"}})");
    return completion();
  });
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0}, {"sk-first", "sk-second"});
  model::Policies policies;
  policies.mask.secrets = model::MaskMode::mask;
  policies.mask.personal = model::MaskMode::warn;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(policies));
  EXPECT_EQ(chat("alpha", {}, {},
                 "key sk-proj-Abcdefghijklmnopqrstuvwxyz0123456789ABCD mail ada@example.com"),
            200);
  const auto record = zirozuru::app_engine().recent(1).at(0);
  ASSERT_EQ(record.trace.size(), 2u);
  ASSERT_FALSE(record.masked.empty());
  pulse();
  ASSERT_TRUE(has(u"usage-row-0"_s));
  EXPECT_EQ(label_texts(find(u"usage-row-0"_s)).at(2), u"已遮蔽"_s);
  click(u"usage-row-0"_s);
  ASSERT_EQ(top_id(), u"request-page"_s);
  EXPECT_EQ(text_of(u"request-attempts"_s), u"前面的失败了,所以换了下一个。"_s);
  EXPECT_TRUE(text_of(u"request-hop-0"_s).startsWith(u"Fake · alpha · Key 1 · "_s))
      << text_of(u"request-hop-0"_s).toStdString();
  EXPECT_TRUE(text_of(u"request-hop-1"_s).startsWith(u"Fake · alpha · Key 2 · "_s));
  EXPECT_EQ(text_of(u"request-cost"_s).toStdString(),
            util::money(*zirozuru::app_engine().request_cost(record)));
  for (std::size_t i = 0; i < record.masked.size(); ++i) {
    const QString text = text_of(QString(u"request-finding-%1"_s).arg(i));
    EXPECT_EQ(text.toStdString(), pages::request::finding_text(record.masked[i]));
  }
  EXPECT_TRUE(label_texts(top()).contains(u"本地密钥"_s));
  EXPECT_FALSE(label_texts(top()).contains(u"上游模型"_s));
}

TEST_F(UsageTab, ARequestRefusedForAFindingSaysSoInItsDetail) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  model::Policies policies;
  policies.mask.secrets = model::MaskMode::mask;
  policies.mask.personal = model::MaskMode::block;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(policies));
  EXPECT_EQ(
      chat("alpha", {}, {},
           "key sk-proj-Abcdefghijklmnopqrstuvwxyz0123456789ABCD mail zhang.san@corp-mail.cn"),
      400);
  const auto record = zirozuru::app_engine().recent(1).at(0);
  ASSERT_EQ(record.masked.size(), 2u);
  nav().push(shell::sub::RequestPage{record});
  ASSERT_EQ(top_id(), u"request-page"_s);
  EXPECT_TRUE(text_of(u"request-finding-0"_s).endsWith(u" · 已换成占位符"_s))
      << text_of(u"request-finding-0"_s).toStdString();
  EXPECT_EQ(
      text_of(u"request-finding-1"_s),
      QString(u"%1 位 · 拦截了,请求没有发出"_s).arg(QString(u"zhang.san@corp-mail.cn"_s).size()));
  // Each finding's badge stands before its text: red for the one that stopped the request.
  const auto badge_tone = [this](const QString& id) {
    return find(id)->parentWidget()->findChild<QLabel*>()->property("tone").toString();
  };
  EXPECT_EQ(badge_tone(u"request-finding-0"_s),
            QString::fromLatin1(zirozuru_ui::kit::tone_key(zirozuru_ui::kit::Tone::accent)));
  EXPECT_EQ(badge_tone(u"request-finding-1"_s),
            QString::fromLatin1(zirozuru_ui::kit::tone_key(zirozuru_ui::kit::Tone::danger)));
}

TEST_F(UsageTab, RequestDetailLeavesOutWhatTheRecordLacks) {
  gateway::RequestRecord r;
  r.ts = 1'750'000'000'000;
  r.model = "zz-unpriced-model";
  r.upstream_model = "ZZ-Unpriced-Model";
  r.status = 204;
  r.input = 1'234'567;
  nav().push(shell::sub::RequestPage{r});
  ASSERT_EQ(top_id(), u"request-page"_s);
  QStringList texts = label_texts(top());
  EXPECT_TRUE(texts.contains(u"上游模型"_s));
  EXPECT_TRUE(texts.contains(u"ZZ-Unpriced-Model"_s));
  EXPECT_TRUE(texts.contains(u"本地密钥"_s));
  EXPECT_TRUE(texts.contains(u"1,234,567"_s));
  EXPECT_TRUE(texts.contains(u"204"_s));
  for (const QString& absent : {u"工具"_s, u"服务商"_s, u"缓存命中(含在输入里)"_s,
                                u"思考(含在输出里)"_s, u"首字节"_s, u"试过的候选"_s, u"隐私遮蔽"_s})
    EXPECT_FALSE(texts.contains(absent)) << absent.toStdString();
  EXPECT_EQ(text_of(u"request-cost"_s), u"没有价格,没算进费用"_s);

  r.status = 0;
  r.upstream_model = "zz-unpriced-model";
  r.error = "连不上上游:Connection refused";
  nav().push(shell::sub::RequestPage{r});
  texts = label_texts(top());
  EXPECT_FALSE(texts.contains(u"上游模型"_s));
  EXPECT_TRUE(texts.contains(u"失败"_s));
  EXPECT_TRUE(texts.contains(u"连不上上游:Connection refused"_s));
  EXPECT_EQ(text_of(u"request-cost"_s), u"—"_s);
}

TEST_F(UsageTab, ClearingEmptiesEverything) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(stat(u"usage-stat-requests"_s).at(1), u"1"_s);
  answer(true);
  click(u"usage-clear"_s);
  EXPECT_EQ(last_confirm_title(), u"清空用量记录?"_s);
  EXPECT_TRUE(toasted(u"已清空"_s));
  EXPECT_EQ(stat(u"usage-stat-requests"_s), (QStringList{u"请求"_s, u"0"_s, u"成功率 100%"_s}));
  EXPECT_EQ(stat(u"usage-stat-output"_s).at(1), u"0"_s);
  EXPECT_TRUE(shows(u"还没有请求"_s));
  EXPECT_TRUE(zirozuru::app_engine().recent(10).empty());
}

TEST_F(UsageTab, ExportsGoToTheClipboardAndDownloads) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha"), 200);
  const auto downloads = test_home() / "Downloads";
  std::filesystem::remove_all(downloads);

  // The export is made and saved on the engine's thread: its toast says when it is done.
  const auto exported = [&](const QString& id) {
    toasts.clear();
    click(id);
    return qt_test::wait_for([&] { return !toasts.all().empty(); });
  };
  ASSERT_TRUE(exported(u"usage-export-usage"_s));
  const QString csv = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(csv.startsWith(u"日期,服务商,模型,请求,失败,输入,输出,缓存读,缓存写,估算费用(USD)"_s))
      << csv.toStdString();
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(downloads))
    files.push_back(f.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(zirozuru-usage-\d{8}-\d{6}\.csv)")))
      << files[0];
  EXPECT_EQ(toasts.last().toStdString(), "已复制用量,并存到「下载」文件夹:" + files[0]);
  std::ifstream saved(downloads / files[0]);
  std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(QString::fromStdString(content), csv);

  ASSERT_TRUE(exported(u"usage-export-requests"_s));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(
      u"时间,工具,访问密钥,模型,服务商,上游模型,状态,流式"_s));
  EXPECT_TRUE(
      toasts.last().startsWith(u"已复制请求记录,并存到「下载」文件夹:zirozuru-requests-"_s));

  // A Downloads "folder" that is a file: the CSV is still on the clipboard, and the toast says only that.
  std::filesystem::remove_all(downloads);
  std::ofstream(downloads) << "not a folder";
  ASSERT_TRUE(exported(u"usage-export-usage"_s));
  EXPECT_EQ(toasts.last(), u"已复制用量(CSV)"_s);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(u"日期,服务商"_s));
  std::filesystem::remove_all(downloads);
}

TEST_F(UsageTab, ARecordedRequestAddsOneRowAndLeavesTheRestAndTheFocusAlone) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha"), 200);
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  QWidget* page = top();
  QWidget* newer = find(u"usage-row-0"_s);
  QWidget* older = find(u"usage-row-1"_s);
  ASSERT_NE(newer, nullptr);
  ASSERT_NE(older, nullptr);
  const QSet<QWidget*> built = widgets_of(page);
  const QStringList texts = label_texts(page);

  // Nothing changed: nothing is built, every text stays.
  pulse();
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(label_texts(page), texts);

  auto* only_failed = find<QAbstractButton>(u"usage-failed"_s);
  only_failed->setFocus();
  ASSERT_TRUE(only_failed->hasFocus());
  pulse();
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();

  // One more request: one row on top, the others moved down as they were.
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(stat(u"usage-stat-requests"_s).at(1), u"3"_s);
  QWidget* newest = find(u"usage-row-0"_s);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(find(u"usage-row-1"_s), newer);
  EXPECT_EQ(find(u"usage-row-2"_s), older);
  EXPECT_FALSE(has(u"usage-row-3"_s));
  EXPECT_EQ(label_texts(find(u"usage-row-0"_s)).at(1), u"alpha"_s);
  for (QWidget* w : widgets_of(page) - built)
    EXPECT_TRUE(newest->parentWidget()->isAncestorOf(w) || w == newest->parentWidget())
        << "built outside the new row: " << w->metaObject()->className();

  // The switch flipped with Space filters the list and keeps the focus.
  QTest::keyClick(only_failed, Qt::Key_Space);
  qt_test::settle();
  EXPECT_TRUE(only_failed->isChecked());
  EXPECT_TRUE(shows(u"没有失败的请求"_s));
  EXPECT_FALSE(has(u"usage-row-0"_s));
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();
  QTest::keyClick(only_failed, Qt::Key_Space);
  qt_test::settle();
  EXPECT_TRUE(has(u"usage-row-2"_s));
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();

  // The row opens the record it shows now.
  click(u"usage-row-2"_s);
  ASSERT_EQ(top_id(), u"request-page"_s);
  auto* detail = qobject_cast<pages::request::RequestPage*>(top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record(), zirozuru::app_engine().recent(3).at(2));
}

TEST_F(UsageTab, AFullListKeepsEachRowOnItsRecordAndTheFocusInPlace) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  // Failures among them: a row that comes to show another record gains or loses its error line.
  for (int i = 0; i < 50; ++i) chat(i % 7 == 0 ? "nope" : "alpha");
  pulse();
  rows_show_records(50);
  std::vector<QWidget*> before;
  for (std::size_t i = 0; i < 50; ++i) before.push_back(row(i));
  QWidget* focused = before.at(3);
  focused->setFocus();
  ASSERT_TRUE(focused->hasFocus());

  // Two more: the two oldest rows leave, the others move down two places as they were.
  EXPECT_EQ(chat("alpha"), 200);
  chat("nope");
  pulse();
  rows_show_records(50);
  for (std::size_t i = 0; i + 2 < 50; ++i) EXPECT_EQ(row(i + 2), before[i]) << "row " << i;
  EXPECT_TRUE(focused->hasFocus()) << QApplication::focusWidget();

  // The focused row is the oldest and leaves: the focus stays on the page, away from the rail.
  row(49)->setFocus();
  ASSERT_TRUE(row(49)->hasFocus());
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  rows_show_records(50);
  QWidget* focus = QApplication::focusWidget();
  EXPECT_TRUE(focus == top() || top()->isAncestorOf(focus)) << focus;

  // A row opens the record it shows now.
  click(u"usage-row-1"_s);
  ASSERT_EQ(top_id(), u"request-page"_s);
  auto* detail = qobject_cast<pages::request::RequestPage*>(top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record(), zirozuru::app_engine().recent(2).at(1));
}

// Records of an old log may share an id (or have none): each still has its own row, and those
// whose id comes on top again keep theirs.
TEST_F(UsageTab, RecordsSharingAnIdEachKeepTheirOwnRow) {
  const auto record = [](std::string id, std::string model) {
    gateway::RequestRecord r;
    r.ts = 1'700'000'000'000;
    r.id = std::move(id);
    r.model = std::move(model);
    r.provider_id = "p";
    r.provider_name = "P";
    r.upstream_model = r.model;
    r.status = 200;
    engine::Testing::inner(zirozuru::app_engine())->gateway->sink().record(std::move(r));
  };
  record("", "甲");
  record("", "乙");
  record("same", "丙");
  record("same", "丁");
  pulse();
  rows_show_records(4);
  std::vector<QWidget*> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(row(i));
  record("", "戊");
  pulse();
  rows_show_records(5);
  EXPECT_EQ(row(1), before[0]);
  EXPECT_EQ(row(2), before[1]);
}

// Rows stay on their records while what a record shows changes in place (its cost, after a price
// change), and a request that moves every row down lays them out one under the other at once.
TEST_F(UsageTab, RowsFollowTheirRecordsFiguresAndStackAfterARequest) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chat("alpha"), 200);
  pulse();
  rows_show_records(3);
  std::vector<QWidget*> before;
  std::vector<QStringList> shown;
  for (std::size_t i = 0; i < 3; ++i) {
    before.push_back(row(i));
    shown.push_back(label_texts(row(i)));
  }

  model::Provider p = zirozuru::app_engine().config().providers.at(0);
  p.models.at(0).price = model::Price{4, 16, 0, 0};
  ASSERT_TRUE(zirozuru::app_engine().save_provider(p));
  pulse();
  rows_show_records(3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(row(i), before[i]) << "row " << i;
    EXPECT_NE(label_texts(row(i)), shown[i]) << "row " << i;
  }

  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  rows_show_records(4);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(row(i + 1), before[i]) << "row " << i;
  // Each row stands under the one before it past the list's 1 px dividing line, the first at
  // the list's top.
  QWidget* list = row(0)->parentWidget()->parentWidget()->parentWidget();
  int top = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    QWidget* drawn = row(i)->parentWidget();
    const QRect at(drawn->mapTo(list, QPoint(0, 0)), drawn->size());
    EXPECT_EQ(at.top(), top) << "row " << i;
    EXPECT_GT(at.height(), 0) << "row " << i;
    EXPECT_EQ(at.width(), list->width()) << "row " << i;
    top = at.bottom() + 2;
  }
  EXPECT_EQ(list->height(), top - 1);
}

// Texts without a space never make a page wider than its column, in a wide window or a narrow
// one: a model name asked for through a wildcard route (按模型 and the rows), a long upstream
// error (the rows, cut with "…", and the request's detail, wrapped anywhere).
TEST_F(UsageTab, LongUnbrokenTextsNeverWidenThePage) {
  gateway_on();
  const std::string provider = add_provider("Fake", upstream, {"alpha"});
  model::Route route;
  route.name = "long-*";
  route.targets = {model::RouteTarget{provider, "", 1}};
  ASSERT_TRUE(zirozuru::app_engine().save_route(route));
  const std::string model = "long-" + std::string(160, 'x');
  EXPECT_EQ(chat(model), 200);
  upstream.reply(json(500, R"({"error":{"message":")" + std::string(300, 'E') + R"("}})"));
  EXPECT_GE(chat("alpha"), 500);
  pulse();
  ASSERT_GT(text_of(u"usage-model-text-0"_s).size(), 0);
  const auto error_line = [this] {
    QLabel* error = nullptr;
    for (auto* l : find(u"usage-row-0"_s)->findChildren<QLabel*>())
      if (l->isVisible() && l->text().contains(u"EEEE"_s)) error = l;
    return error;
  };
  for (const int width : {1060, 400}) {
    SCOPED_TRACE(width);
    window.resize(width);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    QLabel* error = error_line();
    ASSERT_NE(error, nullptr);
    EXPECT_LT(error->width(), error->fontMetrics().horizontalAdvance(error->text()))
        << "cut, with its …";
  }
  click(u"usage-row-0"_s);
  ASSERT_EQ(top_id(), u"request-page"_s);
  for (const int width : {1060, 400}) {
    SCOPED_TRACE(width);
    window.resize(width);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
  }
}

// `names` in the order a screen reader first meets them in `read`.
QStringList first_met(const QStringList& read, const QStringList& names) {
  QStringList out;
  for (const QString& r : read)
    for (const QString& n : names)
      if (r.startsWith(n) && !out.contains(n)) out << n;
  return out;
}

// Screen readers meet the recent requests newest first, and the busiest provider and model first,
// as the lists are drawn, also after a later request changed their order.
TEST_F(UsageTab, ScreenReadersMeetTheListsInTheOrderTheyAreDrawn) {
  gateway_on();
  add_provider("甲", upstream, {"alpha"});
  add_provider("乙", upstream, {"beta"});
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(chat("beta"), 200);
  EXPECT_EQ(chat("beta"), 200);
  pulse();
  const auto list_of = [this](const QString& id) {
    return find(id)->parentWidget()->parentWidget();
  };
  const QStringList models{u"alpha"_s, u"beta"_s};
  EXPECT_EQ(first_met(qt_test::reading_order(list_of(u"usage-row-0"_s)), models),
            (QStringList{u"beta"_s, u"alpha"_s}));
  EXPECT_EQ(first_met(qt_test::reading_order(list_of(u"usage-model-0"_s)), models),
            (QStringList{u"beta"_s, u"alpha"_s}));
  EXPECT_EQ(first_met(qt_test::reading_order(list_of(u"usage-provider-0"_s)), {u"甲"_s, u"乙"_s}),
            (QStringList{u"乙"_s, u"甲"_s}));
  // The bars are named by their row, not by their element id.
  EXPECT_EQ(find(u"usage-model-1"_s)->accessibleName(), u"alpha"_s);

  // alpha overtakes beta: the share rows swap, on screen and for the reader.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(first_met(qt_test::reading_order(list_of(u"usage-model-0"_s)), models),
            (QStringList{u"alpha"_s, u"beta"_s}));
  EXPECT_EQ(first_met(qt_test::reading_order(list_of(u"usage-provider-0"_s)), {u"甲"_s, u"乙"_s}),
            (QStringList{u"甲"_s, u"乙"_s}));
}

// The faint fill under the pointer goes with the pointer: a row that a new request pushed down
// from under a still pointer is drawn without it.
TEST_F(UsageTab, TheHoverFillLeavesARowThatMovedAwayFromThePointer) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha"), 200);
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  QWidget* row = find(u"usage-row-0"_s);
  ASSERT_NE(row, nullptr);
  // In the row's top margin, clear of its texts.
  const QPoint at(row->width() / 2, 3);
  const auto filled = [&] {
    return row->grab().toImage().pixelColor(at) !=
           find(u"usage-row-1"_s)->grab().toImage().pixelColor(at);
  };
  // The list stands below the fold: brought up, with the pointer resting on its first row.
  qobject_cast<QScrollArea*>(top())->ensureWidgetVisible(row, 0, 200);
  qt_test::settle();
  QCursor::setPos(row->mapToGlobal(at));
  QTest::mouseMove(row, at);
  ASSERT_TRUE(qt_test::wait_for([&] { return row->underMouse(); }));
  ASSERT_TRUE(filled()) << "hovered, the row is filled";

  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  ASSERT_EQ(find(u"usage-row-1"_s), row);
  EXPECT_FALSE(row->grab().toImage().pixelColor(at) !=
               find(u"usage-row-2"_s)->grab().toImage().pixelColor(at))
      << "moved away from the pointer, the row is drawn plain";
}

TEST_F(UsageTab, TheRequestDetailRendersInPlace) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0});
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  click(u"usage-row-0"_s);
  ASSERT_EQ(top_id(), u"request-page"_s);
  QWidget* page = top();
  const QSet<QWidget*> built = widgets_of(page);
  const QStringList texts = label_texts(page);
  pulse();
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(label_texts(page), texts);

  // Only the cost follows the prices.
  const auto record = zirozuru::app_engine().recent(1).at(0);
  const QString old_cost = text_of(u"request-cost"_s);
  model::Provider p = zirozuru::app_engine().config().providers.at(0);
  p.models.at(0).price = model::Price{4, 16, 0, 0};
  ASSERT_TRUE(zirozuru::app_engine().save_provider(p));
  pulse();
  EXPECT_EQ(text_of(u"request-cost"_s).toStdString(),
            util::money(*zirozuru::app_engine().request_cost(record)));
  EXPECT_NE(text_of(u"request-cost"_s), old_cost);
  EXPECT_EQ(widgets_of(page), built);
}

}  // namespace
}  // namespace zirozuru::testing
