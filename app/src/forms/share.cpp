#include "forms/share.hpp"

#include "fmt/fmt.hpp"
#include "forms/share_read.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/clock.hpp"
#include "pages/shares_text.hpp"
#include "pages/slot.hpp"
#include "util/money.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

namespace zirozuru::forms::share {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;
namespace link = zirozuru_ui::link;
using ::share::bundle::ShareConfig;
using util::compact_number;

std::string id_of(std::string_view id, std::size_t i) { return kit::indexed(id, i).toStdString(); }

// A heading and a control at the far end of one line.
QWidget* heading_with(kit::Text text, std::initializer_list<QWidget*> after, float gap = 8) {
  auto* l = kit::line(gap, {kit::heading(std::move(text))});
  for (QWidget* w : after) kit::add(l, w);
  kit::stretch(l);
  return l;
}

}  // namespace

std::optional<engine::shares::ShareView> find_share(std::string_view id) {
  return find_row(zirozuru::engine().shares().rows, id);
}

// ---- ShareForm ---------------------------------------------------------------------------------

ShareForm::ShareForm(shell::Nav nav, std::optional<std::string> code, QWidget* window)
    : Page("share-form"), nav_(nav), code_(std::move(code)), window_(window) {
  if (code_) {
    auto row = find_share(*code_);
    if (row && row->readable) base_ = row->config;
    else error_ = std::string(kUnreadable);
  }
  name_ = form::text_field(this, "share-name", "给谁用的(对方会看到这个称呼)", "例如:妈妈的电脑", form::Plain{});
  note_ = form::text_field(this, "share-note", "备注(只有你自己看得到)", "", form::Plain{});
  message_ = form::text_field(this, "share-message", "给对方的留言(显示在对方的 ZirozuruLite 里,可以不填)", "",
                              form::Lines{2});
  include_ = form::text_field(this, "share-include", "只分享名称匹配的模型(正则表达式,留空 = 全部)", "例如:gpt|claude",
                              form::Plain{});
  exclude_ = form::text_field(this, "share-exclude", "不分享名称匹配的模型(正则表达式,留空 = 都分享)", "例如:opus",
                              form::Plain{});
  quota_ = form::text_field(this, "share-quota", "额度(token,按各模型倍率折算;可以写 500万、5M)", "不限", form::Plain{});
  day_ = form::text_field(this, "share-day", "每月几号重置(1 到 28)", "1", form::Number{});
  devices_ = form::text_field(this, "share-devices", "最多几台设备同时使用", "2", form::Number{});
  name_.set_text(base_.name);
  note_.set_text(base_.note);
  message_.set_text(base_.message);
  include_.set_text(base_.include);
  exclude_.set_text(base_.exclude);
  quota_.set_text(base_.quota > 0 ? std::to_string(base_.quota) : std::string());
  day_.set_text(std::to_string(base_.day == 0 ? 1 : base_.day));
  devices_.set_text(std::to_string(base_.max_devices == 0 ? 1 : base_.max_devices));
  // The preview and the quota hint follow the typing.
  for (const auto* f : {&include_, &exclude_, &quota_})
    QObject::connect(f->line, &QLineEdit::textChanged, this, [this] { render(); });

  chosen_.insert(base_.providers.begin(), base_.providers.end());
  for (const auto& p : zirozuru::engine().config().providers) providers_.emplace_back(p.id, p.name);
  all_ = base_.all;
  monthly_ = base_.monthly;

  add(zirozuru_ui::nav::back_bar(code_ ? "修改访问码" : "新建访问码", [nav] { nav.leave(); }));
  add(kit::card({name_.show(), note_.show(), message_.show()}));

  auto* everything = kit::toggle("share-all", "分享全部服务商", all_, [this](bool on) {
    all_ = on;
    render();
  });
  provider_slot_ = pages::slot(8);
  preview_slot_ = pages::slot(8);
  add(kit::card({kit::heading("分享哪些"), kit::with_hint(everything, "已启用的都算,以后新增的也算。"), provider_slot_,
                 include_.show(), exclude_.show(), preview_slot_}));

  quota_hint_ = kit::hint("");
  auto* monthly = kit::toggle("share-monthly", "每月重置额度", monthly_, [this](bool on) {
    monthly_ = on;
    render();
  });
  day_box_ = day_.show();
  std::vector<kit::Text> segments;
  for (const auto& label : expiry_labels(code_.has_value(), base_.expires_at)) segments.emplace_back(label);
  auto* expiry = new kit::Segmented("share-expiry", segments, 0, [this](int i) {
    expiry_ = static_cast<unsigned>(std::max(i, 0));
    render();
  });
  add(kit::card({kit::heading("额度与期限"), kit::column(4, {quota_.show(), quota_hint_}),
                 kit::with_hint(monthly, "关掉就是一次性的总额度,用完为止。"), day_box_, devices_.show(),
                 kit::column(6, {kit::hint("有效期"), expiry})}));

  error_slot_ = add(pages::slot());
  save_button_ = kit::button("share-save", code_ ? "保存" : "创建", kit::Style::primary);
  QObject::connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  auto* cancel = kit::button("share-cancel", "取消");
  QObject::connect(cancel, &QPushButton::clicked, this, [nav] { nav.leave(); });
  add(kit::flow(8, {save_button_, cancel}));
  render();
}

