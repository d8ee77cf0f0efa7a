// The privacy page on a real engine: the try-out, saving, the recent list, leaving.

#include "engine/testing.hpp"
#include "policy_support.hpp"

#include "census.hpp"
#include "engine/inner.hpp"
#include "gateway/shared.hpp"
#include "kit/controls.hpp"
#include "pages/privacy.hpp"
#include "shots.hpp"

#include <QTextCursor>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

const QString kEmail = QStringLiteral("zhang.san@corp-mail.cn");

// Records a finished request through the engine's own sink, as the gateway does.
void record(std::int64_t ts, std::string model, std::vector<std::string> kinds) {
  // Derives the id from ts, so a test has to give each record its own ts to keep the ids apart: ts
  // 1000 becomes "req-1000".
  gateway::RequestRecord r;
  r.ts = ts;
  r.id = "req-" + std::to_string(ts);
  r.model = std::move(model);
  r.provider_id = "p";
  r.provider_name = "P";
  // Copies r.model rather than the parameter, which was moved from when r.model was set and no
  // longer holds the name.
  r.upstream_model = r.model;
  r.status = 200;
  // A kind named twice gives two notes, which is how a test gets a count such as "×2" in the
  // recent list.
  for (auto& k : kinds) r.masked.push_back(gateway::MaskNote{std::move(k), 12, "", false});
  engine::Testing::inner(zirozuru::app_engine())->gateway->sink().record(std::move(r));
}

// Fixture for the tests below. open() puts the page on top of the navigation, and the readers look
// only under top(), so they describe whichever page is in front when they run.
struct PrivacyPage : PolicyPageTest {
  // The ASSERT returns from open() alone. After a wrong page the test body still goes on, with the
  // failure already recorded.
  void open() {
    nav().push(shell::sub::PrivacyPage{});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), u"privacy-page"_s);
  }
  // Clicks "试一试" and waits for the engine's answer.
  void try_it() const {
    click(u"mask-try"_s);
    // The page's own trying() flag tells when the answer is in. Without this wait a check could
    // still read the previous result.
    auto* page = qobject_cast<pages::privacy::PrivacyPage*>(top());
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !page->trying(); }));
  }
  // Finds the result label by its "zz" property and skips hidden ones, so a label kept but hidden
  // counts as no result. Returns null when there is none.
  QLabel* snippet() const {
    for (QLabel* l : top()->findChildren<QLabel*>())
      if (l->isVisibleTo(top()) && l->property("zz").toString() == QLatin1String("snippet"))
        return l;
    return nullptr;
  }
  // An empty string stands both for no visible result and for a result with no text.
  QString masked_text() const {
    QLabel* l = snippet();
    return l != nullptr ? l->text() : QString();
  }
  QStringList badges() const {
    QStringList out;
    for (QLabel* l : top()->findChildren<QLabel*>())
      if (l->isVisibleTo(top()) && l->property("zz").toString() == QLatin1String("badge"))
        out << l->text();
    return out;
  }
  // The tone of each visible badge, as the style sheet reads it.
  QStringList badge_tones() const {
    // Uses the same filter and walk as badges(), so entry i here belongs to entry i there.
    QStringList out;
    for (QLabel* l : top()->findChildren<QLabel*>())
      if (l->isVisibleTo(top()) && l->property("zz").toString() == QLatin1String("badge"))
        out << l->property("tone").toString();
    return out;
  }
  static QString tone(zirozuru_ui::kit::Tone t) {
    return QString::fromLatin1(zirozuru_ui::kit::tone_key(t));
  }
};

