/*
 * Shows one provider record as an editable page and carries the user's actions on it to the
 * engine. At opening the record goes from the engine's config through values_of() into the fields;
 * on an action, values() reads the fields back, validate() makes a record of them and the engine
 * gets that record, saved or not. The busy flags, the switches and last_test_ are the shared
 * state: a method changes them and calls render(), which redraws from them. Calls that wait for an
 * upstream set a flag first, and their reply handler clears it. build() has to run before the
 * first render(), which uses the widgets it makes.
 */
#include "forms/provider.hpp"

#include "kit/kit.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "text/text.hpp"

#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fmt/format.h>

using namespace Qt::StringLiterals;

namespace zirozuru::forms::provider {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

// Row of the option whose key equals `value`, compared exactly. No value, or a key that is not in
// the list, gives -1, which Qt's combo box takes as no selection.
int position_of(const labels::Options& options, const std::optional<std::string>& value) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (value && options[i].first == *value) return static_cast<int>(i);
  return -1;
}

// The accessible name is given apart from the visible caption so that a long caption can have a
// short spoken name, as the think select does in build().
QWidget* captioned(const char* caption, const char* own_label, QComboBox* select) {
  select->setAccessibleName(QString::fromUtf8(own_label));
  return form::labelled_select(caption, select);
}

}  // namespace

ProviderForm::ProviderForm(shell::Nav nav, QWidget* window, std::optional<std::string> id)
    : EditPage(nav, window, "provider-form") {
  const model::Config config = zirozuru::app_engine().config();
  std::optional<model::Provider> record;
  if (id)
    for (const auto& p : config.providers)
      if (p.id == *id) record = p;
  // id_ comes from the record that was found, not from the argument. An id without a provider
  // therefore leaves id_ empty, and the form then behaves as an add form throughout: preset
  // picker, no delete, no balance query.
  if (record) id_ = record->id;
  // A new form is filled from a default-made Provider, so the defaults it shows are those of the
  // model and need no second list here.
  const model::Provider p = record.value_or(model::Provider{});

  name_ = form::text_field(this, "provider-name", "名称", "给它起个名字,如「我的 OpenAI」",
                           form::Plain{});
  base_ =
      form::text_field(this, "provider-base", "接口地址", "留空则用该类型的官方地址", form::Url{});
  keys_ = form::text_field(this, "provider-keys", "API Key(每行一个,填多个会轮换使用)", "sk-…",
                           form::Lines{3});
  headers_ = form::text_field(this, "provider-headers",
                              "额外请求头(每行一个,写成 名称: 值,可以不填)", "", form::Lines{2});
  proxy_ = form::text_field(this, "provider-proxy", "代理(留空则用「我的」里的全局设置)",
                            "http://127.0.0.1:7890", form::Url{});
  note_ = form::text_field(this, "provider-note", "备注", "", form::Plain{});
  models_ = form::text_field(this, "provider-models",
                             "模型(每行一个;要改计费倍率就在后面写数字,如 gpt-4o 2)",
                             "gpt-4o\ngpt-4o-mini", form::Lines{5});
  ratio_ = form::text_field(this, "provider-ratio",
                            "价格倍率(官方价乘它就是你实际付的,中转站打五折就填 0.5;留空 = 1)", "1",
                            form::Number{});
  budget_ = form::text_field(this, "provider-budget",
                             "预算上限,美元(估算;花到这个数就暂时不用这家;留空 = 不限)", "如 20",
                             form::Number{});
  body_set_ = form::text_field(this, "provider-body-set",
                               "附加请求体(一个 JSON 对象,会合并进每个发给这家的请求)",
                               "{\"temperature\": 0.2}", form::Lines{3});
  body_drop_ = form::text_field(this, "provider-body-drop",
                                "要删掉的请求字段(每行一个路径,如 top_p 或 generationConfig.topK)",
                                "", form::Lines{2});
  balance_url_ = form::text_field(this, "provider-balance-url",
                                  "余额查询地址(留空 = 自动识别;{key} 会换成 Key)",
                                  "https://…/v1/user/balance", form::Url{});
  balance_path_ = form::text_field(
      this, "provider-balance-path",
      "余额在返回里的位置(只有自定义地址要填,如 data.balance 或 data.quota / 500000)",
      "data.balance", form::Plain{});
  balance_unit_ =
      form::text_field(this, "provider-balance-unit", "单位(放在数字前面)", "$", form::Plain{});

  const Values v = values_of(p);
  // Pairs of pointers, so that set_text() reaches the members themselves and not copies of them. A
  // new text field needs a line here and one in values(), or it would open blank or be lost on
  // saving.
  for (auto [field, text] : {std::pair{&name_, &v.name},
                             {&base_, &v.base},
                             {&keys_, &v.keys},
                             {&headers_, &v.headers},
                             {&proxy_, &v.proxy},
                             {&note_, &v.note},
                             {&models_, &v.models},
                             {&ratio_, &v.ratio},
                             {&budget_, &v.budget},
                             {&body_set_, &v.body_set},
                             {&body_drop_, &v.body_drop},
                             {&balance_url_, &v.balance_url},
                             {&balance_path_, &v.balance_path},
                             {&balance_unit_, &v.balance_unit}})
    field->set_text(*text);

  // Each list is kept in a local because it serves twice: to fill the select and to find the row
  // of the current value. Both must see the same order.
  const auto kinds = labels::kind_options();
  const auto periods = labels::period_options();
  const auto thinks = labels::think_options();
  kind_ = form::select("provider-kind", kinds, position_of(kinds, v.kind));
  period_ = form::select("provider-budget-period", periods, position_of(periods, v.period));
  think_ = form::select("provider-think", thinks, position_of(thinks, v.think));

  enabled_ = p.enabled;
  balance_on_ = p.balance.on;
  // Opens the advanced section at once when the record already uses something in it, so that such
  // settings are not hidden behind the button.
  advanced_ = advanced_in_use(p);

  if (!id_) {
    labels::Options presets;
    // The picker lists PRESETS in table order, so a row number is also an index into the table;
    // apply_preset() counts on that.
    for (std::size_t i = 0; i < PRESETS.size(); ++i)
      presets.emplace_back(std::to_string(i), std::string(PRESETS[i].name));
    preset_ = form::select("provider-preset", presets, std::nullopt);
    preset_->setPlaceholderText(QStringLiteral("选一个,自动填好类型和地址"));
    // Connected after the picker was made without a selection, so making it applies nothing. The
    // signal also reports -1 when the selection is cleared, which must not touch the fields.
    connect(preset_, &QComboBox::currentIndexChanged, this, [this](int row) {
      if (row >= 0) apply_preset(row);
    });
  }

  // The order matters: render() uses buttons and areas that build() creates, and build() in turn
  // places the fields and selects made above.
  build();
  render();
  zirozuru_ui::link::follow(this);
}