std::string ShareForm::snapshot() const {
  QStringList parts;
  for (const auto* f : {&name_, &note_, &message_, &include_, &exclude_, &quota_, &day_, &devices_})
    parts << form::typed(*f);
  parts << (all_ ? QStringLiteral("true") : QStringLiteral("false"))
        << (monthly_ ? QStringLiteral("true") : QStringLiteral("false")) << QString::number(expiry_);
  for (const auto& id : chosen_) parts << QString::fromStdString(id);
  return parts.join(QChar(0x1F)).toStdString();
}

void ShareForm::render() {
  std::vector<QWidget*> switches;
  if (!all_) {
    if (providers_.empty()) switches.push_back(kit::hint("还没有服务商。"));
    for (std::size_t i = 0; i < providers_.size(); ++i) {
      const auto& [id, name] = providers_[i];
      switches.push_back(kit::toggle(id_of("share-provider", i), name, chosen_.count(id) > 0,
                                     [this, id = id](bool on) {
                                       if (on) chosen_.insert(id);
                                       else chosen_.erase(id);
                                       render();
                                     }));
    }
  }
  pages::refill(provider_slot_, switches);

  std::vector<QWidget*> preview;
  auto names = preview_models(base_, chosen_, form::value(include_), form::value(exclude_), all_,
                              zirozuru::engine().config());
  if (!names) {
    preview.push_back(kit::notice(2, names.message()));
  } else if (names->empty()) {
    preview.push_back(kit::notice(1, std::string(kNoModels)));
  } else {
    preview.push_back(kit::hint(fmt::format("对方能用的模型({} 个)", names->size())));
    auto* badges = kit::flow(6);
    for (std::size_t i = 0; i < names->size() && i < kPreviewBadges; ++i) kit::add(badges, kit::badge((*names)[i], 3));
    if (names->size() > kPreviewBadges) kit::add(badges, kit::hint(fmt::format("…等共 {} 个", names->size())));
    preview.push_back(badges);
  }
  pages::refill(preview_slot_, preview);

  quota_hint_->setText(QString::fromStdString(quota_hint(form::value(quota_))));
  day_box_->setVisible(monthly_);
  pages::refill(error_slot_, {error_ ? kit::notice(2, *error_) : nullptr});

  bool can_save = !saving_;
  if (code_) {
    auto row = find_share(*code_);
    can_save = can_save && row && row->readable;
  }
  save_button_->setText(saving_ ? QStringLiteral("保存中…") : code_ ? QStringLiteral("保存") : QStringLiteral("创建"));
  save_button_->setEnabled(can_save);
}

