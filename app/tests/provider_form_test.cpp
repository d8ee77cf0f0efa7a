// The provider form: filling, the leave guard, the checks, saving and deleting, and the upstream
// actions against a fake upstream on 127.0.0.1.

#include "providers_support.hpp"

#include "kit/focus.hpp"

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

// Fixture for the provider form. It starts on the providers tab, so a form that saves, deletes or
// goes back uncovers "providers-page", which the tests check to see that it closed.
struct ProviderForm : ProvidersTest {
  ProviderForm() { nav().tab(shell::Tab::providers); }

  // Without an id the form adds a provider; with one it edits the stored provider of that id.
  void open(std::optional<std::string> id = std::nullopt) {
    nav().push(shell::sub::ProviderForm{std::move(id)});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), u"provider-form"_s);
  }
  // Empty when no notice is up, so a comparison with the expected text fails plainly instead of
  // reaching for a label that is not there.
  QString error() const {
    return has(u"provider-error"_s) ? label(u"provider-error"_s)->text() : QString();
  }
  // Reads the data behind the entry, "Chat", while chosen() reads the text on screen, "OpenAI 兼容
  // (Chat)".
  QString form_kind() const {
    return find<QComboBox>(u"provider-kind"_s)->currentData().toString();
  }
  QString chosen(const QString& id) const {
    auto* box = find<QComboBox>(id);
    // A box with nothing picked has index -1 and gives an empty string.
    return box->currentIndex() < 0 ? QString() : box->currentText();
  }
  // A new form filled for the fake upstream `up`.
  void fill(const fake::Server& up, const QString& keys = u"sk-1"_s,
            const QString& models = u""_s) {
    // Opens a new form each time. With `models` left empty, testing or saving first has to ask the
    // upstream for a list.
    open();
    put(u"provider-name"_s, u"假的"_s);
    put(u"provider-base"_s, QString::fromStdString(up.url("/v1")));
    put(u"provider-keys"_s, keys);
    put(u"provider-models"_s, models);
  }
  bool wait_error() const {
    // A notice left from an earlier step satisfies this at once, so a test that expects a second
    // failure has to wait for something more.
    return zirozuru_ui::qt_test::wait_for([&] { return has(u"provider-error"_s); });
  }
};

fake::Reply models_ab(const fake::Seen& s) {
  // Lists "b" before "a", so a form that shows "a" first has sorted the names itself.
  if (s.target == "/v1/models") return json(200, R"({"data":[{"id":"b"},{"id":"a"}]})");
  return json(404, "{}");
}

TEST_F(ProviderForm, NewFormAndPresets) {
  open();
  EXPECT_TRUE(shows(u"添加服务商"_s));
  EXPECT_FALSE(has(u"provider-delete"_s));
  auto* preset = find<QComboBox>(u"provider-preset"_s);
  EXPECT_EQ(preset->currentIndex(), -1);
  EXPECT_EQ(preset->placeholderText(), u"选一个,自动填好类型和地址"_s);
  EXPECT_EQ(preset->count(), 26);
  EXPECT_EQ(chosen(u"provider-kind"_s), u"OpenAI 兼容 (Chat)"_s);
  EXPECT_TRUE(find<QAbstractButton>(u"provider-enabled"_s)->isChecked());
  EXPECT_EQ(text_of(u"provider-advanced"_s), u"展开"_s);
  EXPECT_TRUE(shows(u"价格倍率与预算、改写请求、余额查询。"_s));

  // A name typed by hand does not survive picking a preset: name, address and kind are all
  // replaced.
  type(u"provider-name"_s, u"mine"_s);
  preset->setCurrentIndex(2);
  EXPECT_EQ(text_of(u"provider-name"_s), u"Anthropic"_s);
  EXPECT_EQ(text_of(u"provider-base"_s), u"https://api.anthropic.com"_s);
  EXPECT_EQ(form_kind(), u"Anthropic"_s);
  // The last of the 26 entries is the custom one, which clears the address and puts the kind back
  // to Chat.
  preset->setCurrentIndex(25);
  EXPECT_EQ(text_of(u"provider-name"_s), u"自定义"_s);
  EXPECT_EQ(text_of(u"provider-base"_s), u""_s);
  EXPECT_EQ(form_kind(), u"Chat"_s);

  click(u"provider-advanced"_s);
  EXPECT_EQ(text_of(u"provider-advanced"_s), u"收起"_s);
  // A provider not yet stored has no saved settings to query with, so a hint takes the place of
  // the button.
  EXPECT_TRUE(shows(u"保存之后才能查询。"_s));
  EXPECT_FALSE(has(u"provider-balance-check"_s));
}