// Lays out the page once and keeps pointers to the parts that change later. Optional parts keep a
// null pointer when left out: preset_ for a stored provider, balance_check_ and its labels for a
// new one. Texts set here for the buttons are overwritten by the first render().
void ProviderForm::build() {
  begin(id_ ? "编辑服务商" : "添加服务商");

  // Cards without a heading are named for a screen reader, which reads the name when the
  // keyboard waits on one.
  auto* basics = kit::card();
  kit::set_name(basics, "基本信息");
  if (preset_ != nullptr) kit::add(basics, captioned("预设", "预设", preset_));
  kit::add(basics, name_.show());
  kit::add(basics, captioned("类型(决定怎么和上游说话)", "类型(决定怎么和上游说话)", kind_));
  kit::add(basics, base_.show());
  // The switch state is mirrored in enabled_, and values() reads the member rather than the
  // widget. The balance switch further down works the same way with balance_on_.
  kit::add(basics, kit::toggle("provider-enabled", "启用", enabled_, [this](bool on) {
             enabled_ = on;
             render();
           }));
  add(basics);

  kit::set_name(add(kit::card({keys_.show(), headers_.show(), proxy_.show()})), "连接");

  fetch_ = kit::button("provider-fetch", "从上游获取模型");
  test_ = kit::button("provider-test", "测试连接");
  connect(fetch_, &QPushButton::clicked, this, [this] { fetch_models(); });
  connect(test_, &QPushButton::clicked, this, [this] { start_test(); });
  auto* actions = kit::packed(8, {fetch_, test_});
  test_notice_ = kit::notice(kit::Tone::success, "");
  test_notice_->setObjectName(u"provider-test-result"_s);
  auto* verdicts = kit::column(8);
  // Rows are keyed by the index of the tested key. The first function makes a row for a key not
  // shown yet, the second rewrites a row that is there, so its widgets can stay when the test is
  // repeated.
  verdicts_ = std::make_unique<kit::Keyed<std::size_t, Verdict>>(
      verdicts,
      [](std::size_t, const Verdict& v, std::size_t) {
        auto* hint = kit::ellipsis(kit::hint(v.line));
        auto* row = kit::line(
            8, {kit::badge(v.ok ? "正常" : "失败", v.ok ? kit::Tone::success : kit::Tone::danger),
                kit::grow(hint)});
        row->setObjectName(u"provider-verdict"_s);
        return row;
      },
      [](QWidget* row, std::size_t, const Verdict& v, std::size_t) {
        // Reaches the labels by position: item 0 is the badge and item 1 the text, as the maker
        // above lays them out. The static casts check nothing at run time, so a change to the
        // row's layout must be made in both functions.
        QLayout* l = row->layout();
        kit::set_badge(static_cast<kit::Label*>(l->itemAt(0)->widget()), v.ok ? "正常" : "失败",
                       v.ok ? kit::Tone::success : kit::Tone::danger);
        kit::set_text(static_cast<kit::Label*>(l->itemAt(1)->widget()), v.line);
      });
  test_area_ = kit::column(8, {test_notice_, verdicts});
  kit::set_name(add(kit::card({models_.show(), actions, test_area_})), "模型");

  kit::set_name(add(kit::card({note_.show()})), "备注");

  advanced_button_ = kit::button("provider-advanced", "展开", kit::Style::ghost, kit::Size::small);
  connect(advanced_button_, &QPushButton::clicked, this, [this] {
    advanced_ = !advanced_;
    render();
  });
  auto* head = kit::packed(8, {kit::heading("高级选项"), advanced_button_});
  collapsed_ = kit::hint("价格倍率与预算、改写请求、余额查询。");

  advanced_body_ = kit::column(12);
  kit::add(advanced_body_, kit::strong("计费与预算"));
  kit::add(advanced_body_, ratio_.show());
  kit::add(advanced_body_, captioned("预算的周期", "预算的周期", period_));
  kit::add(advanced_body_, budget_.show());
  kit::add(
      advanced_body_,
      kit::hint(
          "费用按「我的 → 模型价格」里的价格估算。花到预算的服务商会被暂时跳过;都超了就返回 429。"));
  kit::add(advanced_body_, kit::divider());
  kit::add(advanced_body_, kit::strong("改写请求"));
  kit::add(advanced_body_, body_set_.show());
  kit::add(advanced_body_, body_drop_.show());
  kit::add(
      advanced_body_,
      captioned(
          "模型把思考写在正文的 <think> 标签里时怎么处理(只在跨协议翻译时生效,同协议透传是原样的)",
          "思考标签", think_));
  kit::add(advanced_body_, kit::divider());
  kit::add(advanced_body_, kit::strong("余额"));
  kit::add(advanced_body_,
           kit::with_hint(
               kit::toggle("provider-balance-on", "查询余额", balance_on_,
                           [this](bool on) {
                             balance_on_ = on;
                             render();
                           }),
               "每 20 分钟查一次,显示在服务商卡片上。只是显示,不影响选路(要限制花费请用预算)。"));
  kit::add(advanced_body_, balance_url_.show());
  kit::add(advanced_body_, balance_path_.show());
  kit::add(advanced_body_, balance_unit_.show());
  // A balance query names its provider by id, so a record that was not saved yet gets a hint in
  // place of the button. render() takes a non-null balance_check_ as the sign that this whole
  // group exists.
  if (id_) {
    balance_check_ = kit::button("provider-balance-check", "查询余额");
    connect(balance_check_, &QPushButton::clicked, this, [this] { refresh_balance(); });
    balance_hint_ = kit::hint("");
    kit::add(advanced_body_, kit::alone(balance_check_));
    kit::add(advanced_body_, balance_hint_);
    balance_notice_ = kit::notice(kit::Tone::success, "");
    balance_missing_ = kit::hint("");
    balance_area_ = kit::column(8, {balance_notice_, balance_missing_});
    kit::add(advanced_body_, balance_area_);
  } else {
    kit::add(advanced_body_, kit::hint("保存之后才能查询。"));
  }
  add(kit::card({head, collapsed_, advanced_body_}));

  Footer footer{.prefix = "provider", .save = [this] { submit(); }, .error_id = "provider-error"};
  // Left unset for a new record, since there is nothing stored to delete.
  if (id_) footer.remove = [this] { remove(); };
  save_ = end(std::move(footer));
}

