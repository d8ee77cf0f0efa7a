/*
 * Runs the page that creates an access code or changes an existing one. Texts live in their
 * fields, while the switches, the chosen providers and the expiry choice are mirrored in members;
 * render() combines both into a live preview of the models the holder would get. save() gathers
 * the same state into ShareFields, has read_share() check it against base_, and sends a create or
 * an update to the engine. The reply arrives later in after_save(), which either shows the failure
 * and frees the form for another try or moves on to the code's detail page.
 */
#include "forms/share.hpp"

#include "forms/share_text.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

namespace zirozuru::forms::access_code {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;
namespace link = zirozuru_ui::link;
using share::bundle::ShareConfig;

std::string id_of(std::string_view id, std::size_t i) { return kit::indexed(id, i).toStdString(); }

// Reduces results of different value types to one shape, so that after_save() can serve both the
// update and the create reply. None means success.
template <class T>
std::optional<std::string> failure_of(const common::Result<T>& result) {
  if (result) return std::nullopt;
  return result.message();
}

}  // namespace

// Asks the engine for its current shares on each call, so a caller sees a code that has vanished
// or become unreadable since the form opened.
std::optional<engine::shares::ShareView> find_share(std::string_view id) {
  return find_row(zirozuru::app_engine().shares().rows, id);
}