TEST_F(ProviderForm, EditingOpensFilledAndExpandedOnlyWhenNeeded) {
  auto plain = provider("普通");
  plain.kind = model::Kind::anthropic;
  const std::string plain_id = save(plain);
  auto special = provider("打折");
  // Ratio, budget and headers all sit in the advanced part. With them set, the form opens
  // expanded, so values in use are not hidden.
  special.price_ratio = 0.5;
  special.budget.limit = 20;
  special.headers = {{"X-B", "2"}, {"X-A", "1"}};
  const std::string special_id = save(special);

  open(plain_id);
  EXPECT_TRUE(shows(u"编辑服务商"_s));
  EXPECT_TRUE(has(u"provider-delete"_s));
  EXPECT_FALSE(has(u"provider-preset"_s));
  EXPECT_EQ(chosen(u"provider-kind"_s), u"Anthropic"_s);
  EXPECT_EQ(text_of(u"provider-advanced"_s), u"展开"_s);
  EXPECT_TRUE(shows(u"价格倍率与预算、改写请求、余额查询。"_s));
  // While the advanced part is collapsed its fields cannot be found, so tests expand it before
  // filling them.
  EXPECT_FALSE(has(u"provider-ratio"_s));
  // Saved untouched: the kind stays Anthropic.
  click(u"provider-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  // Index 0 is the provider saved first, the plain one.
  EXPECT_EQ(stored()[0].kind, model::Kind::anthropic);

  open(special_id);
  EXPECT_EQ(text_of(u"provider-advanced"_s), u"收起"_s);
  EXPECT_EQ(text_of(u"provider-ratio"_s), u"0.5"_s);
  EXPECT_EQ(text_of(u"provider-budget"_s), u"20"_s);
  // The headers were given as X-B, X-A and come back ordered by name.
  EXPECT_EQ(text_of(u"provider-headers"_s), u"X-A: 1\nX-B: 2"_s);
  EXPECT_EQ(text_of(u"provider-models"_s), u"m"_s);
}

TEST_F(ProviderForm, LeavingAsksOnlyAfterARealChange) {
  const std::string id = save(provider("Alpha"));
  open(id);
  // The name is changed and changed back, and the switch flipped twice. The guard compares values,
  // so touching a field does not count as a change.
  type(u"provider-name"_s, u"Alphax"_s);
  type(u"provider-name"_s, u"Alpha"_s);
  click(u"provider-enabled"_s);
  click(u"provider-enabled"_s);
  click(u"back"_s);
  EXPECT_EQ(top_id(), u"providers-page"_s);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());

  open(id);
  type(u"provider-name"_s, u"Beta"_s);
  answer(false);
  click(u"provider-cancel"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"provider-form"_s);
}

