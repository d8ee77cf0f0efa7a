/*
 * Builds the page for one access key and carries its edits to the engine. The constructor fills
 * the fields from the stored key, or from a default one, then lays out the cards and the footer.
 * Saving goes the other way: the field texts are gathered into `KeyFields`, `read_key` checks them
 * and puts them onto a freshly looked-up key, and the engine stores the result. The secret's card
 * has its own path through `render`, which reads the engine again and leaves the typed fields
 * alone.
 */
#include "forms/key.hpp"

#include "forms/key_text.hpp"
#include "kit/blocks.hpp"
#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "text/text.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::forms::key {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

}  // namespace

// `id` decides the mode: without one there is no on/off switch and no delete button. The fields
// are made and filled first because the cards below are built from their `show()` widgets.
KeyForm::KeyForm(shell::Nav nav, QWidget* window, std::optional<std::string> id)
    : EditPage(nav, window, "key-form"), id_(std::move(id)) {
  name_ = form::text_field(this, "key-name", "名称(方便认出是谁在用)", "如「家里的笔记本」",
                           form::Plain{});
  models_ = form::text_field(this, "key-models",
                             "能用的模型(每行一个,可以写 * 通配,如 claude-*;留空 = 全部)", "",
                             form::Lines{3});
  tokens_ = form::text_field(this, "key-tokens", "token 额度(留空 = 不限;可以写 500万、2M)", "",
                             form::Plain{});
  cost_ =
      form::text_field(this, "key-cost", "费用额度,美元(估算;留空 = 不限)", "如 5", form::Number{});
  expires_ = form::text_field(this, "key-expires", "有效期至(如 2027-01-31;留空 = 永不过期)", "",
                              form::Plain{});
  note_ = form::text_field(this, "key-note", "备注", "", form::Plain{});

  // An id that is no longer stored starts like a new key; the heading still says it is an edit.
  const auto key = stored().value_or(model::ClientKey{});
  name_.set_text(key.name);
  models_.set_text(fmt::format("{}", fmt::join(key.models, "\n")));
  // No limit is shown as an empty field: a quota of 0 gives "", which `read_tokens` turns back
  // into 0. The cost follows the same rule.
  tokens_.set_text(tokens_text(key.limit.tokens));
  cost_.set_text(cost_text(key.limit.cost));
  expires_.set_text(key.expires_at > 0 ? zirozuru_ui::text::date(key.expires_at) : std::string());
  note_.set_text(key.note);
  enabled_ = key.enabled;
  period_ =
      form::select("key-period", labels::period_options(), static_cast<int>(key.limit.period));

  begin(id_ ? "编辑访问密钥" : "新建访问密钥");

  auto* about = kit::card({name_.show()});
  // Cards without a heading are named for a screen reader, which reads the name when the
  // keyboard waits on one.
  kit::set_name(about, "基本信息");
  // A new key gets no switch, so it is saved with the `enabled` value that a default `ClientKey`
  // has.
  if (id_) {
    auto* on =
        kit::toggle("key-enabled", "启用", enabled_, [this](bool state) { enabled_ = state; });
    kit::add(about, on);
  }
  kit::add(about, models_.show());
  kit::add(about, note_.show());
  add(about);

  add(kit::card(
      {kit::heading("额度"),
       kit::hint(
           "token 额度和费用额度可以只填一个,两个都填时哪个先到哪个生效。用完之后,这个密钥的请求会收到 "
           "429,并说明什么时候重置。"),
       kit::with_caption("额度的周期", period_), tokens_.show(), cost_.show()}));

  auto* shortcuts = kit::flow(6);
  const std::pair<const char*, unsigned> choices[] = {
      {"7 天后", 7}, {"30 天后", 30}, {"一年后", 365}, {"不过期", 0}};
  // The day count also names the button: 7 gives "key-exp-7", while 0 gives "key-exp-none" and
  // clears the expiry.
  for (const auto& [label, days] : choices) {
    const std::string element = days == 0 ? "key-exp-none" : fmt::format("key-exp-{}", days);
    auto* b = kit::button(element, label, kit::Style::ghost, kit::Size::small);
    // `days` is copied into the handler because `choices` is a local array that is gone by the
    // time of a click.
    QObject::connect(b, &QPushButton::clicked, this, [this, d = days] { expire_in(d); });
    kit::add(shortcuts, b);
  }
  kit::set_name(add(kit::card({expires_.show(), shortcuts})), "有效期");

  {
    auto* copy = kit::button("key-form-copy", "复制", kit::Style::ghost, kit::Size::small);
    QObject::connect(copy, &QPushButton::clicked, this, [this] {
      // `secret_` is read at the click, not when the button is made, so after a regeneration the
      // new secret is copied.
      if (window_) kit::copy(window_, secret_, "访问密钥");
    });
    // The key in use stops working: the focus is never handed to it.
    auto* again = kit::destructive(kit::button("key-regenerate", "重新生成"));
    QObject::connect(again, &QPushButton::clicked, this, [this] { regenerate(); });
    masked_ = kit::inline_ellipsis(kit::mono(""));
    created_ = kit::hint("");
    // The card is built for a new key too; `render` then hides it because nothing is stored yet.
    key_card_ = add(kit::column(
        16, {kit::card({kit::heading("密钥"), kit::row("密钥", kit::line(6, {masked_, copy})),
                        created_, kit::alone(again)})}));
  }
  Footer footer{.prefix = "key", .save = [this] { save(); }};
  // Left empty for a new key, which makes `end` skip the delete button.
  if (id_) footer.remove = [this] { remove(); };
  end(std::move(footer));
  // Has to come after the card is built, since it writes to `masked_`, `created_` and `key_card_`.
  render();
}