TEST_F(PrivacyPage, TryOut) {
  open();
  // Nothing has been typed yet: the page answers with a failure toast and shows no result, so
  // there is no answer to wait for.
  click(u"mask-try"_s);
  EXPECT_EQ(toasts.last(), u"先在上面写一段要试的文字"_s);
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(masked_text().isEmpty());

  const QString sample = QString(u"请联系 %1 ,谢谢"_s).arg(kEmail);
  put(u"mask-sample"_s, sample);
  try_it();
  EXPECT_EQ(masked_text(), sample);
  EXPECT_TRUE(shows(u"三类都是「关闭」,什么也不会遮蔽。"_s));

  // One category switched on is enough to get past the "all off" message. This sample holds
  // nothing to find, so the other message is due.
  click(u"mask-secrets-1"_s);
  put(u"mask-sample"_s, u"今天天气不错"_s);
  try_it();
  EXPECT_TRUE(shows(u"没有命中任何内容。"_s));

  // The number at the end of a segment's id is the mode: 0 off, 1 mask, 2 warn, 3 block. Personal
  // data is now blocked, while secrets stay masked from the step before.
  click(u"mask-personal-3"_s);
  put(u"mask-sample"_s, sample);
  try_it();
  EXPECT_EQ(notices(), QStringList{u"这段话会被拦截,命中了:邮箱"_s});
  EXPECT_EQ(badges(), QStringList{u"邮箱"_s});
  // What stops the request is red, as the red notice above it.
  EXPECT_EQ(badge_tones(), QStringList{tone(zirozuru_ui::kit::Tone::danger)});
  // Picks out the detail line under a finding by its leading length. The address has 22
  // characters, so the line starts with "22 位".
  const QStringList details = texts().filter(QRegularExpression(u"^\\d+ 位"_s));
  ASSERT_EQ(details.size(), 1);
  EXPECT_TRUE(details[0].startsWith(QString(u"%1 位"_s).arg(kEmail.size())))
      << details[0].toStdString();
  EXPECT_FALSE(details[0].contains(u"开头"_s));  // personal data keeps no head
  EXPECT_TRUE(details[0].endsWith(u" · 会被拦截,请求不会发出"_s)) << details[0].toStdString();

  // Only a warning leaves the address in and lets the request go.
  click(u"mask-personal-2"_s);
  try_it();
  EXPECT_TRUE(notices().isEmpty());
  EXPECT_EQ(masked_text(), sample);
  const QStringList warned = texts().filter(QRegularExpression(u"^\\d+ 位"_s));
  ASSERT_EQ(warned.size(), 1);
  EXPECT_TRUE(warned[0].endsWith(u" · 只提醒,没有换掉"_s)) << warned[0].toStdString();
  EXPECT_EQ(badge_tones(), QStringList{tone(zirozuru_ui::kit::Tone::warning)});

  // Masking shows the placeholder in place of the address.
  click(u"mask-personal-1"_s);
  try_it();
  EXPECT_TRUE(notices().isEmpty());
  EXPECT_FALSE(masked_text().contains(kEmail));
  // Checks only the start of the placeholder, so the test doesn't depend on what follows "EMAIL_".
  EXPECT_TRUE(masked_text().contains(u"{{EMAIL_"_s)) << masked_text().toStdString();
  EXPECT_EQ(badge_tones(), QStringList{tone(zirozuru_ui::kit::Tone::accent)});
  EXPECT_TRUE(zirozuru::app_engine().recent(10).empty());  // the try-out sends nothing anywhere
}

TEST_F(PrivacyPage, RuleErrorsShowInTheNoticeUntilFixed) {
  open();
  click(u"mask-custom-1"_s);
  put(u"mask-sample"_s, u"工号 EMP-123456 的请假单"_s);
  // Blank lines are not counted as rules: "b" stands on the third line but is reported as rule 2.
  put(u"mask-rules"_s, u"工号 = EMP-\\d{6}\n\nb"_s);
  // A plain click instead of try_it(), because the rules are checked before anything is sent and
  // the notice is there at once.
  click(u"mask-try"_s);
  EXPECT_EQ(notices(), QStringList{u"第 2 条规则缺少「=」(写成 名称 = 正则)"_s});
  type(u"mask-rules"_s, u"= x"_s);
  // Saving runs the same rule check as the try-out, and a failed check keeps the page open with
  // the edits in it.
  click(u"mask-save"_s);
  EXPECT_EQ(notices(), QStringList{u"第 1 条规则没有名称(写在「=」前面)"_s});
  EXPECT_EQ(top_id(), u"privacy-page"_s);

  put(u"mask-rules"_s, u"工号 = EMP-\\d{6}"_s);
  try_it();
  EXPECT_TRUE(notices().isEmpty());
  EXPECT_FALSE(masked_text().contains(u"EMP-123456"_s)) << masked_text().toStdString();
  EXPECT_EQ(badges().size(), 1);
}