TEST_F(ProviderForm, ModelLinesAndChecksReachTheNotice) {
  open();
  click(u"provider-advanced"_s);
  // Several fields are wrong at once, and the notice names one problem at a time: the header line
  // comes before the missing name.
  put(u"provider-headers"_s, u"Authorization Bearer x"_s);
  put(u"provider-models"_s, u"gpt-4o 2\n\nGPT-4O\nclaude x1.5"_s);
  click(u"provider-save"_s);
  EXPECT_EQ(error(), u"请求头「Authorization Bearer x」缺少冒号(写成 名称: 值)"_s);
  // Tone "2" is the failure tone, the same one a failed connection test shows.
  EXPECT_EQ(label(u"provider-error"_s)->property("tone").toString(), u"2"_s);
  put(u"provider-headers"_s, u""_s);
  click(u"provider-save"_s);
  EXPECT_EQ(error(), u"给服务商起个名字"_s);
  put(u"provider-name"_s, u"模型"_s);
  // Refused here, while "1,000" further down is read as 1000: a comma is taken for digit grouping
  // only.
  put(u"provider-ratio"_s, u"0,5"_s);
  click(u"provider-save"_s);
  EXPECT_EQ(error(), u"价格倍率写不对:写一个不小于 0 的数,如 0.5"_s)
      << "a comma is no decimal point";
  put(u"provider-ratio"_s, u""_s);
  // The third line is named because "abc" follows the model name where a rate belongs.
  put(u"provider-models"_s, u"a\nb\nc abc"_s);
  click(u"provider-save"_s);
  EXPECT_EQ(error(),
            u"第 3 行的倍率「abc」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)"_s);
  EXPECT_TRUE(stored().empty());

  // Four lines make two models. The blank one is skipped, and "GPT-4O" repeats "gpt-4o" in other
  // case, so the first entry and its rate 2 stay. "x1.5" reads as 1.5.
  put(u"provider-models"_s, u"gpt-4o 2\n\nGPT-4O\nclaude x1.5"_s);
  put(u"provider-base"_s, u"ftp://x"_s);
  click(u"provider-save"_s);
  EXPECT_EQ(error(), u"地址写得不对,要以 http:// 或 https:// 开头"_s);
  EXPECT_EQ(text_of(u"provider-models"_s), u"gpt-4o 2\n\nGPT-4O\nclaude x1.5"_s)
      << "the entries stay as typed";

  // An empty address is accepted, unlike one with the wrong scheme.
  put(u"provider-base"_s, u""_s);
  put(u"provider-ratio"_s, u"1,000"_s);
  click(u"provider-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_EQ(top_id(), u"providers-page"_s);
  // Closing after a save must not raise the leave question, though the fields were edited.
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  const auto ps = stored();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].price_ratio, 1000);
  ASSERT_EQ(ps[0].models.size(), 2u);
  EXPECT_EQ(ps[0].models[0].id, "gpt-4o");
  EXPECT_EQ(ps[0].models[0].rate, 2);
  EXPECT_EQ(ps[0].models[1].id, "claude");
  EXPECT_EQ(ps[0].models[1].rate, 1.5);
}

TEST_F(ProviderForm, DeleteAsksThenRemoves) {
  const std::string id = save(provider("要删的"));
  open(id);
  // Refused first: both the provider and the form must still be there before the second click
  // removes them.
  answer(false);
  click(u"provider-delete"_s);
  EXPECT_EQ(last_confirm_title(), u"删除这个服务商?"_s);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(top_id(), u"provider-form"_s);
  answer(true);
  click(u"provider-delete"_s);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(top_id(), u"providers-page"_s);
}

TEST_F(ProviderForm, FetchAddsWhatIsNew) {
  // Holds back the upstream's reply until open(), so the busy state can be checked without a race.
  // Declared before the server, it outlives the handler that refers to it.
  Gate gate;
  fake::Server up([&](const fake::Seen& s) {
    gate.wait();
    return models_ab(s);
  });
  fill(up);
  click(u"provider-fetch"_s);
  EXPECT_EQ(text_of(u"provider-fetch"_s), u"获取中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"provider-fetch"_s)));
  gate.open();
  EXPECT_TRUE(wait_toast(u"新增了 2 个模型"_s));
  EXPECT_EQ(text_of(u"provider-models"_s), u"a\nb"_s);
  EXPECT_EQ(text_of(u"provider-fetch"_s), u"从上游获取模型"_s);
  EXPECT_EQ(up.requests().at(0).header("authorization"), "Bearer sk-1");

  toasts.clear();
  click(u"provider-fetch"_s);
  // Both names are already in the field, so fetching again adds nothing and leaves the text alone.
  EXPECT_TRUE(wait_toast(u"新增了 0 个模型"_s));
  EXPECT_EQ(text_of(u"provider-models"_s), u"a\nb"_s);
}

TEST_F(ProviderForm, FetchKeepsATextThatStoppedReading) {
  Gate gate;
  fake::Server up([&](const fake::Seen& s) {
    gate.wait();
    return models_ab(s);
  });
  fill(up, u"sk-1"_s, u"a"_s);
  click(u"provider-fetch"_s);
  // Typed while the list was on its way: a bad rate. The text stays; new names go below it.
  put(u"provider-models"_s, u"A abc"_s);
  gate.open();
  EXPECT_TRUE(wait_toast(u"新增了 1 个模型"_s));
  // Names are compared without regard to case and despite the bad rate: "A abc" already stands for
  // "a", so only "b" is new.
  EXPECT_EQ(text_of(u"provider-models"_s), u"A abc\nb"_s);
}

TEST_F(ProviderForm, FetchFailureLandsInTheNotice) {
  fake::Server up([](const fake::Seen&) { return json(401, "{}"); });
  fill(up);
  click(u"provider-fetch"_s);
  // The failure is shown in the form's notice, so this waits for that and not for a toast.
  ASSERT_TRUE(wait_error());
  EXPECT_EQ(error(), u"Key 无效或没有权限(HTTP 401)"_s);
}

TEST_F(ProviderForm, TestShowsVerdictsPerKey) {
  Gate gate;
  fake::Server up([&](const fake::Seen& s) {
    gate.wait();
    if (s.header("authorization") == "Bearer good") return chat_ok();
    return json(401, R"({"error":{"message":"bad key"}})");
  });
  // One key per line. The upstream accepts only "good", so the two keys get different verdicts.
  fill(up, u"good\nbad"_s, u"m"_s);
  click(u"provider-test"_s);
  EXPECT_EQ(text_of(u"provider-test"_s), u"测试中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"provider-test"_s)));
  gate.open();
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return has(u"provider-test-result"_s); }));
  auto* notice = label(u"provider-test-result"_s);
  // Tone "1" marks a mixed result. All keys working gives "0", and a failed connection "2".
  EXPECT_EQ(notice->property("tone").toString(), u"1"_s);
  EXPECT_EQ(notice->text(), u"2 个 Key 里有 1 个不能用"_s);
  EXPECT_TRUE(shows(u"正常"_s));
  EXPECT_TRUE(shows(u"失败"_s));
  EXPECT_EQ(text_of(u"provider-test"_s), u"测试连接"_s);

  // One key refused: no verdicts, a red notice.
  put(u"provider-keys"_s, u"bad"_s);
  click(u"provider-test"_s);
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return has(u"provider-test-result"_s); }));
  EXPECT_EQ(label(u"provider-test-result"_s)->property("tone").toString(), u"2"_s);
  EXPECT_TRUE(label(u"provider-test-result"_s)->text().startsWith(u"连接失败:HTTP 401"_s))
      << label(u"provider-test-result"_s)->text().toStdString();
  EXPECT_FALSE(shows(u"正常"_s));
}