// Fills the fields from base_, which holds the stored config when editing and the defaults
// otherwise. A code that is missing or unreadable also leaves the defaults and shows an error;
// render() then keeps saving turned off.
ShareForm::ShareForm(shell::Nav nav, QWidget* window, std::optional<std::string> code)
    : EditPage(nav, window, "share-form"), code_(std::move(code)) {
  if (code_) {
    auto row = find_share(*code_);
    if (row && row->readable)
      base_ = row->config;
    else
      show_error(std::string(kUnreadable));
  }
  name_ = form::text_field(this, "share-name", "给谁用的(对方会看到这个称呼)", "例如:妈妈的电脑",
                           form::Plain{});
  note_ = form::text_field(this, "share-note", "备注(只有你自己看得到)", "", form::Plain{});
  message_ =
      form::text_field(this, "share-message", "给对方的留言(显示在对方的 ZirozuruLite 里,可以不填)",
                       "", form::Lines{2});
  include_ = form::text_field(this, "share-include", "只分享名称匹配的模型(正则表达式,留空 = 全部)",
                              "例如:gpt|claude", form::Plain{});
  exclude_ =
      form::text_field(this, "share-exclude", "不分享名称匹配的模型(正则表达式,留空 = 都分享)",
                       "例如:opus", form::Plain{});
  quota_ = form::text_field(this, "share-quota", "额度(token,按各模型倍率折算;可以写 500万、5M)",
                            "不限", form::Plain{});
  day_ = form::text_field(this, "share-day", "每月几号重置(1 到 28)", "1", form::Number{});
  devices_ = form::text_field(this, "share-devices", "最多几台设备同时使用", "2", form::Number{});
  // The fields are filled before textChanged is connected below. In the other order set_text()
  // would call render() while the preview labels, the badges and the save button don't exist yet.
  name_.set_text(base_.name);
  note_.set_text(base_.note);
  message_.set_text(base_.message);
  include_.set_text(base_.include);
  exclude_.set_text(base_.exclude);
  // A quota of 0 leaves the field empty, so its placeholder "不限" shows instead of a zero.
  quota_.set_text(base_.quota > 0 ? std::to_string(base_.quota) : std::string());
  // Zero stands for an unset day or device count and is shown as 1; a stored day of 15 is shown as
  // "15".
  day_.set_text(std::to_string(base_.day == 0 ? 1 : base_.day));
  devices_.set_text(std::to_string(base_.max_devices == 0 ? 1 : base_.max_devices));
  // The preview and the quota hint follow the typing.
  for (const auto* f : {&include_, &exclude_, &quota_})
    QObject::connect(f->line, &QLineEdit::textChanged, this, [this] { render(); });

  // Ids of the share that match no current provider stay in chosen_: they get no switch below, and
  // only a switch erases an id.
  chosen_.insert(base_.providers.begin(), base_.providers.end());
  for (const auto& p : zirozuru::app_engine().config().providers)
    providers_.emplace_back(p.id, p.name);
  all_ = base_.all;
  monthly_ = base_.monthly;

  begin(code_ ? "修改访问码" : "新建访问码");
  // Named for a screen reader, which reads it when the keyboard waits on the card.
  kit::set_name(add(kit::card({name_.show(), note_.show(), message_.show()})), "称呼与留言");

  auto* everything = kit::toggle("share-all", "分享全部服务商", all_, [this](bool on) {
    all_ = on;
    render();
  });
  // The providers are read once: their switches are made here and only shown or hidden after.
  providers_box_ = kit::column(8);
  if (providers_.empty()) kit::add(providers_box_, kit::hint("还没有服务商。"));
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    const auto& [id, name] = providers_[i];
    // The index serves only to name the widget. The handler keeps its own copy of the provider's
    // id, which is what chosen_ stores.
    kit::add(providers_box_, kit::toggle(id_of("share-provider", i), name, chosen_.count(id) > 0,
                                         [this, id = id](bool on) {
                                           if (on)
                                             chosen_.insert(id);
                                           else
                                             chosen_.erase(id);
                                           render();
                                         }));
  }
  preview_bad_ = kit::notice(kit::Tone::danger, "");
  preview_none_ = kit::notice(kit::Tone::warning, std::string(kNoModels));
  preview_count_ = kit::hint("");
  // It names providers, which may be long without a space: it wraps rather than widen the card.
  too_large_ = kit::wrap_anywhere(kit::notice(kit::Tone::warning, ""));
  kit::set_id(too_large_, QStringLiteral("share-too-large"));
  auto* badges = kit::flow(6);
  // The first half of a key tells the two sorts of entry apart: 0 is a model's badge, 1 the
  // closing line with the total. That line therefore can't clash with a model, whatever the model
  // is called.
  badges_ = std::make_unique<Badges>(
      badges,
      [](const std::pair<int, std::string>& key, const std::string& text, std::size_t) -> QWidget* {
        // A model's name longer than the card's width is cut with "…", not its row made wider.
        if (key.first == 0) return kit::inline_ellipsis(kit::badge(text, kit::Tone::accent));
        return kit::hint(text);
      },
      [](QWidget* w, const std::pair<int, std::string>&, const std::string& text, std::size_t) {
        // Serves badges and the closing line alike, so whatever the factory above returns for
        // either must be a QLabel.
        kit::set_text(static_cast<QLabel*>(w), text);
      });
  auto* preview = kit::column(8, {preview_bad_, preview_none_, too_large_, preview_count_, badges});
  add(kit::card({kit::heading("分享哪些"),
                 kit::with_hint(everything, "已启用的都算,以后新增的也算。"), providers_box_,
                 include_.show(), exclude_.show(), preview}));

  quota_hint_ = kit::hint("");
  auto* monthly = kit::toggle("share-monthly", "每月重置额度", monthly_, [this](bool on) {
    monthly_ = on;
    render();
  });
  // Kept so that render() can hide the reset day while the monthly reset is off; the text in the
  // field stays.
  day_box_ = day_.show();
  std::vector<kit::Text> segments;
  // The choices depend on whether a code is being edited and on its present expiry. expiry_ holds
  // only the index into this list and starts at 0, the segment selected at first.
  for (const auto& label : expiry_labels(code_.has_value(), base_.expires_at))
    segments.emplace_back(label);
  auto* expiry = new kit::Segmented("share-expiry", segments, 0, [this](int i) {
    // A negative index counts as the first choice; cast directly, -1 would become a huge unsigned
    // number.
    expiry_ = static_cast<unsigned>(std::max(i, 0));
    render();
  });
  add(kit::card({kit::heading("额度与期限"), kit::column(4, {quota_.show(), quota_hint_}),
                 kit::with_hint(monthly, "关掉就是一次性的总额度,用完为止。"), day_box_,
                 devices_.show(), kit::column(6, {kit::hint("有效期"), expiry})}));

  // The button must be stored before the first render(), which sets its label, state and busy
  // mark.
  save_button_ =
      end({.prefix = "share", .save = [this] { save(); }, .save_label = code_ ? "保存" : "创建"});
  render();
}

// Joins the whole state with U+001F. The eight texts, two switches and the expiry index have fixed
// places, and the provider ids come last because their number varies. The ids count even while
// all_ hides their switches.
std::string ShareForm::snapshot() const {
  QStringList parts;
  for (const auto* f : {&name_, &note_, &message_, &include_, &exclude_, &quota_, &day_, &devices_})
    parts << form::typed(*f);
  parts << (all_ ? QStringLiteral("true") : QStringLiteral("false"))
        << (monthly_ ? QStringLiteral("true") : QStringLiteral("false"))
        << QString::number(expiry_);
  for (const auto& id : chosen_) parts << QString::fromStdString(id);
  return parts.join(QChar(0x1F)).toStdString();
}