// Brings the widgets in line with the flags, last_test_ and the engine's balances. It reads state
// and changes none of the flags, so it can be called after any change, and repeated calls are
// harmless to the typed text, which it does not set.
void ProviderForm::render() {
  // Each busy while its work runs: the one pressed keeps the keyboard, in success and failure.
  kit::set_button(save_, saving_ ? "保存中…" : "保存");
  kit::set_busy(save_, saving_);
  kit::set_button(fetch_, fetching_ ? "获取中…" : "从上游获取模型");
  kit::set_busy(fetch_, fetching_);
  kit::set_button(test_, testing_ ? "测试中…" : "测试连接");
  kit::set_busy(test_, testing_);
  kit::set_button(advanced_button_, advanced_ ? "收起" : "展开");
  kit::show_if(collapsed_, !advanced_);
  kit::show_if(advanced_body_, advanced_);

  std::vector<kit::Keyed<std::size_t, Verdict>::Item> verdicts;
  // With no result the list stays empty, so old verdicts go away together with the hidden area. A
  // result without keys, such as a failed call, shows its notice alone.
  if (last_test_) {
    const Notice n = test_notice(*last_test_);
    kit::set_badge(test_notice_, n.text, n.tone);
    for (std::size_t i = 0; i < last_test_->keys.size(); ++i) {
      const auto& k = last_test_->keys[i];
      verdicts.push_back({i, Verdict{k.ok, verdict_line(k)}});
    }
  }
  kit::show_if(verdicts_->container(), !verdicts.empty());
  verdicts_->set(std::move(verdicts));
  kit::show_if(test_area_, last_test_.has_value());

  // The button exists just when id_ is set, which is what allows *id_ to be read further down.
  if (balance_check_ != nullptr) {
    const auto p = stored();
    // Looks at the switch as stored, not at balance_on_: the query works with the saved settings,
    // so turning the switch on in the form does not count until it is saved.
    const bool saved_on = p && p->balance.on;
    kit::set_button(balance_check_, balance_busy_ ? "查询中…" : "查询余额",
                    balance_busy_ || saved_on);
    kit::set_busy(balance_check_, balance_busy_);
    kit::set_text(balance_hint_, saved_on ? "用已保存的设置查询;刚改过设置请先保存。"
                                          : "先保存(余额查询是打开的),才能查询。");
    std::optional<Notice> notice;
    std::optional<std::string> missing;
    const auto balances = zirozuru::app_engine().balances();
    if (auto it = balances.find(*id_); it != balances.end()) {
      const auto& e = it->second;
      // A balance text wins over an error. With both, some keys answered: the amount shows as a
      // success and the error goes on the line below. With an error alone the notice is a warning,
      // and with neither nothing shows.
      if (!e.text.empty()) {
        notice = Notice{kit::Tone::success,
                        fmt::format("余额 {} · {}", e.text,
                                    zirozuru_ui::text::ago(e.queried_at, nav_.seams().now_secs()))};
        if (!e.error.empty()) missing = fmt::format("有 Key 没查到:{}", e.error);
      } else if (!e.error.empty()) {
        notice = Notice{kit::Tone::warning, fmt::format("查询失败:{}", e.error)};
      }
    }
    if (notice) kit::set_badge(balance_notice_, notice->text, notice->tone);
    kit::show_if(balance_notice_, notice.has_value());
    kit::set_text(balance_missing_, missing.value_or(std::string()));
    kit::show_if(balance_missing_, missing.has_value());
    // The notice alone decides about the area, which suffices because `missing` is filled only
    // where a notice was made too.
    kit::show_if(balance_area_, notice.has_value());
  }
}

