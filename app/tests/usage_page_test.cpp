// The usage tab and the request detail over real gateway traffic: figures, chart, shares,
// recent requests with the failure filter, clearing, and the CSV exports into Downloads.

#include "usage_support.hpp"

#include "util/money.hpp"
#include "pages/request.hpp"
#include "pages/usage.hpp"
#include "kit/controls.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>

#include <fstream>
#include <regex>

namespace zirozuru::testing {
namespace {

namespace qt_test = zirozuru_ui::qt_test;

struct UsageTab : PageTest {
  Scripted upstream;

  UsageTab() {
    upstream.reply(completion());
    nav().tab(shell::Tab::usage);
  }

  QStringList stat(const QString& id) const { return label_texts(find(id)); }
  int count(const QString& text) const { return static_cast<int>(label_texts(top()).count(text)); }
  bool shows(const QString& text) const { return count(text) > 0; }
};

TEST_F(UsageTab, AnEmptyLedgerShowsZerosAndEmptyLists) {
  EXPECT_TRUE(find<QAbstractButton>("usage-range-1")->isChecked());
  click("usage-range-0");
  EXPECT_TRUE(find<QAbstractButton>("usage-range-0")->isChecked());
  EXPECT_EQ(stat("usage-stat-requests"), (QStringList{"请求", "0", "成功率 100%"}));
  EXPECT_EQ(stat("usage-stat-cost"), (QStringList{"估算费用", "$0", "按现在的价格估算"}));
  EXPECT_EQ(stat("usage-stat-ttfb"), (QStringList{"平均首字", "0 ms"}));
  EXPECT_FALSE(has("usage-chart"));
  EXPECT_FALSE(has("usage-unpriced"));
  EXPECT_EQ(count("这段时间没有请求"), 2);
  EXPECT_TRUE(shows("还没有请求"));
}

TEST_F(UsageTab, AWeekWithTrafficTodayChartsSevenDays) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0});
  EXPECT_EQ(chat("alpha"), 200);
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(stat("usage-stat-requests"), (QStringList{"请求", "2", "成功率 100%"}));
  ASSERT_TRUE(has("usage-chart"));
  const auto report = zirozuru::app_engine().usage_report(1);
  ASSERT_EQ(report.days.size(), 7u);
  const std::string today = report.days.back().first.substr(5);
  // 2 × 1500 tokens; 3000 / 7 = 428.
  EXPECT_EQ(text_of("usage-chart-hint").toStdString(), fmt::format("峰值 3.0K({}) · 日均 428", today));
  click("usage-metric-1");
  // 2 × $0.0048 = $0.0096; / 7 = 1371 millionths.
  EXPECT_EQ(text_of("usage-chart-hint").toStdString(), fmt::format("峰值 $0.0096({}) · 日均 $0.0014", today));
  EXPECT_EQ(text_of("usage-provider-text-0"), "2 次 · 3.0K tokens · $0.0096");
  EXPECT_EQ(find<QProgressBar>("usage-model-0")->value(), find<QProgressBar>("usage-model-0")->maximum());
}

TEST_F(UsageTab, UnpricedDeletedAndUnroutedRequests) {
  gateway_on();
  const std::string gone = add_provider("Old", upstream, {"zz-unpriced-model"});
  EXPECT_EQ(chat("zz-unpriced-model"), 200);
  EXPECT_GE(chat("zz-no-such-model"), 400);
  zirozuru::app_engine().delete_provider(gone);
  pulse();
  const QStringList cost = stat("usage-stat-cost");
  ASSERT_EQ(cost.size(), 3);
  EXPECT_TRUE(cost[1].endsWith("+")) << cost[1].toStdString();
  EXPECT_EQ(cost[2], "另有 1 次请求没有价格");
  EXPECT_TRUE(has("usage-unpriced"));
  EXPECT_TRUE(shows("已删除的服务商"));
  EXPECT_TRUE(shows("没选到服务商(出错的请求)"));
  click("usage-prices");
  EXPECT_EQ(top_id(), "prices-page");
}