TEST_F(PrivacyPage, SavingStoresTheMaskingAndKeepsTheRewrites) {
  // Sets policies this page does not edit. Saving has to carry them over, which the last two
  // checks on `after` compare.
  model::Policies before;
  before.system = model::SystemPrompt{true, "用中文回答", true};
  before.clamp_output = true;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(before));

  open();
  QString many;
  // Runs from 0 to 200, which makes 201 words, one more than the limit.
  for (int i = 0; i < 201; ++i) many += QString(u"词%1\n"_s).arg(i);
  put(u"mask-words"_s, many);
  click(u"mask-save"_s);
  EXPECT_EQ(notices(), QStringList{u"自定义词最多 200 个"_s});

  click(u"mask-secrets-1"_s);
  click(u"mask-personal-2"_s);
  click(u"mask-custom-3"_s);
  // The blank line is dropped and the spaces around a word are trimmed, so these three lines are
  // stored as two words.
  put(u"mask-words"_s, u"项目代号\n\n 客户名 "_s);
  // Only the first "=" separates name from pattern: "k = a=b" gives the name "k" and the pattern
  // "a=b".
  type(u"mask-rules"_s, u"k = a=b"_s);
  type(u"mask-allow"_s, u"ok@corp-mail.cn"_s);
  click(u"mask-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_NE(top_id(), u"privacy-page"_s);

  const model::Policies after = zirozuru::app_engine().policies();
  EXPECT_EQ(after.mask.secrets, model::MaskMode::mask);
  EXPECT_EQ(after.mask.personal, model::MaskMode::warn);
  EXPECT_EQ(after.mask.custom, model::MaskMode::block);
  EXPECT_EQ(after.mask.words, (std::vector<std::string>{"项目代号", "客户名"}));
  EXPECT_EQ(after.mask.rules, (std::vector<model::MaskRule>{{"k", "a=b"}}));
  EXPECT_EQ(after.mask.allow, std::vector<std::string>{"ok@corp-mail.cn"});
  EXPECT_EQ(after.system, before.system);
  EXPECT_TRUE(after.clamp_output);

  // Reopened, the page shows what was stored.
  open();
  EXPECT_EQ(text_of(u"mask-rules"_s), u"k = a=b"_s);
  // Segment 3 is block, the mode stored for the custom category above.
  EXPECT_EQ(find<zirozuru_ui::kit::Segmented>(u"mask-custom"_s)->selected(), 3);
}

TEST_F(PrivacyPage, RecentListsTheLatestTenWithFindingsNewestFirst) {
  open();
  EXPECT_TRUE(shows(u"最近的请求里还没有被遮蔽或提醒过的。"_s));

  // 20 requests, 12 of them with findings; the newest come last.
  const std::int64_t t0 = 1'750'000'000'000;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> kinds;
    // Multiples of 5 and numbers 2 above them get no findings: 0 2 5 7 10 12 15 17. That leaves
    // twelve, of which 1 and 3 are too old for the ten rows.
    if (i % 5 != 0 && i % 5 != 2) kinds = {"EMAIL", "API_KEY", "EMAIL"};
    record(t0 + i * 1000, "model-" + std::to_string(i), kinds);
  }
  // The page was open before these requests were recorded; the pulse is what brings them into the
  // list.
  pulse();
  EXPECT_FALSE(shows(u"最近的请求里还没有被遮蔽或提醒过的。"_s));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(has(QString(u"mask-recent-%1"_s).arg(i))) << i;
  EXPECT_FALSE(has(u"mask-recent-10"_s));
  // Repeats are folded into a count and a single finding carries none: two EMAIL and one API_KEY
  // read "邮箱 ×2、API Key".
  EXPECT_EQ(texts().filter(u"邮箱 ×2、API Key"_s).size(), 10);
  const QStringList times = texts().filter(QRegularExpression(u" · model-\\d+$"_s));
  ASSERT_EQ(times.size(), 10);
  EXPECT_TRUE(times.front().endsWith(u" · model-19"_s));
  EXPECT_TRUE(times.back().endsWith(u" · model-4"_s));  // 19 18 16 14 13 11 9 8 6 4

  // Row 0 is the newest request, and its button opens the request page on top of the stack.
  click(u"mask-recent-0"_s);
  ASSERT_FALSE(window.shell->stack().empty());
  EXPECT_EQ(window.shell->stack().back().kind, shell::Kind::request_page);
  EXPECT_EQ(top_id(), u"request-page"_s);
}

