// The provider form: filling, the leave guard, the checks, saving and deleting, and the upstream
// actions against a fake upstream on 127.0.0.1.

#include "providers_support.hpp"

namespace zirozuru::testing {
namespace {

struct ProviderForm : ProvidersTest {
  ProviderForm() { nav().tab(shell::Tab::providers); }

  void open(std::optional<std::string> id = std::nullopt) {
    nav().push(shell::sub::ProviderForm{std::move(id)});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), "provider-form");
  }
  QString error() const { return has("provider-error") ? label("provider-error")->text() : QString(); }
  QString form_kind() const { return find<QComboBox>("provider-kind")->currentData().toString(); }
  QString chosen(const QString& id) const {
    auto* box = find<QComboBox>(id);
    return box->currentIndex() < 0 ? QString() : box->currentText();
  }
  // A new form filled for the fake upstream `up`.
  void fill(const fake::Server& up, const QString& keys = "sk-1", const QString& models = "") {
    open();
    put("provider-name", "假的");
    put("provider-base", QString::fromStdString(up.url("/v1")));
    put("provider-keys", keys);
    put("provider-models", models);
  }
  bool wait_error() const {
    return zirozuru_ui::qt_test::wait_for([&] { return has("provider-error"); });
  }
};

fake::Reply models_ab(const fake::Seen& s) {
  if (s.target == "/v1/models") return json(200, R"({"data":[{"id":"b"},{"id":"a"}]})");
  return json(404, "{}");
}

TEST_F(ProviderForm, NewFormAndPresets) {
  open();
  EXPECT_TRUE(shows("添加服务商"));
  EXPECT_FALSE(has("provider-delete"));
  auto* preset = find<QComboBox>("provider-preset");
  EXPECT_EQ(preset->currentIndex(), -1);
  EXPECT_EQ(preset->placeholderText(), "选一个,自动填好类型和地址");
  EXPECT_EQ(preset->count(), 26);
  EXPECT_EQ(chosen("provider-kind"), "OpenAI 兼容 (Chat)");
  EXPECT_TRUE(find<QAbstractButton>("provider-enabled")->isChecked());
  EXPECT_EQ(text_of("provider-advanced"), "展开");
  EXPECT_TRUE(shows("价格倍率与预算、改写请求、余额查询。"));

  type("provider-name", "mine");
  preset->setCurrentIndex(2);
  EXPECT_EQ(text_of("provider-name"), "Anthropic");
  EXPECT_EQ(text_of("provider-base"), "https://api.anthropic.com");
  EXPECT_EQ(form_kind(), "Anthropic");
  preset->setCurrentIndex(25);
  EXPECT_EQ(text_of("provider-name"), "自定义");
  EXPECT_EQ(text_of("provider-base"), "");
  EXPECT_EQ(form_kind(), "Chat");

  click("provider-advanced");
  EXPECT_EQ(text_of("provider-advanced"), "收起");
  EXPECT_TRUE(shows("保存之后才能查询。"));
  EXPECT_FALSE(has("provider-balance-check"));
}

TEST_F(ProviderForm, EditingOpensFilledAndExpandedOnlyWhenNeeded) {
  auto plain = provider("普通");
  plain.kind = model::Kind::anthropic;
  const std::string plain_id = save(plain);
  auto special = provider("打折");
  special.price_ratio = 0.5;
  special.budget.limit = 20;
  special.headers = {{"X-B", "2"}, {"X-A", "1"}};
  const std::string special_id = save(special);

  open(plain_id);
  EXPECT_TRUE(shows("编辑服务商"));
  EXPECT_TRUE(has("provider-delete"));
  EXPECT_FALSE(has("provider-preset"));
  EXPECT_EQ(chosen("provider-kind"), "Anthropic");
  EXPECT_EQ(text_of("provider-advanced"), "展开");
  EXPECT_TRUE(shows("价格倍率与预算、改写请求、余额查询。"));
  EXPECT_FALSE(has("provider-ratio"));
  // Saved untouched: the kind stays Anthropic.
  click("provider-save");
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_EQ(stored()[0].kind, model::Kind::anthropic);

  open(special_id);
  EXPECT_EQ(text_of("provider-advanced"), "收起");
  EXPECT_EQ(text_of("provider-ratio"), "0.5");
  EXPECT_EQ(text_of("provider-budget"), "20");
  EXPECT_EQ(text_of("provider-headers"), "X-A: 1\nX-B: 2");
  EXPECT_EQ(text_of("provider-models"), "m");
}

TEST_F(ProviderForm, LeavingAsksOnlyAfterARealChange) {
  const std::string id = save(provider("Alpha"));
  open(id);
  type("provider-name", "Alphax");
  type("provider-name", "Alpha");
  click("provider-enabled");
  click("provider-enabled");
  click("back");
  EXPECT_EQ(top_id(), "providers-page");
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());

  open(id);
  type("provider-name", "Beta");
  answer(false);
  click("provider-cancel");
  EXPECT_EQ(last_confirm_title(), "放弃修改?");
  EXPECT_EQ(top_id(), "provider-form");
}