// Recomputes the preview, the hints and the save button from the current state. It runs on each
// change of the filter and quota texts and on each flip of a switch, and it leaves the fields
// alone, so typing is not disturbed.
void ShareForm::render() {
  // The switches hold their own state: only the user flips them.
  kit::show_if(providers_box_, !all_);

  // What holders get is what the account holds, which this device may hold otherwise.
  const engine::shares::Shareable shared = zirozuru::app_engine().shareable();
  // The outcome has three cases, of which exactly one is shown: a failure gives the red notice, an
  // empty list the warning, and a list with names the count and badges. The too-large notice is
  // independent of them.
  auto names = preview_models(base_, chosen_, form::value(include_), form::value(exclude_), all_,
                              shared.config);
  const std::string too_large = too_large_text(base_, chosen_, all_, shared.too_large);
  kit::set_text(too_large_, too_large);
  kit::show_if(too_large_, !too_large.empty());
  if (!names) kit::set_text(preview_bad_, names.message());
  kit::show_if(preview_bad_, !names);
  kit::show_if(preview_none_, names && names->empty());
  const bool listed = names && !names->empty();
  std::vector<Badges::Item> badges;
  if (listed) {
    kit::set_text(preview_count_, fmt::format("对方能用的模型({} 个)", names->size()));
    // Badges stop at kPreviewBadges. With three names more than that, the closing line gives the
    // full total and not the remaining three.
    for (std::size_t i = 0; i < names->size() && i < kPreviewBadges; ++i)
      badges.push_back({{0, (*names)[i]}, (*names)[i]});
    if (names->size() > kPreviewBadges)
      badges.push_back({{1, std::string()}, fmt::format("…等共 {} 个", names->size())});
  }
  // Set even when nothing is listed, so badges of an earlier preview don't linger.
  badges_->set(std::move(badges));
  kit::show_if(preview_count_, listed);
  kit::show_if(badges_->container(), listed);

  kit::set_text(quota_hint_, quota_hint(form::value(quota_)));
  kit::show_if(day_box_, monthly_);

  // A new code can be saved at any time, leaving the checks to save(). An existing one is looked
  // up again on each render, so the button turns off once its row is gone or unreadable.
  bool can_save = true;
  if (code_) {
    auto row = find_share(*code_);
    can_save = row && row->readable;
  }
  // Busy while it saves: it keeps the keyboard, and after a failure the next press saves again.
  kit::set_button(save_button_, saving_ ? "保存中…" : code_ ? "保存" : "创建", saving_ || can_save);
  kit::set_busy(save_button_, saving_);
}

void ShareForm::save() {
  // The button stays pressable during a save, so this test is what keeps a second press from
  // sending the request twice.
  if (saving_ || !window_) return;
  ShareFields f;
  f.name = form::value(name_);
  f.note = form::value(note_);
  f.message = form::value(message_);
  f.include = form::value(include_);
  f.exclude = form::value(exclude_);
  f.quota = form::value(quota_);
  f.day = form::value(day_);
  f.devices = form::value(devices_);
  f.all = all_;
  f.monthly = monthly_;
  f.chosen = chosen_;
  f.expiry = expiry_;
  // The same condition chose the expiry labels, so it goes along with the index that refers to
  // them.
  f.editing = code_.has_value();
  // One reading of the clock serves both arguments below, so the local offset belongs to the very
  // moment passed as now.
  const std::int64_t now = nav_.seams().now_secs();
  auto config = read_share(f, base_, now, local_offset_minutes(now));
  if (!config) {
    show_error(config.message());
    render();
    return;
  }
  show_error(std::nullopt);
  // Set before the request goes out and cleared only in after_save(), so the form shows as busy
  // for the whole wait.
  saving_ = true;
  render();
  engine::Engine e = zirozuru::app_engine();
  if (code_) {
    // An update's reply carries no value, so the callback passes on the code the form already has.
    // The form comes in as a parameter, not a capture.
    link::await_reply(this, window_.data(), e.share_update(*code_, std::move(*config)),
                      [](ShareForm* form, common::Result<void> r, QWidget* window) {
                        form->after_save(failure_of(r), "已保存,对方下次联网时生效", *form->code_,
                                         window);
                      });
  } else {
    link::await_reply(
        this, window_.data(), e.share_create(std::move(*config)),
        [](ShareForm* form, common::Result<engine::shares::ShareView> r, QWidget* window) {
          // The new id exists only on success. The empty text passed on failure goes unused,
          // because after_save() returns before it needs the code.
          form->after_save(failure_of(r), "访问码已创建", r ? r->id : std::string(), window);
        });
  }
}

void ShareForm::after_save(std::optional<std::string> failure, const char* success,
                           std::string code, QWidget* window) {
  // Cleared first, so the render() on the failure path gives the button its normal label back and
  // the user can try again with the texts still in place.
  saving_ = false;
  if (failure) {
    show_error(std::move(failure));
    render();
    return;
  }
  kit::toast(window, kit::kSuccess, success);
  // The detail replaces the whole stack, this form with it: only while the form is still there,
  // never over what the user went to meanwhile.
  if (nav_.holds(this)) nav_.push(shell::sub::ShareDetail{std::move(code)});
}

}  // namespace zirozuru::forms::access_code