// Requests to models named without a space: each row's time and model stay inside the card, cut
// with "…" and whole in its tooltip, beside a whole "详情", in the narrowest window and in a usual
// one. Rows of one minute, one model and the same findings still say which one they open.
TEST_F(PrivacyPage, LongModelNamesStayInTheirRowsAndLikeRowsAreToldApart) {
  const std::int64_t t0 = 1'750'000'000'000;
  record(t0, long_latin_name("model", 35), {"EMAIL"});
  record(t0 + 1000, long_latin_name("model", 128), {"EMAIL"});
  record(t0 + 2000, "same-model", {"EMAIL"});
  record(t0 + 3000, "same-model", {"EMAIL"});
  open();
  for (const int width : {zirozuru_ui::window::kMinimumWidth, 1060}) {
    SCOPED_TRACE(width);
    window.resize(width, 900);
    // Repeated at both widths, since a row that fits at 1060 may still overflow at the minimum.
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    for (int i = 0; i < 4; ++i) {
      auto* detail = find<QPushButton>(QString(u"mask-recent-%1"_s).arg(i));
      ASSERT_NE(detail, nullptr) << i;
      // At least its size hint means the button is not squeezed. The next check maps its right
      // edge into the window to see that it is not pushed out either.
      EXPECT_GE(detail->width(), detail->sizeHint().width()) << i;
      EXPECT_LE(detail->mapTo(window.root.get(), QPoint(detail->width(), 0)).x(), width) << i;
    }
  }
  // Matches the two long names only, because the other rows read " · same-model". The 128 one was
  // recorded later and so comes first.
  const QStringList times = texts().filter(QRegularExpression(u" · model"_s));
  ASSERT_EQ(times.size(), 2);
  EXPECT_TRUE(times[0].endsWith(QString::fromStdString(long_latin_name("model", 128))));
  EXPECT_EQ(repeated_names(), QStringList{});
  // Rows 0 and 1 are the two "same-model" requests, equal in model and findings, so their names
  // must differ in something else.
  EXPECT_NE(accessible_name(u"mask-recent-0"_s), accessible_name(u"mask-recent-1"_s));
}

TEST_F(PrivacyPage, OnlyTheSettingsCountAsUnsavedEdits) {
  open();
  // The sample is no setting: leaving with text in it must not ask.
  put(u"mask-sample"_s, u"只是试试"_s);
  click(u"back"_s);
  EXPECT_NE(top_id(), u"privacy-page"_s);

  open();
  click(u"mask-secrets-2"_s);
  // The answer is set before the click that raises the question. Refusing it keeps the page open.
  answer(false);
  click(u"mask-cancel"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"privacy-page"_s);
  // Back to the stored mode: nothing to lose.
  click(u"mask-secrets-0"_s);
  click(u"mask-cancel"_s);
  EXPECT_NE(top_id(), u"privacy-page"_s);
}