TEST_F(ProviderForm, ModelLinesAndChecksReachTheNotice) {
  open();
  click("provider-advanced");
  put("provider-headers", "Authorization Bearer x");
  put("provider-models", "gpt-4o 2\n\nGPT-4O\nclaude x1.5");
  click("provider-save");
  EXPECT_EQ(error(), "请求头「Authorization Bearer x」缺少冒号(写成 名称: 值)");
  EXPECT_EQ(label("provider-error")->property("tone").toString(), "2");
  put("provider-headers", "");
  click("provider-save");
  EXPECT_EQ(error(), "给服务商起个名字");
  put("provider-name", "模型");
  put("provider-ratio", "0,5");
  click("provider-save");
  EXPECT_EQ(error(), "价格倍率写不对:写一个不小于 0 的数,如 0.5") << "a comma is no decimal point";
  put("provider-ratio", "");
  put("provider-models", "a\nb\nc abc");
  click("provider-save");
  EXPECT_EQ(error(), "第 3 行的倍率「abc」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)");
  EXPECT_TRUE(stored().empty());

  put("provider-models", "gpt-4o 2\n\nGPT-4O\nclaude x1.5");
  put("provider-base", "ftp://x");
  click("provider-save");
  EXPECT_EQ(error(), "地址写得不对,要以 http:// 或 https:// 开头");
  EXPECT_EQ(text_of("provider-models"), "gpt-4o 2\n\nGPT-4O\nclaude x1.5") << "the entries stay as typed";

  put("provider-base", "");
  put("provider-ratio", "1,000");
  click("provider-save");
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_EQ(top_id(), "providers-page");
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
  answer(false);
  click("provider-delete");
  EXPECT_EQ(last_confirm_title(), "删除这个服务商?");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(top_id(), "provider-form");
  answer(true);
  click("provider-delete");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(top_id(), "providers-page");
}

TEST_F(ProviderForm, FetchAddsWhatIsNew) {
  Gate gate;
  fake::Server up([&](const fake::Seen& s) {
    gate.wait();
    return models_ab(s);
  });
  fill(up);
  click("provider-fetch");
  EXPECT_EQ(text_of("provider-fetch"), "获取中…");
  EXPECT_FALSE(find<QPushButton>("provider-fetch")->isEnabled());
  gate.open();
  EXPECT_TRUE(wait_toast("新增了 2 个模型"));
  EXPECT_EQ(text_of("provider-models"), "a\nb");
  EXPECT_EQ(text_of("provider-fetch"), "从上游获取模型");
  EXPECT_EQ(up.requests().at(0).header("authorization"), "Bearer sk-1");

  toasts.clear();
  click("provider-fetch");
  EXPECT_TRUE(wait_toast("新增了 0 个模型"));
  EXPECT_EQ(text_of("provider-models"), "a\nb");

}

TEST_F(ProviderForm, FetchKeepsATextThatStoppedReading) {
  Gate gate;
  fake::Server up([&](const fake::Seen& s) {
    gate.wait();
    return models_ab(s);
  });
  fill(up, "sk-1", "a");
  click("provider-fetch");
  // Typed while the list was on its way: a bad rate. The text stays; new names go below it.
  put("provider-models", "A abc");
  gate.open();
  EXPECT_TRUE(wait_toast("新增了 1 个模型"));
  EXPECT_EQ(text_of("provider-models"), "A abc\nb");
}

TEST_F(ProviderForm, FetchFailureLandsInTheNotice) {
  fake::Server up([](const fake::Seen&) { return json(401, "{}"); });
  fill(up);
  click("provider-fetch");
  ASSERT_TRUE(wait_error());
  EXPECT_EQ(error(), "Key 无效或没有权限(HTTP 401)");
}

TEST_F(ProviderForm, TestShowsVerdictsPerKey) {
  Gate gate;
  fake::Server up([&](const fake::Seen& s) {
    gate.wait();
    if (s.header("authorization") == "Bearer good") return chat_ok();
    return json(401, R"({"error":{"message":"bad key"}})");
  });
  fill(up, "good\nbad", "m");
  click("provider-test");
  EXPECT_EQ(text_of("provider-test"), "测试中…");
  EXPECT_FALSE(find<QPushButton>("provider-test")->isEnabled());
  gate.open();
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return has("provider-test-result"); }));
  auto* notice = label("provider-test-result");
  EXPECT_EQ(notice->property("tone").toString(), "1");
  EXPECT_EQ(notice->text(), "2 个 Key 里有 1 个不能用");
  EXPECT_TRUE(shows("正常"));
  EXPECT_TRUE(shows("失败"));
  EXPECT_EQ(text_of("provider-test"), "测试连接");

  // One key refused: no verdicts, a red notice.
  put("provider-keys", "bad");
  click("provider-test");
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return has("provider-test-result"); }));
  EXPECT_EQ(label("provider-test-result")->property("tone").toString(), "2");
  EXPECT_TRUE(label("provider-test-result")->text().startsWith("连接失败:HTTP 401")) << label("provider-test-result")->text().toStdString();
  EXPECT_FALSE(shows("正常"));
}