void ShareForm::save() {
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
  f.editing = code_.has_value();
  const std::int64_t now = pages::now_secs();
  auto config = read_share(f, base_, now, local_offset_minutes(now));
  if (!config) {
    error_ = config.message();
    render();
    return;
  }
  error_.reset();
  saving_ = true;
  render();
  engine::Engine e = zirozuru::engine();
  if (code_) {
    link::reply_task(this, window_.data(), e.share_update(*code_, std::move(*config)),
                     [](ShareForm* form, common::Result<void> r, QWidget* window) { form->on_updated(std::move(r), window); });
  } else {
    link::reply_task(this, window_.data(), e.share_create(std::move(*config)),
                     [](ShareForm* form, common::Result<engine::shares::ShareView> r, QWidget* window) {
                       form->on_created(std::move(r), window);
                     });
  }
}

void ShareForm::on_created(common::Result<engine::shares::ShareView> result, QWidget* window) {
  saving_ = false;
  if (!result) {
    error_ = result.message();
    render();
    return;
  }
  kit::toast(window, kit::kSuccess, "访问码已创建");
  // The detail replaces the whole stack, this form with it.
  nav_.push(shell::sub::ShareDetail{result->id});
}

void ShareForm::on_updated(common::Result<void> result, QWidget* window) {
  saving_ = false;
  if (!result) {
    error_ = result.message();
    render();
    return;
  }
  kit::toast(window, kit::kSuccess, "已保存,对方下次联网时生效");
  nav_.push(shell::sub::ShareDetail{*code_});
}

// ---- ShareDetail -------------------------------------------------------------------------------

ShareDetail::ShareDetail(std::string code, shell::Nav nav, QWidget* window)
    : Page("share-detail"), code_(std::move(code)), nav_(nav), window_(window) {
  add(zirozuru_ui::nav::back_bar("访问码", [nav] { nav.back(); }));
  body_ = add(pages::slot());
  zirozuru_ui::link::follow(this, [this] { render(); });
  load_usage();
}

void ShareDetail::load_usage() {
  loading_ = true;
  if (window_) {
    engine::Engine e = zirozuru::engine();
    // The list refresh reaches the page through the change signal; its reply says nothing more.
    link::reply_task(this, window_.data(), e.shares_refresh(), [](ShareDetail*, common::Result<void>, QWidget*) {});
    link::reply_task(this, window_.data(), e.share_usage(code_),
                     [](ShareDetail* d, common::Result<engine::shares::ShareUsage> r, QWidget*) {
                       d->loading_ = false;
                       if (r) {
                         d->usage_ = std::move(*r);
                         d->error_.reset();
                       } else {
                         d->error_ = r.message();
                       }
                       d->render();
                     });
  }
  render();
}

void ShareDetail::set_state(std::string state) {
  if (!window_) return;
  busy_ = true;
  render();
  const char* success = state == "paused" ? "已暂停" : state == "active" ? "已恢复" : "已撤销";
  link::reply_task(this, window_.data(), zirozuru::engine().share_set_state(code_, std::move(state)),
                   [success](ShareDetail* d, common::Result<void> r, QWidget* window) {
                     d->busy_ = false;
                     if (r) kit::toast(window, kit::kSuccess, success);
                     else kit::toast(window, kit::kFailure, r.message());
                     d->render();
                   });
}

void ShareDetail::remove() {
  if (!window_) return;
  busy_ = true;
  render();
  link::reply_task(this, window_.data(), zirozuru::engine().share_delete(code_),
                   [](ShareDetail* d, common::Result<void> r, QWidget* window) {
                     d->busy_ = false;
                     if (r) {
                       kit::toast(window, kit::kSuccess, "已删除");
                       d->nav_.back();
                       return;
                     }
                     kit::toast(window, kit::kFailure, r.message());
                     d->render();
                   });
}