TEST_F(ProviderForm, TestWithoutModelsFetchesOneFirst) {
  fake::Server up([](const fake::Seen& s) {
    if (s.target == "/v1/models") return models_ab(s);
    return chat_ok();
  });
  fill(up);
  click(u"provider-test"_s);
  // No model was typed, so the form gets the list first, fills the field with it and then tests
  // the first name.
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return has(u"provider-test-result"_s); }));
  EXPECT_EQ(label(u"provider-test-result"_s)->property("tone").toString(), u"0"_s);
  EXPECT_TRUE(label(u"provider-test-result"_s)->text().startsWith(u"连接正常"_s));
  EXPECT_EQ(text_of(u"provider-models"_s), u"a\nb"_s);
  // The last request is the chat one. The model list was asked for before it.
  EXPECT_NE(up.requests().back().body.find("\"a\""), std::string::npos)
      << "the first model is tested";
}

TEST_F(ProviderForm, ClosingDuringATestChangesNothing) {
  Gate gate;
  fake::Server up([&](const fake::Seen&) {
    gate.wait();
    return chat_ok();
  });
  fill(up, u"sk-1"_s, u"m"_s);
  click(u"provider-test"_s);
  // A QPointer turns null when its widget is destroyed, so it can be checked after the form is
  // gone.
  const QPointer<QWidget> form = top();
  nav().back();
  // Delivers pending deferred deletions now, so the form is really gone before the reply is let
  // through.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  EXPECT_EQ(top_id(), u"providers-page"_s);
  gate.open();
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return up.requests().size() == 1; }));
  // Whenever the reply lands, it finds no form: nothing is shown, nothing stored.
  zirozuru_ui::qt_test::wait_for([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(top_id(), u"providers-page"_s);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(toasts.all().empty());
}

TEST_F(ProviderForm, SaveWithoutModelsFetchesFirst) {
  // Switches the upstream from failing to listing halfway through the test, while the server stays
  // up.
  std::atomic<bool> lists{false};
  fake::Server up(
      [&](const fake::Seen& s) { return lists ? models_ab(s) : json(500, R"({"error":"down"})"); });
  fill(up);
  click(u"provider-save"_s);
  ASSERT_TRUE(wait_error());
  const QString failed = error();
  EXPECT_TRUE(failed.startsWith(u"还没填模型,想替你从上游取,但没成功:HTTP 500"_s))
      << failed.toStdString();
  EXPECT_TRUE(failed.endsWith(u"。手填模型后保存,或者直接再点一次「保存」。"_s));
  EXPECT_EQ(text_of(u"provider-save"_s), u"保存"_s);
  EXPECT_EQ(up.requests().size(), 1u);

  // A changed key fetches again.
  put(u"provider-keys"_s, u"sk-2"_s);
  click(u"provider-save"_s);
  // The notice of the first failure may still be up, so the second request is waited for as well.
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for(
      [&] { return up.requests().size() == 2 && has(u"provider-error"_s); }));
  EXPECT_TRUE(stored().empty());

  // Saving again unchanged stores the provider without models.
  click(u"provider-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  // Still two: with nothing changed since the failed fetch, saving does not ask the upstream
  // again.
  EXPECT_EQ(up.requests().size(), 2u);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_TRUE(stored()[0].models.empty());

  lists = true;
  // A second new form, so its provider ends up at index 1, after the one stored without models.
  fill(up);
  click(u"provider-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存,从上游取到 2 个模型"_s));
  ASSERT_EQ(stored().size(), 2u);
  ASSERT_EQ(stored()[1].models.size(), 2u);
  EXPECT_EQ(stored()[1].models[0].id, "a");
  EXPECT_EQ(top_id(), u"providers-page"_s);
}