TEST_F(UsageTab, RecentRowsOpenTheirDetailAndFilterFailures) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha", {{"user-agent", "codex_cli_rs/0.50"}}), 200);
  pulse();
  EXPECT_TRUE(shows("点一条看详情:试过哪些服务商、费用、遮蔽了什么。"));
  ASSERT_TRUE(has("usage-row-0"));
  EXPECT_FALSE(has("usage-row-1"));
  const QStringList row = label_texts(find("usage-row-0"));
  ASSERT_GE(row.size(), 4);
  EXPECT_EQ(row[1], "alpha");
  EXPECT_EQ(row[2], "200");
  EXPECT_TRUE(row[3].startsWith("Codex · Fake · 输入 1.2K 输出 300 · ")) << row[3].toStdString();

  click("usage-failed");
  EXPECT_FALSE(has("usage-row-0"));
  EXPECT_TRUE(shows("没有失败的请求"));
  upstream.reply(json(500, R"({"error":{"message":"upstream broke"}})"));
  EXPECT_GE(chat("alpha"), 500);
  pulse();
  ASSERT_TRUE(has("usage-row-0"));
  EXPECT_FALSE(has("usage-row-1"));
  click("usage-failed");
  EXPECT_TRUE(has("usage-row-1"));

  click("usage-row-1");
  EXPECT_EQ(top_id(), "request-page");
  auto* detail = qobject_cast<pages::request::RequestPage*>(top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record().tool, "Codex");
  EXPECT_EQ(detail->record().status, 200);
  EXPECT_EQ(text_of("request-cost"), "没有价格,没算进费用");
  click("back");
  EXPECT_EQ(top_id(), "usage-page");
}

TEST_F(UsageTab, RequestDetailShowsFailOverAndFindings) {
  gateway_on();
  upstream.handle([](const fake::Seen& seen) {
    if (seen.header("authorization") == "Bearer sk-first") return json(500, R"({"error":{"message":"boom"}})");
    return completion();
  });
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0}, {"sk-first", "sk-second"});
  model::Policies policies;
  policies.mask.secrets = model::MaskMode::mask;
  policies.mask.personal = model::MaskMode::warn;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(policies));
  EXPECT_EQ(chat("alpha", {}, {}, "key sk-proj-Abcdefghijklmnopqrstuvwxyz0123456789ABCD mail ada@example.com"), 200);
  const auto record = zirozuru::app_engine().recent(1).at(0);
  ASSERT_EQ(record.trace.size(), 2u);
  ASSERT_FALSE(record.masked.empty());
  pulse();
  ASSERT_TRUE(has("usage-row-0"));
  EXPECT_EQ(label_texts(find("usage-row-0")).at(2), "已遮蔽");
  click("usage-row-0");
  ASSERT_EQ(top_id(), "request-page");
  EXPECT_EQ(text_of("request-attempts"), "前面的失败了,所以换了下一个。");
  EXPECT_TRUE(text_of("request-hop-0").startsWith("Fake · alpha · Key 1 · ")) << text_of("request-hop-0").toStdString();
  EXPECT_TRUE(text_of("request-hop-1").startsWith("Fake · alpha · Key 2 · "));
  EXPECT_EQ(text_of("request-cost").toStdString(), util::money(*zirozuru::app_engine().request_cost(record)));
  for (std::size_t i = 0; i < record.masked.size(); ++i) {
    const QString text = text_of(QString("request-finding-%1").arg(i));
    EXPECT_EQ(text.toStdString(), pages::request::finding_text(record.masked[i]));
  }
  EXPECT_TRUE(label_texts(top()).contains("本地密钥"));
  EXPECT_FALSE(label_texts(top()).contains("上游模型"));
}

TEST_F(UsageTab, ARequestRefusedForAFindingSaysSoInItsDetail) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  model::Policies policies;
  policies.mask.secrets = model::MaskMode::mask;
  policies.mask.personal = model::MaskMode::block;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(policies));
  EXPECT_EQ(chat("alpha", {}, {}, "key sk-proj-Abcdefghijklmnopqrstuvwxyz0123456789ABCD mail zhang.san@corp-mail.cn"), 400);
  const auto record = zirozuru::app_engine().recent(1).at(0);
  ASSERT_EQ(record.masked.size(), 2u);
  nav().push(shell::sub::RequestPage{record});
  ASSERT_EQ(top_id(), "request-page");
  EXPECT_TRUE(text_of("request-finding-0").endsWith(" · 已换成占位符")) << text_of("request-finding-0").toStdString();
  EXPECT_EQ(text_of("request-finding-1"), QString("%1 位 · 拦截了,请求没有发出").arg(QString("zhang.san@corp-mail.cn").size()));
}