// Collects the form's state without judging it; checks and trimming happen in validate(). Both
// snapshot() and validate() start here, so an input left out of this method would be missing from
// the comparison text and from the saved record alike.
Values ProviderForm::values() const {
  Values v;
  v.name = raw(name_);
  v.base = raw(base_);
  v.keys = raw(keys_);
  v.headers = raw(headers_);
  v.proxy = raw(proxy_);
  v.note = raw(note_);
  v.models = raw(models_);
  v.ratio = raw(ratio_);
  v.budget = raw(budget_);
  v.body_set = raw(body_set_);
  v.body_drop = raw(body_drop_);
  v.balance_url = raw(balance_url_);
  v.balance_path = raw(balance_path_);
  v.balance_unit = raw(balance_unit_);
  v.kind = form::chosen(kind_);
  v.period = form::chosen(period_);
  v.think = form::chosen(think_);
  v.enabled = enabled_;
  v.balance_on = balance_on_;
  return v;
}

// The namespace is spelled out because the plain name would find this member instead of the free
// function. validate() and merge_fetched() do so for the same reason.
std::string ProviderForm::snapshot() const { return provider::snapshot(values()); }

// Asks the engine each time instead of keeping the record from the opening, so that validation and
// merging build on what is stored now. Gives none for a new record and for one that has since gone
// from the config.
std::optional<model::Provider> ProviderForm::stored() const {
  if (!id_) return std::nullopt;
  for (auto& p : zirozuru::app_engine().config().providers)
    if (p.id == *id_) return std::move(p);
  return std::nullopt;
}