TEST_F(ProviderForm, TestWithoutModelsFetchesOneFirst) {
  fake::Server up([](const fake::Seen& s) {
    if (s.target == "/v1/models") return models_ab(s);
    return chat_ok();
  });
  fill(up);
  click("provider-test");
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return has("provider-test-result"); }));
  EXPECT_EQ(label("provider-test-result")->property("tone").toString(), "0");
  EXPECT_TRUE(label("provider-test-result")->text().startsWith("连接正常"));
  EXPECT_EQ(text_of("provider-models"), "a\nb");
  EXPECT_NE(up.requests().back().body.find("\"a\""), std::string::npos) << "the first model is tested";
}

TEST_F(ProviderForm, ClosingDuringATestChangesNothing) {
  Gate gate;
  fake::Server up([&](const fake::Seen&) {
    gate.wait();
    return chat_ok();
  });
  fill(up, "sk-1", "m");
  click("provider-test");
  const QPointer<QWidget> form = top();
  nav().back();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  EXPECT_EQ(top_id(), "providers-page");
  gate.open();
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return up.requests().size() == 1; }));
  // Whenever the reply lands, it finds no form: nothing is shown, nothing stored.
  zirozuru_ui::qt_test::wait_for([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(top_id(), "providers-page");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(toasts.all().empty());
}

TEST_F(ProviderForm, SaveWithoutModelsFetchesFirst) {
  std::atomic<bool> lists{false};
  fake::Server up([&](const fake::Seen& s) { return lists ? models_ab(s) : json(500, R"({"error":"down"})"); });
  fill(up);
  click("provider-save");
  ASSERT_TRUE(wait_error());
  const QString failed = error();
  EXPECT_TRUE(failed.startsWith("还没填模型,想替你从上游取,但没成功:HTTP 500")) << failed.toStdString();
  EXPECT_TRUE(failed.endsWith("。手填模型后保存,或者直接再点一次「保存」。"));
  EXPECT_EQ(text_of("provider-save"), "保存");
  EXPECT_EQ(up.requests().size(), 1u);

  // A changed key fetches again.
  put("provider-keys", "sk-2");
  click("provider-save");
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return up.requests().size() == 2 && has("provider-error"); }));
  EXPECT_TRUE(stored().empty());

  // Saving again unchanged stores the provider without models.
  click("provider-save");
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_EQ(up.requests().size(), 2u);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_TRUE(stored()[0].models.empty());

  lists = true;
  fill(up);
  click("provider-save");
  EXPECT_TRUE(wait_toast("已保存,从上游取到 2 个模型"));
  ASSERT_EQ(stored().size(), 2u);
  ASSERT_EQ(stored()[1].models.size(), 2u);
  EXPECT_EQ(stored()[1].models[0].id, "a");
  EXPECT_EQ(top_id(), "providers-page");
}

TEST_F(ProviderForm, BalanceQueryUsesTheSavedSettings) {
  fake::Server up([](const fake::Seen&) { return json(200, R"({"data":{"balance":5}})"); });
  auto p = provider("余额");
  p.enabled = false;  // keeps the engine's own periodic query away
  p.balance = model::BalanceCfg{false, up.url("/bal"), "data.balance", "$"};
  const std::string id = save(p);
  open(id);
  click("provider-advanced");
  EXPECT_FALSE(find<QPushButton>("provider-balance-check")->isEnabled());
  EXPECT_TRUE(shows("先保存(余额查询是打开的),才能查询。"));
  click("provider-balance-on");
  EXPECT_FALSE(find<QPushButton>("provider-balance-check")->isEnabled());
  EXPECT_TRUE(shows("先保存(余额查询是打开的),才能查询。"));
  click("provider-save");
  EXPECT_TRUE(stored()[0].balance.on);

  open(id);
  EXPECT_EQ(text_of("provider-advanced"), "收起");
  EXPECT_TRUE(shows("用已保存的设置查询;刚改过设置请先保存。"));
  click("provider-balance-check");
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] {
    pulse();
    return shows("余额 $5.00 · 刚刚");
  }));
  EXPECT_EQ(text_of("provider-balance-check"), "查询余额");
  EXPECT_TRUE(find<QPushButton>("provider-balance-check")->isEnabled());
}

}  // namespace
}  // namespace zirozuru::testing