void ShareDetail::remove_device(std::string device) {
  if (!window_) return;
  link::reply_task(this, window_.data(), zirozuru::engine().share_device_remove(code_, std::move(device)),
                   [](ShareDetail* d, common::Result<void> r, QWidget* window) {
                     if (!r) {
                       kit::toast(window, kit::kFailure, r.message());
                       d->render();
                       return;
                     }
                     kit::toast(window, kit::kSuccess, "已移除,名额空出来了");
                     d->load_usage();
                   });
}

void ShareDetail::render() {
  const auto row = find_share(code_);
  if (!row) {
    pages::refill(body_, {kit::card({kit::heading("找不到这个访问码"), kit::text("它可能已经被删除了。返回列表看看。")})});
    return;
  }
  const std::int64_t now = pages::now_secs();
  std::vector<QWidget*> out;

  auto* card = kit::card();
  const auto badge = pages::shares::state_badge(row->state);
  auto* name = pages::cut(kit::heading(pages::shares::display_name(*row)));
  auto* head = kit::line(8, {name, kit::badge(badge.text, badge.tone)});
  kit::stretch(head);
  kit::add(card, head);
  if (row->readable) {
    if (!row->config.note.empty()) kit::add(card, kit::hint(row->config.note));
    auto* copy_code = kit::button("share-copy-code", "复制", kit::Style::ghost, kit::Size::small);
    QObject::connect(copy_code, &QPushButton::clicked, this, [this, code = row->config.code] {
      if (window_) kit::copy(window_, code, "访问码");
    });
    kit::add(card, kit::row("访问码", kit::line(6, {pages::cut(kit::mono(row->config.code)), copy_code})));
    const std::string invite = zirozuru::engine().invite_text(row->config);
    auto* invite_box = kit::notice(4, invite);
    invite_box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* copy_invite = kit::button("share-copy-invite", "复制邀请文案");
    QObject::connect(copy_invite, &QPushButton::clicked, this, [this, invite] {
      if (window_) kit::copy(window_, invite, "邀请文案");
    });
    auto* invite_line = kit::line(12, {invite_box, copy_invite});
    static_cast<QBoxLayout*>(invite_line->layout())->setStretchFactor(invite_box, 1);
    kit::add(card, invite_line);
  }
  kit::add(card, kit::row("额度", kit::hint(pages::shares::quota_text(*row, now))));
  kit::add(card, kit::row("设备", kit::hint(fmt::format("{} / {}", row->devices, row->max_devices))));
  kit::add(card, kit::row("有效期", kit::hint(pages::shares::expiry_text(*row, now))));
  kit::add(card, kit::row("最近使用", kit::hint(row->last_seen_at > 0 ? zirozuru_ui::fmt::ago(row->last_seen_at, now)
                                                                     : std::string("从未"))));
  if (row->readable && row->config.quota > 0)
    kit::add(card, kit::progress("share-detail-quota",
                                 std::min(static_cast<double>(row->spent) / static_cast<double>(row->config.quota), 1.0)));

  auto* actions = kit::flow(8);
  if (row->state != "revoked") {
    auto* edit = kit::button("share-edit", "修改", kit::Style::primary);
    edit->setEnabled(row->readable);
    QObject::connect(edit, &QPushButton::clicked, this, [this] { nav_.push(shell::sub::ShareForm{code_}); });
    kit::add(actions, edit);
    const bool paused = row->state == "paused";
    auto* toggle = kit::button(paused ? "share-resume" : "share-pause", paused ? "恢复" : "暂停");
    toggle->setEnabled(!busy_);
    QObject::connect(toggle, &QPushButton::clicked, this, [this, paused] { set_state(paused ? "active" : "paused"); });
    kit::add(actions, toggle);
    auto* revoke = kit::button("share-revoke", "撤销", kit::Style::danger);
    revoke->setEnabled(!busy_);
    QObject::connect(revoke, &QPushButton::clicked, this, [this] {
      if (!window_) return;
      QPointer<ShareDetail> self(this);
      kit::confirm(window_, "撤销这个访问码?",
                   "撤销后它立刻失效,不能恢复;对方的设备下次联网时就用不了了。只是想暂时停用的话,选「暂停」。", "撤销", true,
                   [self](QWidget*) {
                     if (self) self->set_state("revoked");
                   });
    });
    kit::add(actions, revoke);
  }
  auto* del = kit::button("share-delete", "删除", kit::Style::danger);
  del->setEnabled(!busy_);
  QObject::connect(del, &QPushButton::clicked, this, [this] {
    if (!window_) return;
    QPointer<ShareDetail> self(this);
    kit::confirm(window_, "删除这个访问码?", "删除后它和它的用量记录都会消失,对方立刻用不了。", "删除", true,
                 [self](QWidget*) {
                   if (self) self->remove();
                 });
  });
  kit::add(actions, del);
  kit::add(card, actions);
  out.push_back(card);

  // Usage.
  auto* usage = kit::card();
  auto* reload = kit::button("share-usage-reload", loading_ ? "读取中…" : "刷新", kit::Style::ghost, kit::Size::small);
  reload->setEnabled(!loading_);
  QObject::connect(reload, &QPushButton::clicked, this, [this] { load_usage(); });
  kit::add(usage, heading_with("用量", {reload}));
  const auto& total = row->total;
  kit::add(usage, kit::hint(fmt::format("累计 {} 次请求 · 输入 {} 输出 {} · 计费 {}", compact_number(total.requests),
                                        compact_number(total.input), compact_number(total.output),
                                        compact_number(total.charged))));
  if (error_) kit::add(usage, kit::notice(2, "读取用量失败:" + *error_));
  if (!usage_) {
    if (loading_) kit::add(usage, kit::hint("读取中…"));
  } else {
    if (usage_->days.size() > 1) {
      std::vector<kit::BarItem> items;
      for (const auto& [day, tally] : usage_->days)
        items.push_back({day.size() >= 5 ? day.substr(5) : day, tally.charged});
      kit::add(usage, kit::divider());
      kit::add(usage, kit::hint("最近每天的计费用量"));
      kit::add(usage, kit::bars(std::move(items), 72));
    }
    if (!usage_->providers.empty()) {
      kit::add(usage, kit::divider());
      kit::add(usage, kit::hint("按服务商"));
      for (const auto& [provider, tally] : usage_->providers)
        kit::add(usage, kit::row(provider, kit::hint(fmt::format("{} 次 · 计费 {}", compact_number(tally.requests),
                                                                  compact_number(tally.charged)))));
    }
    kit::add(usage, kit::divider());
    kit::add(usage, kit::hint("设备"));
    if (usage_->devices.empty()) kit::add(usage, kit::hint("还没有设备用过这个访问码。"));
    for (std::size_t i = 0; i < usage_->devices.size(); ++i) {
      const auto& d = usage_->devices[i];
      auto* device_name = pages::cut(kit::strong(d.name.empty() ? std::string("未命名设备") : d.name));
      auto* line = kit::line(8, {device_name});
      if (d.removed) {
        kit::add(line, kit::badge("已移除", 4));
      } else {
        auto* drop = kit::button("share-device-remove", i, "移除", kit::Style::ghost, kit::Size::small);
        QObject::connect(drop, &QPushButton::clicked, this, [this, id = d.id] {
          if (!window_) return;
          QPointer<ShareDetail> self(this);
          kit::confirm(window_, "移除这台设备?", "它下次联网会被拒绝,名额空出来。对方重新输入访问码还能再用。", "移除", true,
                       [self, id](QWidget*) {
                         if (self) self->remove_device(id);
                       });
        });
        kit::add(line, drop);
      }
      kit::stretch(line);
      kit::add(usage, kit::column(2, {line, kit::hint(fmt::format("{} {} · 最近 {} · {} 次请求 · 计费 {}", d.platform,
                                                                    d.version, zirozuru_ui::fmt::ago(d.last_seen_at, now),
                                                                    compact_number(d.requests),
                                                                    compact_number(d.charged)))}));
    }
  }
  out.push_back(usage);
  pages::refill(body_, out);
}

}  // namespace zirozuru::forms::share