void ProviderForm::apply_preset(int row) {
  // Guards the public entry: the row is tested for being negative before the cast, as a negative
  // number would turn into a huge unsigned one.
  if (row < 0 || static_cast<std::size_t>(row) >= PRESETS.size()) return;
  const Preset& p = PRESETS[static_cast<std::size_t>(row)];
  name_.set_text(p.name);
  // Overwrites what was typed. The last preset has an empty address, so picking it clears the
  // field.
  base_.set_text(p.base);
  // Uses the enum's number as the row, so labels::kind_options() has to list the kinds in the
  // order and numbering of model::Kind.
  kind_->setCurrentIndex(static_cast<int>(p.kind));
  render();
}

common::Result<model::Provider> ProviderForm::validate() const {
  return provider::validate(values(), stored());
}

// Shared first step of saving, fetching and testing. On failure it renders by itself; on success
// it does not, and callers that change a flag render afterwards.
std::optional<model::Provider> ProviderForm::checked() {
  auto record = validate();
  if (!record) {
    show_error(record.message());
    render();
    return std::nullopt;
  }
  show_error(std::nullopt);
  return std::move(*record);
}

// Saves at once when models are listed. With an empty list it first tries to fetch one, and the
// save goes on in after_save_fetch().
void ProviderForm::submit() {
  auto record = checked();
  if (!record) return;
  const std::string print = fingerprint(*record);
  // fetched_for_ holds the fingerprint of the last failed try. Pressing save again with the same
  // kind, address and keys therefore skips the fetch and saves without models, while a corrected
  // key gives a new fingerprint and a new try.
  if (record->models.empty() && fetched_for_ != print) {
    saving_ = true;
    render();
    // The engine takes one record and the reply handler keeps another. The copy is made in its own
    // statement because the order in which the call's arguments are evaluated is not fixed, and
    // one of them moves `record` away.
    model::Provider copy = *record;
    zirozuru_ui::link::await_reply(
        this, window_.data(), zirozuru::app_engine().fetch_models(std::move(copy)),
        [record = std::move(*record), print](
            ProviderForm* f, common::Result<std::vector<std::string>> got, QWidget*) mutable {
          f->after_save_fetch(std::move(record), print, got);
        });
    return;
  }
  save(std::move(*record), "已保存");
}

// Continues with the record as it was when save was pressed, not with the fields as they are when
// the reply arrives.
void ProviderForm::after_save_fetch(model::Provider record, std::string print,
                                    const common::Result<std::vector<std::string>>& got) {
  saving_ = false;
  if (!got) {
    // Remembered on failure alone, which is what makes the second press described in the message
    // go through.
    fetched_for_ = std::move(print);
    show_error(fmt::format(
        "还没填模型,想替你从上游取,但没成功:{}。手填模型后保存,或者直接再点一次「保存」。",
        got.message()));
    render();
    return;
  }
  record.models = as_models(*got);
  // Put into the field before saving, so that the fetched list is still there to edit if the
  // engine refuses the record.
  models_.set_text(model_lines(record.models));
  render();
  save(std::move(record), fmt::format("已保存,从上游取到 {} 个模型", got->size()));
}

// Hands the record to the engine. A refusal keeps the form open with the reason shown; success
// tells the user and closes the page, as the last step because the form is finished with then.
void ProviderForm::save(model::Provider record, std::string success) {
  auto saved = zirozuru::app_engine().save_provider(std::move(record));
  if (!saved) {
    show_error(saved.message());
    render();
    return;
  }
  zirozuru_ui::link::notify_saved(window_.data(), success);
  // This form, also when the save waited for a reply: never a page that stands in its place.
  nav_.close(this);
}