// "保存" from the keyboard on a form without models: busy while the models are fetched, and after
// the fetch fails the keyboard is still on "保存", as the notice says to press it again (never on
// "取消", whose Space and Enter would drop the form). Space saves.
TEST_F(ProviderForm, AFailedSaveKeepsTheKeyboardOnSave) {
  Gate gate;
  fake::Server up([&](const fake::Seen&) {
    gate.wait();
    return json(500, R"({"error":"down"})");
  });
  fill(up);
  // Takes the focus as Tab would, so that the whole save is driven from the keyboard.
  find(u"provider-save"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(text_of(u"provider-save"_s), u"保存中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"provider-save"_s)));
  EXPECT_EQ(focus_name(), "provider-save");
  // Pressed while busy, this must start nothing. The count of one request at the end covers it.
  press(Qt::Key_Space);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  gate.open();
  ASSERT_TRUE(wait_error());
  // The button was busy during the fetch and must come out of it still focused, or the next Space
  // would land on another control.
  EXPECT_EQ(focus_name(), "provider-save");
  EXPECT_FALSE(zirozuru_ui::kit::is_busy(find(u"provider-save"_s)));

  press(Qt::Key_Return);  // Enter on a button of the page does nothing
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  press(Qt::Key_Space);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  ASSERT_EQ(stored().size(), 1u);
  // One request in all: neither the Space while busy nor the save after the failure fetched again.
  EXPECT_EQ(up.requests().size(), 1u);
}

// The disk refuses the save (a folder where "config.json" belongs stops root too): the form says
// so instead of "已保存", and the notice above every page stays until the disk takes it.
TEST_F(ProviderForm, AnEditTheDiskRefusedIsNeverCalledSavedAndTheWindowSaysSoUntilItIsOnDisk) {
  namespace fs = std::filesystem;
  const fs::path config = zirozuru::app_engine().data_dir() / "config.json";
  // The engine may be writing the file meanwhile: once the folder stands, no write replaces it.
  for (std::error_code ec; !fs::is_directory(config / "x");) {
    // Removes and creates until the folder stands, since a write by the engine can put the file
    // back between the two calls. The error_code forms keep a lost round from throwing.
    fs::remove_all(config, ec);
    fs::create_directories(config / "x", ec);
  }
  // The next tests of this process share the engine: the disk takes saves again however this ends.
  struct Unblock {
    fs::path config;
    void operator()() const {
      fs::remove_all(config);
      (void)zirozuru::app_engine().write_config().wait();
    }
    ~Unblock() { (*this)(); }
  } const unblock{config};
  auto* banner = window.root->findChild<QLabel*>(u"shell-unsaved"_s);
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->isVisibleTo(window.root.get()));

  open();
  put(u"provider-name"_s, u"磁盘满了也要存"_s);
  put(u"provider-base"_s, u"https://example.com/v1"_s);
  put(u"provider-keys"_s, u"sk-1"_s);
  // With a model filled in, saving goes straight to the disk and does not ask the upstream first.
  put(u"provider-models"_s, u"m"_s);
  find(u"provider-save"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  // Waits for any toast at all, so a wrong "已保存" is caught by the checks below and not by a
  // timeout.
  EXPECT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !toasts.all().empty(); }));
  // The keyboard goes back to the page as after any save: Space and Enter there do nothing, Tab
  // reaches the page's first control and Shift+Tab the tab before it, none of them destructive.
  EXPECT_EQ(focus_name(), "providers-page");
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  EXPECT_EQ(focus_name(), "providers-page");
  press(Qt::Key_Tab);
  EXPECT_EQ(focus_name(), "providers-segment-0");
  EXPECT_FALSE(zirozuru_ui::kit::is_destructive(window.root->focusWidget()));
  press_back_tab();
  EXPECT_EQ(focus_name(), "rail-4");
  EXPECT_FALSE(toasted(u"已保存"_s)) << toasts.texts();
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(toasts.last().startsWith(u"改动已生效,但还没存进磁盘:"_s)) << toasts.texts();
  // The edit is in effect: the form is gone and the provider listed.
  EXPECT_EQ(top_id(), u"providers-page"_s);
  EXPECT_EQ(stored().size(), 1u);
  // The banner is waited for separately, as it need not appear together with the toast.
  EXPECT_TRUE(
      zirozuru_ui::qt_test::wait_for([&] { return banner->isVisibleTo(window.root.get()); }));
  EXPECT_TRUE(banner->text().startsWith(u"改动还没存进磁盘:"_s)) << banner->text().toStdString();
  EXPECT_TRUE(banner->text().endsWith(u"存好之前退出,这些改动会丢。"_s));
  // On every page, signed out as here.
  nav().tab(shell::Tab::me);
  EXPECT_TRUE(banner->isVisibleTo(window.root.get()));

  unblock();
  // Nothing is clicked: the banner has to go by itself once the settings are on the disk.
  EXPECT_TRUE(
      zirozuru_ui::qt_test::wait_for([&] { return !banner->isVisibleTo(window.root.get()); }));
  EXPECT_TRUE(fs::is_regular_file(config));

  // Once on the disk, a save says so.
  nav().tab(shell::Tab::providers);
  open(stored()[0].id);
  // Drops the earlier failure toast, so the checks below see only what this save reports.
  toasts.clear();
  click(u"provider-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s)) << toasts.texts();
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kSuccess);
}