TEST_F(UsageTab, RequestDetailLeavesOutWhatTheRecordLacks) {
  gateway::RequestRecord r;
  r.ts = 1'750'000'000'000;
  r.model = "zz-unpriced-model";
  r.upstream_model = "ZZ-Unpriced-Model";
  r.status = 204;
  r.input = 1'234'567;
  nav().push(shell::sub::RequestPage{r});
  ASSERT_EQ(top_id(), "request-page");
  QStringList texts = label_texts(top());
  EXPECT_TRUE(texts.contains("上游模型"));
  EXPECT_TRUE(texts.contains("ZZ-Unpriced-Model"));
  EXPECT_TRUE(texts.contains("本地密钥"));
  EXPECT_TRUE(texts.contains("1,234,567"));
  EXPECT_TRUE(texts.contains("204"));
  for (const char* absent : {"工具", "服务商", "缓存命中(含在输入里)", "思考(含在输出里)", "首字节", "试过的候选", "隐私遮蔽"})
    EXPECT_FALSE(texts.contains(absent)) << absent;
  EXPECT_EQ(text_of("request-cost"), "没有价格,没算进费用");

  r.status = 0;
  r.upstream_model = "zz-unpriced-model";
  r.error = "连不上上游:Connection refused";
  nav().push(shell::sub::RequestPage{r});
  texts = label_texts(top());
  EXPECT_FALSE(texts.contains("上游模型"));
  EXPECT_TRUE(texts.contains("失败"));
  EXPECT_TRUE(texts.contains("连不上上游:Connection refused"));
  EXPECT_EQ(text_of("request-cost"), "—");
}

TEST_F(UsageTab, ClearingEmptiesEverything) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(stat("usage-stat-requests").at(1), "1");
  answer(true);
  click("usage-clear");
  EXPECT_EQ(last_confirm_title(), "清空用量记录?");
  EXPECT_TRUE(toasted("已清空"));
  EXPECT_EQ(stat("usage-stat-requests"), (QStringList{"请求", "0", "成功率 100%"}));
  EXPECT_EQ(stat("usage-stat-output").at(1), "0");
  EXPECT_TRUE(shows("还没有请求"));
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
  ASSERT_TRUE(exported("usage-export-usage"));
  const QString csv = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(csv.startsWith("日期,服务商,模型,请求,失败,输入,输出,缓存读,缓存写,估算费用(USD)")) << csv.toStdString();
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(downloads)) files.push_back(f.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(zirozuru-usage-\d{8}-\d{6}\.csv)"))) << files[0];
  EXPECT_EQ(toasts.last().toStdString(), "已复制用量,并存到「下载」文件夹:" + files[0]);
  std::ifstream saved(downloads / files[0]);
  std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(QString::fromStdString(content), csv);

  ASSERT_TRUE(exported("usage-export-requests"));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("时间,工具,访问密钥,模型,服务商,上游模型,状态,流式"));
  EXPECT_TRUE(toasts.last().startsWith("已复制请求记录,并存到「下载」文件夹:zirozuru-requests-"));

  // A Downloads "folder" that is a file: the CSV is still on the clipboard, and the toast says only that.
  std::filesystem::remove_all(downloads);
  std::ofstream(downloads) << "not a folder";
  ASSERT_TRUE(exported("usage-export-usage"));
  EXPECT_EQ(toasts.last(), "已复制用量(CSV)");
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("日期,服务商"));
  std::filesystem::remove_all(downloads);
}

TEST_F(UsageTab, ARecordedRequestAddsOneRowAndLeavesTheRestAndTheFocusAlone) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  EXPECT_EQ(chat("alpha"), 200);
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  QWidget* page = top();
  QWidget* newer = find("usage-row-0");
  QWidget* older = find("usage-row-1");
  ASSERT_NE(newer, nullptr);
  ASSERT_NE(older, nullptr);
  const QSet<QWidget*> built = widgets_of(page);
  const QStringList texts = label_texts(page);

  // Nothing changed: nothing is built, every text stays.
  pulse();
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(label_texts(page), texts);

  auto* only_failed = find<QAbstractButton>("usage-failed");
  only_failed->setFocus();
  ASSERT_TRUE(only_failed->hasFocus());
  pulse();
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();

  // One more request: one row on top, the others moved down as they were.
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(stat("usage-stat-requests").at(1), "3");
  QWidget* newest = find("usage-row-0");
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(find("usage-row-1"), newer);
  EXPECT_EQ(find("usage-row-2"), older);
  EXPECT_FALSE(has("usage-row-3"));
  EXPECT_EQ(label_texts(find("usage-row-0")).at(1), "alpha");
  for (QWidget* w : widgets_of(page) - built)
    EXPECT_TRUE(newest->parentWidget()->isAncestorOf(w) || w == newest->parentWidget())
        << "built outside the new row: " << w->metaObject()->className();

  // The switch flipped with Space filters the list and keeps the focus.
  QTest::keyClick(only_failed, Qt::Key_Space);
  qt_test::settle();
  EXPECT_TRUE(only_failed->isChecked());
  EXPECT_TRUE(shows("没有失败的请求"));
  EXPECT_FALSE(has("usage-row-0"));
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();
  QTest::keyClick(only_failed, Qt::Key_Space);
  qt_test::settle();
  EXPECT_TRUE(has("usage-row-2"));
  EXPECT_TRUE(only_failed->hasFocus()) << QApplication::focusWidget();

  // The row opens the record it shows now.
  click("usage-row-2");
  ASSERT_EQ(top_id(), "request-page");
  auto* detail = qobject_cast<pages::request::RequestPage*>(top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record(), zirozuru::app_engine().recent(3).at(2));
}