// The handler captures copies of the id and of nav_ and not `this`, so it does not depend on the
// form still being there when the user confirms.
void ProviderForm::remove() {
  if (!id_) return;
  kit::confirm(
      window_.data(), "删除这个服务商?",
      "它的 Key 和模型会一起删掉;引用它的路由目标会失效。登录了账号的话,其他设备上也会删除。",
      "删除", kit::Risk::destroys, [id = *id_, nav = nav_](QWidget*) {
        zirozuru::app_engine().delete_provider(id);
        nav.back();
      });
}

// Asks with the record as typed, so a new address or key can be tried before it is saved. The old
// test result is dropped, which hides its area.
void ProviderForm::fetch_models() {
  auto record = checked();
  if (!record) return;
  last_test_.reset();
  fetching_ = true;
  render();
  zirozuru_ui::link::await_reply(this, window_.data(),
                                 zirozuru::app_engine().fetch_models(std::move(*record)),
                                 [](ProviderForm* f, common::Result<std::vector<std::string>> got,
                                    QWidget*) { f->merge_fetched(got); });
}

void ProviderForm::merge_fetched(const common::Result<std::vector<std::string>>& got) {
  fetching_ = false;
  if (!got) {
    show_error(got.message());
    render();
    return;
  }
  // The stored models serve as the known ones. parse_models() needs them only for settings the
  // text does not carry; the typed text decides which models and rates there are.
  const auto p = stored();
  const Merged merged =
      provider::merge_fetched(raw(models_), p ? p->models : std::vector<model::ModelCfg>{}, *got);
  // The field is left alone when the merge changed nothing. The text can change even with no model
  // added, for instance when a repeated line is dropped.
  if (merged.text != raw(models_)) models_.set_text(merged.text);
  render();
  kit::toast(window_.data(), kit::kSuccess, fmt::format("新增了 {} 个模型", merged.added));
}

// A test needs a model. With an empty list the upstream's models are fetched first and
// after_test_fetch() goes on; testing_ stays true across both calls, so the button is busy without
// a gap.
void ProviderForm::start_test() {
  auto record = checked();
  if (!record) return;
  testing_ = true;
  last_test_.reset();
  render();
  if (!record->models.empty()) {
    test(std::move(*record));
    return;
  }
  model::Provider copy = *record;
  zirozuru_ui::link::await_reply(
      this, window_.data(), zirozuru::app_engine().fetch_models(std::move(copy)),
      [record = std::move(*record)](ProviderForm* f, common::Result<std::vector<std::string>> got,
                                    QWidget*) mutable {
        f->after_test_fetch(std::move(record), got);
      });
}

void ProviderForm::after_test_fetch(model::Provider record,
                                    const common::Result<std::vector<std::string>>& got) {
  if (!got) {
    // The chain ends here, so the flag must be cleared on this path; on the other one test()
    // clears it when its own reply arrives.
    testing_ = false;
    show_error(fmt::format("还没填模型,想先从上游取一个来测,但没成功:{}", got.message()));
    render();
    return;
  }
  record.models = as_models(*got);
  // The fetched models stay in the field after the test, but they are stored only when the user
  // saves.
  models_.set_text(model_lines(record.models));
  test(std::move(record));
}

void ProviderForm::test(model::Provider record) {
  zirozuru_ui::link::await_reply(
      this, window_.data(), zirozuru::app_engine().test_provider(std::move(record)),
      [](ProviderForm* f, common::Result<engine::config::TestResult> got, QWidget*) {
        f->testing_ = false;
        if (got)
          f->last_test_ = std::move(*got);
        else
          f->last_test_ = engine::config::TestResult{got.message(), {}, 0, false};
        f->render();
      });
}

// Sends the id alone, so unsaved changes in the form have no part in the query. The reply only
// ends the busy state; the amount or error shown comes from the engine's balances() in the render
// that follows.
void ProviderForm::refresh_balance() {
  if (!id_) return;
  balance_busy_ = true;
  render();
  zirozuru_ui::link::await_reply(this, window_.data(), zirozuru::app_engine().refresh_balance(*id_),
                                 [](ProviderForm* f, common::Result<void>, QWidget*) {
                                   f->balance_busy_ = false;
                                   f->render();
                                 });
}

}  // namespace zirozuru::forms::provider