TEST_F(ProviderForm, BalanceQueryUsesTheSavedSettings) {
  fake::Server up([](const fake::Seen&) { return json(200, R"({"data":{"balance":5}})"); });
  auto p = provider("余额");
  p.enabled = false;  // keeps the engine's own periodic query away
  // The query starts switched off. The path "data.balance" picks 5 out of the reply, and with the
  // "$" it is shown as "$5.00".
  p.balance = model::BalanceCfg{false, up.url("/bal"), "data.balance", "$"};
  const std::string id = save(p);
  open(id);
  click(u"provider-advanced"_s);
  EXPECT_FALSE(find<QPushButton>(u"provider-balance-check"_s)->isEnabled());
  EXPECT_TRUE(shows(u"先保存(余额查询是打开的),才能查询。"_s));
  // Turning the switch on in the form is not enough. The query uses the stored settings, so the
  // button stays disabled until they are saved.
  click(u"provider-balance-on"_s);
  EXPECT_FALSE(find<QPushButton>(u"provider-balance-check"_s)->isEnabled());
  EXPECT_TRUE(shows(u"先保存(余额查询是打开的),才能查询。"_s));
  click(u"provider-save"_s);
  EXPECT_TRUE(stored()[0].balance.on);

  open(id);
  // The stored query is on, so the form now opens expanded and the button can be reached without a
  // click.
  EXPECT_EQ(text_of(u"provider-advanced"_s), u"收起"_s);
  EXPECT_TRUE(shows(u"用已保存的设置查询;刚改过设置请先保存。"_s));
  click(u"provider-balance-check"_s);
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] {
    // The result reaches the page through a pulse, so one is given on each try while waiting.
    pulse();
    return shows(u"余额 $5.00 · 刚刚"_s);
  }));
  EXPECT_EQ(text_of(u"provider-balance-check"_s), u"查询余额"_s);
  EXPECT_TRUE(find<QPushButton>(u"provider-balance-check"_s)->isEnabled());
}

}  // namespace
}  // namespace zirozuru::testing