// Looks the key up in the engine's configuration on each call, so callers see changes made since
// the page opened. Gives none for a new key and for an id that is no longer there.
std::optional<model::ClientKey> KeyForm::stored() const {
  if (!id_) return std::nullopt;
  for (auto& k : zirozuru::app_engine().config().keys)
    if (k.id == *id_) return k;
  return std::nullopt;
}

// The 0x1F separator keeps neighbouring fields apart: name "ab" with no models differs from name
// "a" with model "b". The secret is left out, so regenerating it does not make the form count as
// edited.
std::string KeyForm::snapshot() const {
  const QChar sep(0x1F);
  const QString period = period_ != nullptr && period_->currentIndex() >= 0
                             ? period_->currentData().toString()
                             : QString();
  const QStringList parts{form::typed(name_),
                          form::typed(models_),
                          period,
                          form::typed(tokens_),
                          form::typed(cost_),
                          form::typed(expires_),
                          form::typed(note_),
                          enabled_ ? QStringLiteral("true") : QStringLiteral("false")};
  return parts.join(sep).toStdString();
}

void KeyForm::expire_in(unsigned days) {
  expires_.set_text(days == 0 ? std::string() : date_after(nav_.seams().now_secs(), days));
  render();
}

// Refreshes just the secret's card from the engine. The typed fields are not touched, so unsaved
// edits survive a regeneration.
void KeyForm::render() {
  const auto key = stored();
  if (key) {
    secret_ = key->key;
    kit::set_text(masked_, zirozuru_ui::text::mask(key->key));
    kit::set_text(
        created_,
        fmt::format(
            "创建于 {}。用法和本地密钥一样:填进工具的 API Key,接口地址用「概览」里的(局域网地址要换成这台设备的 "
            "IP)。",
            zirozuru_ui::text::date(key->created_at)));
  }
  kit::show_if(key_card_, key.has_value());
}

// Stops at the first failure with the page still open and the typed text in place; the engine is
// not called until `read_key` has accepted the fields.
void KeyForm::save() {
  KeyFields f;
  f.name = form::value(name_);
  f.models = form::lines(form::raw(models_));
  f.period = form::chosen(period_);
  f.tokens = form::value(tokens_);
  f.cost = form::value(cost_);
  f.expires = form::value(expires_);
  f.note = form::value(note_);
  f.enabled = enabled_;
  model::ClientKey base;
  // The stored key is fetched again as the base, so what the form does not edit, such as a secret
  // regenerated while the page was open, keeps its current value.
  if (auto key = stored()) base = std::move(*key);
  auto key = read_key(f, std::move(base));
  if (!key) {
    show_error(key.message());
    render();
    return;
  }
  const bool is_new = !id_;
  auto saved = zirozuru::app_engine().save_key(std::move(*key));
  if (!saved) {
    show_error(saved.message());
    render();
    return;
  }
  // `window_` becomes null when the window is destroyed; then the message is skipped, but the page
  // is still left.
  if (window_)
    zirozuru_ui::link::notify_saved(window_, is_new ? "已创建,在列表里可以复制密钥" : "已保存");
  // Uses `back`, not the guarded `leave`: the fields still differ from the opening snapshot after
  // a save, so the guard would ask about changes that are already stored.
  nav_.back();
}

void KeyForm::regenerate() {
  if (!id_ || !window_) return;
  // The page may be gone when the question is answered. The guarded pointer lets the callback
  // notice that, and the id is copied so the regeneration itself does not need the page.
  QPointer<KeyForm> self(this);
  kit::confirm(window_, "重新生成这个密钥?", "旧的密钥会立刻失效,正在用它的设备要换成新的。",
               "重新生成", kit::Risk::destroys, [self, id = *id_](QWidget* window) {
                 auto fresh = zirozuru::app_engine().regenerate_key(id);
                 if (!fresh) {
                   kit::toast(window, kit::kFailure, fresh.message());
                   return;
                 }
                 zirozuru_ui::link::notify_saved(window, "已重新生成,旧密钥已失效");
                 // Shows the new secret and puts it into `secret_` for the copy button.
                 if (self) self->render();
               });
}

void KeyForm::remove() {
  if (!id_ || !window_) return;
  // The callback holds copies of `nav_` and the id instead of `this`, so it does not depend on the
  // page still existing.
  kit::confirm(window_, "删除这个访问密钥?", "用它的设备会立刻连不上,它的用量记录也会一起删掉。",
               "删除", kit::Risk::destroys, [nav = nav_, id = *id_](QWidget*) {
                 zirozuru::app_engine().delete_key(id);
                 nav.back();
               });
}

}  // namespace zirozuru::forms::key