TEST_F(PrivacyPage, RendersLeaveWidgetsFocusAndSelectionAlone) {
  // Recorded before the page opens, so the three rows are there from the first render.
  const std::int64_t t0 = 1'750'000'000'000;
  for (int i = 0; i < 3; ++i) record(t0 + i * 1000, "model-" + std::to_string(i), {"EMAIL"});
  open();
  click(u"mask-personal-1"_s);
  put(u"mask-sample"_s, QString(u"请联系 %1 ,谢谢"_s).arg(kEmail));
  try_it();
  ASSERT_NE(snippet(), nullptr);
  // Kept as a pointer, so later checks can tell the same label with new text from a new label with
  // the same text.
  QLabel* shown = snippet();
  shown->setSelection(0, 3);
  const QString selected = shown->selectedText();
  ASSERT_FALSE(selected.isEmpty());
  auto* sample = find<QPlainTextEdit>(u"mask-sample"_s);
  // A widget reports focus only in an active window, so the window has to be active before
  // setFocus() can be checked.
  top()->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(top()->window()));
  sample->setFocus();
  QTextCursor cursor = sample->textCursor();
  // Anchor at 1 and position at 4 select three characters, which shows a lost selection as well as
  // a moved cursor.
  cursor.setPosition(1);
  cursor.setPosition(4, QTextCursor::KeepAnchor);
  sample->setTextCursor(cursor);
  ASSERT_TRUE(sample->hasFocus()) << QApplication::focusWidget();

  // Lets any pending update happen first, so the census below counts only what a pulse with
  // nothing new does.
  pulse();
  {
    Census census;
    pulse();
    EXPECT_EQ(census.created(), 0);
    EXPECT_EQ(census.destroyed(), 0);
  }
  EXPECT_TRUE(sample->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(shown->selectedText(), selected);

  // A newer request with findings comes first; the rows already shown move down as they are.
  QWidget* rows[] = {find(u"mask-recent-0"_s), find(u"mask-recent-1"_s), find(u"mask-recent-2"_s)};
  record(t0 + 10'000, "model-new", {"API_KEY"});
  {
    // Only destroyed widgets are counted here, since the new request needs a row of its own.
    Census census;
    pulse();
    EXPECT_EQ(census.destroyed(), 0);
  }
  EXPECT_TRUE(texts().filter(QRegularExpression(u" · model-new$"_s)).size() == 1);
  // Old row i must now be found as row i + 1 and be the very same widget, not a rebuilt copy.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(find(QString(u"mask-recent-%1"_s).arg(i + 1)), rows[i]) << i;
  // Three pickers of the same four segments and a "详情" per row: each says what it is for.
  EXPECT_EQ(accessible_name(u"mask-secrets-1"_s), u"遮蔽 密钥与凭据"_s);
  EXPECT_EQ(accessible_name(u"mask-personal-1"_s), u"遮蔽 个人信息"_s);
  EXPECT_EQ(accessible_name(u"mask-custom"_s), u"自定义"_s);
  EXPECT_TRUE(accessible_name(u"mask-recent-0"_s).startsWith(u"详情 "_s))
      << accessible_name(u"mask-recent-0"_s).toStdString();
  EXPECT_EQ(repeated_names(), QStringList{});

  // A mode picked, a try-out again: the same labels show the new result.
  click(u"mask-personal-2"_s);
  EXPECT_EQ(snippet(), shown);
  try_it();
  EXPECT_EQ(snippet(), shown);
  EXPECT_EQ(masked_text(), QString(u"请联系 %1 ,谢谢"_s).arg(kEmail));

  // And they keep a selection and the field its focus and cursor through a Pulse.
  shown->setSelection(4, 5);
  const QString part = shown->selectedText();
  ASSERT_FALSE(part.isEmpty());
  sample->setFocus();
  sample->setTextCursor(cursor);
  ASSERT_TRUE(sample->hasFocus());
  const QString typed = sample->textCursor().selectedText();
  ASSERT_FALSE(typed.isEmpty());
  record(t0 + 20'000, "model-newer", {"EMAIL"});
  pulse();
  EXPECT_TRUE(sample->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(sample->textCursor().selectedText(), typed);
  EXPECT_EQ(shown->selectedText(), part);
}

TEST_F(PrivacyPage, OnlyTheLatestTryOutShows) {
  open();
  click(u"mask-personal-1"_s);
  put(u"mask-sample"_s, QString(u"请联系 %1"_s).arg(kEmail));
  // Not waited for on purpose: the second try-out starts without waiting for the first answer, and
  // a late first answer would put the placeholder text back.
  click(u"mask-try"_s);
  put(u"mask-sample"_s, u"今天天气不错"_s);
  try_it();
  EXPECT_EQ(masked_text(), u"今天天气不错"_s);
  EXPECT_TRUE(shows(u"没有命中任何内容。"_s));
}

}  // namespace
}  // namespace zirozuru::testing