// What a request row must show for its record: time, title, status, detail line and error.
QStringList expected_row(const gateway::RequestRecord& record) {
  const auto row = pages::usage_tab::request_row(record, zirozuru::app_engine().request_cost(record));
  QStringList out{QString::fromStdString(row.time), QString::fromStdString(row.title)};
  if (row.masked) out << "已遮蔽";
  out << QString::fromStdString(pages::request::status_look(row.status).text) << QString::fromStdString(row.line);
  if (!row.error.empty()) out << QString::fromStdString(row.error);
  return out;
}

TEST_F(UsageTab, AFullListKeepsEachRowOnItsRecordAndTheFocusInPlace) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  // Failures among them: a row that comes to show another record gains or loses its error line.
  for (int i = 0; i < 50; ++i) chat(i % 7 == 0 ? "nope" : "alpha");
  pulse();
  const auto row = [this](std::size_t i) { return find(zirozuru_ui::kit::indexed("usage-row", i)); };
  const auto rows_match_records = [&] {
    const auto records = zirozuru::app_engine().recent(50);
    ASSERT_EQ(records.size(), 50u);
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_NE(row(i), nullptr) << i;
      EXPECT_EQ(label_texts(row(i)), expected_row(records[i])) << "row " << i;
    }
    EXPECT_FALSE(has("usage-row-50"));
  };
  rows_match_records();
  std::vector<QWidget*> before;
  for (std::size_t i = 0; i < 50; ++i) before.push_back(row(i));
  QWidget* focused = before.at(3);
  focused->setFocus();
  ASSERT_TRUE(focused->hasFocus());

  // Two more: the two oldest rows leave, the others move down two places as they were.
  EXPECT_EQ(chat("alpha"), 200);
  chat("nope");
  pulse();
  rows_match_records();
  for (std::size_t i = 0; i + 2 < 50; ++i) EXPECT_EQ(row(i + 2), before[i]) << "row " << i;
  EXPECT_TRUE(focused->hasFocus()) << QApplication::focusWidget();

  // The focused row is the oldest and leaves: the focus stays on the page, away from the rail.
  row(49)->setFocus();
  ASSERT_TRUE(row(49)->hasFocus());
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  rows_match_records();
  QWidget* focus = QApplication::focusWidget();
  EXPECT_TRUE(focus == top() || top()->isAncestorOf(focus)) << focus;

  // A row opens the record it shows now.
  click("usage-row-1");
  ASSERT_EQ(top_id(), "request-page");
  auto* detail = qobject_cast<pages::request::RequestPage*>(top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record(), zirozuru::app_engine().recent(2).at(1));
}

TEST_F(UsageTab, TheRequestDetailRendersInPlace) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0});
  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  click("usage-row-0");
  ASSERT_EQ(top_id(), "request-page");
  QWidget* page = top();
  const QSet<QWidget*> built = widgets_of(page);
  const QStringList texts = label_texts(page);
  pulse();
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(label_texts(page), texts);

  // Only the cost follows the prices.
  const auto record = zirozuru::app_engine().recent(1).at(0);
  const QString old_cost = text_of("request-cost");
  model::Provider p = zirozuru::app_engine().config().providers.at(0);
  p.models.at(0).price = model::Price{4, 16, 0, 0};
  ASSERT_TRUE(zirozuru::app_engine().save_provider(p));
  pulse();
  EXPECT_EQ(text_of("request-cost").toStdString(), util::money(*zirozuru::app_engine().request_cost(record)));
  EXPECT_NE(text_of("request-cost"), old_cost);
  EXPECT_EQ(widgets_of(page), built);
}

}  // namespace
}  // namespace zirozuru::testing
