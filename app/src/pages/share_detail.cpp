/*
 * Builds the page of one share code once, in the constructor, and from then on changes only texts,
 * visibility and enabled state through render(). Two sources feed it: the share row, looked up
 * again by code_ in each render, and usage_, the last usage reply kept on the page. The buttons
 * lead to set_state(), remove(), remove_device() and load_usage(), which send requests to the
 * engine and finish in a reply callback. busy_, acting_, deleting_ and loading_ carry the state
 * between request and reply, so they change before the render() that is to show them. Both cards
 * must be built before the first render(), which uses their widgets unchecked.
 */
#include "pages/share_detail.hpp"

#include "forms/share.hpp"
#include "kit/blocks.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/shares_text.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::share_detail {
namespace {

namespace kit = zirozuru_ui::kit;
namespace link = zirozuru_ui::link;
using forms::access_code::find_share;
using util::compact_number;

}  // namespace

// The cards come before follow() and load_usage(), because both lead to render(). window_ is a
// QPointer that turns null when the window is destroyed, so the handlers and requests test it
// before use.
ShareDetailPage::ShareDetailPage(shell::Nav nav, QWidget* window, std::string code)
    : Page("share-detail"), code_(std::move(code)), nav_(nav), window_(window) {
  add(zirozuru_ui::nav::back_bar("访问码", [nav] { nav.back(); }));
  missing_ = kit::card(
      {kit::heading("找不到这个访问码"), kit::text("它可能已经被删除了。返回列表看看。")});
  build_code_card();
  build_usage_card();
  // All three sit in the same column; render() shows either the missing card or the two others,
  // depending on whether the code is still found.
  add(kit::column(16, {missing_, code_card_, usage_card_}));
  zirozuru_ui::link::follow(this, [this] { render(); });
  // Ends in render(), so the page already shows the cached row while the usage is on its way.
  load_usage();
}

// The labels start empty and the bar at 0, since no row has been read yet; render() fills them.
// Only widgets that render() must reach again become members, the rest stay local.
void ShareDetailPage::build_code_card() {
  name_ = kit::inline_ellipsis(kit::heading(""));
  state_ = kit::badge("", kit::Tone::muted);
  auto* head = kit::packed(8, {name_, state_});
  // Typed by the user, perhaps without a space: it wraps anywhere rather than widen the card.
  note_ = kit::wrap_anywhere(kit::hint(""));
  // What holders get when it is not what this device shows; it names providers.
  holders_ = kit::wrap_anywhere(kit::notice(kit::Tone::warning, ""));
  kit::set_id(holders_, u"share-holders-note"_s);

  code_text_ = kit::inline_ellipsis(kit::mono(""));
  auto* copy_code = kit::button("share-copy-code", "复制", kit::Style::ghost, kit::Size::small);
  kit::set_whose(copy_code, "访问码");
  // Captures the page and not the string: shown_code_ is still empty here and gets its value in
  // render().
  QObject::connect(copy_code, &QPushButton::clicked, this, [this] {
    if (window_) kit::copy(window_, shown_code_, "访问码");
  });
  code_row_ = kit::row("访问码", kit::line(6, {code_text_, copy_code}));
  kit::Label* invite = kit::notice(kit::Tone::muted, "");
  invite->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // It quotes the name and the download address: long runs wrap rather than push 复制 away.
  invite_ = kit::wrap_anywhere(invite);
  auto* copy_invite = kit::button("share-copy-invite", "复制邀请文案");
  QObject::connect(copy_invite, &QPushButton::clicked, this, [this] {
    if (window_) kit::copy(window_, shown_invite_, "邀请文案");
  });
  invite_line_ = kit::spread(invite_, copy_invite, 12);

  quota_ = kit::hint("");
  devices_ = kit::hint("");
  expiry_ = kit::hint("");
  seen_ = kit::hint("");
  bar_ = kit::progress("share-detail-quota", "", 0);

  edit_ = kit::button("share-edit", "修改", kit::Style::primary);
  QObject::connect(edit_, &QPushButton::clicked, this,
                   [this] { nav_.push(shell::sub::ShareForm{code_}); });
  // One button serves for pausing and resuming. render() swaps its id and its label together, and
  // the id is what the click acts on.
  toggle_ = kit::button("share-pause", "暂停");
  QObject::connect(toggle_, &QPushButton::clicked, this, [this] {
    // What the button says now decides: a render may have turned it since it was made.
    acting_ = toggle_;
    // This id must match the one render() sets. While the button is share-pause a click sends
    // "paused"; once the row reports that state, render() makes it share-resume and the next click
    // sends "active".
    set_state(toggle_->objectName() == QLatin1String("share-resume") ? "active" : "paused");
  });
  revoke_ = kit::button("share-revoke", "撤销", kit::Style::danger);
  QObject::connect(revoke_, &QPushButton::clicked, this, [this] {
    if (!window_) return;
    // The answer to the dialog may come after the page is gone. The QPointer is null by then,
    // whereas a captured this would dangle.
    QPointer<ShareDetailPage> self(this);
    kit::confirm(
        window_, "撤销这个访问码?",
        "撤销后它立刻失效,不能恢复;对方的设备下次联网时就用不了了。只是想暂时停用的话,选「暂停」。",
        "撤销", kit::Risk::destroys, [self](QWidget*) {
          if (!self) return;
          // acting_ goes first: set_state() renders at once, and that render uses it to tell the
          // busy button from the waiting ones.
          self->acting_ = self->revoke_;
          self->set_state("revoked");
        });
  });
  delete_ = kit::button("share-delete", "删除", kit::Style::danger);
  QObject::connect(delete_, &QPushButton::clicked, this, [this] {
    if (!window_) return;
    QPointer<ShareDetailPage> self(this);
    kit::confirm(window_, "删除这个访问码?", "删除后它和它的用量记录都会消失,对方立刻用不了。",
                 "删除", kit::Risk::destroys, [self](QWidget*) {
                   if (!self) return;
                   // As with revoking, this must precede remove(), whose first render looks for
                   // the button at work.
                   self->acting_ = self->delete_;
                   self->remove();
                 });
  });
  code_card_ = kit::card({head, note_, holders_, code_row_, invite_line_, kit::row("额度", quota_),
                          kit::row("设备", devices_), kit::row("有效期", expiry_),
                          kit::row("最近使用", seen_), bar_,
                          kit::flow(8, {edit_, toggle_, revoke_, delete_})});
}

// The chart, provider and device parts are kept as lists of widgets, so that render_usage() can
// show or hide a group together with its divider and heading. The two keyed lists get a pair of
// callbacks: one makes the widget for a key, the other updates an existing one.
void ShareDetailPage::build_usage_card() {
  reload_ = kit::button("share-usage-reload", "刷新", kit::Style::ghost, kit::Size::small);
  QObject::connect(reload_, &QPushButton::clicked, this, [this] { load_usage(); });
  total_ = kit::hint("");
  usage_error_ = kit::notice(kit::Tone::danger, "");
  usage_loading_ = kit::hint("读取中…");
  usage_card_ = kit::card(
      {kit::packed(8, {kit::heading("用量"), reload_}), total_, usage_error_, usage_loading_});

  chart_ = kit::bars({}, 72);
  chart_part_ = {kit::divider(), kit::hint("最近每天的计费用量"), chart_};

  auto* providers = kit::column(12);
  // The update callback receives the whole row, not the label in it, so provider_lines_ remembers
  // the value label by provider name. render_usage() has to remove entries whose row is gone.
  providers_ = std::make_unique<Providers>(
      providers,
      [this](const std::string& name, const std::string& line, std::size_t) {
        auto* value = kit::hint(line);
        provider_lines_[name] = value;
        return kit::row(name, value);
      },
      [this](QWidget*, const std::string& name, const std::string& line, std::size_t) {
        if (auto it = provider_lines_.find(name); it != provider_lines_.end())
          kit::set_text(it->second, line);
      });
  providers_part_ = {kit::divider(), kit::hint("按服务商"), providers};

  auto* devices = kit::column(12);
  devices_list_ = std::make_unique<Devices>(
      devices,
      [this](const std::string& id, const Device& d, std::size_t at) {
        return make_device(id, d, at);
      },
      [this](QWidget*, const std::string& id, const Device& d, std::size_t at) {
        // The parts were stored by make_device() under the same id; without them there is nothing
        // to update.
        auto it = device_parts_.find(id);
        if (it == device_parts_.end()) return;
        const DeviceParts& p = it->second;
        kit::set_text(p.name, d.name);
        kit::show_if(p.removed, d.removed);
        kit::show_if(p.drop, !d.removed);
        // The id carries the position, so it is renewed with it. The click handler is unaffected,
        // as it captured the device id.
        kit::set_id(p.drop, kit::indexed("share-device-remove", at));
        kit::set_name(p.drop, "移除 " + d.name);
        kit::set_text(p.detail, d.detail);
      });
  no_devices_ = kit::hint("还没有设备用过这个访问码。");
  devices_part_ = {kit::divider(), kit::hint("设备"), no_devices_, devices};

  // The groups are added to the card in this order and start hidden, because no usage has been
  // read yet. render_usage() reveals those that have something to show.
  for (auto* part : {&chart_part_, &providers_part_, &devices_part_})
    for (QWidget* w : *part) {
      kit::add(usage_card_, w);
      kit::show_if(w, false);
    }
  kit::show_if(usage_error_, false);
  kit::show_if(usage_loading_, false);
}

// Builds one device line and records its widgets in device_parts_, where the update callback and
// render_usage() find them. The values set here and in the update callback must stay the same set,
// or a line would look different after its first update. The map holds plain pointers and does not
// own the widgets.
QWidget* ShareDetailPage::make_device(const std::string& id, const Device& d,
                                      std::size_t position) {
  DeviceParts p;
  p.name = kit::inline_ellipsis(kit::strong(d.name));
  p.removed = kit::badge("已移除", kit::Tone::muted);
  p.drop = kit::destructive(
      kit::button("share-device-remove", position, "移除", kit::Style::ghost, kit::Size::small));
  // The device is the line's key: the click reads it, not the position it was made at.
  QObject::connect(p.drop, &QPushButton::clicked, this, [this, id] {
    if (!window_) return;
    QPointer<ShareDetailPage> self(this);
    kit::confirm(window_, "移除这台设备?",
                 "它下次联网会被拒绝,名额空出来。对方重新输入访问码还能再用。", "移除",
                 kit::Risk::destroys, [self, id](QWidget*) {
                   if (self) self->remove_device(id);
                 });
  });
  auto* line = kit::packed(8, {p.name, p.removed, p.drop});
  // The platform and version come from the device: they wrap anywhere rather than widen the card.
  p.detail = kit::wrap_anywhere(kit::hint(d.detail));
  // The badge and the button exclude each other: a removed device keeps its line but can't be
  // removed again.
  kit::show_if(p.removed, d.removed);
  kit::show_if(p.drop, !d.removed);
  // Every line has one: a screen reader says whose it is.
  kit::set_name(p.drop, "移除 " + d.name);
  device_parts_[id] = p;
  return kit::column(2, {line, p.detail});
}

// Sends two requests: one refreshes the engine's list, from which the row comes, the other reads
// this code's usage. Only the usage reply ends loading_ and touches usage_ or error_.
void ShareDetailPage::load_usage() {
  loading_ = true;
  if (window_) {
    engine::Engine e = zirozuru::app_engine();
    // The list refresh reaches the page through the change signal; its reply says nothing more.
    link::await_reply(this, window_.data(), e.shares_refresh(),
                      [](ShareDetailPage*, common::Result<void>, QWidget*) {});
    link::await_reply(
        this, window_.data(), e.share_usage(code_),
        [](ShareDetailPage* d, common::Result<engine::shares::ShareUsage> r, QWidget*) {
          d->loading_ = false;
          if (r) {
            d->usage_ = std::move(*r);
            // A good read clears the error of an earlier one, so the notice goes with the next
            // render.
            d->error_.reset();
          } else {
            // usage_ is left alone on failure: figures from an earlier read stay on the card below
            // the error.
            d->error_ = r.message();
          }
          d->render();
        });
  }
  // Shows the loading state right away, before a reply can arrive.
  render();
}

// Expects acting_ to be set by the caller. The new state isn't written to the page: on success
// only a toast is shown here, and the badge and buttons follow the row that render() looks up.
void ShareDetailPage::set_state(std::string state) {
  if (!window_) return;
  busy_ = true;
  render();
  // Picked before the string is moved into the request, after which its content can't be relied
  // on. The pointer refers to a string literal, so the callback can still use it once this
  // function has returned. Anything but "paused" and "active" is announced as revoked.
  const char* success = state == "paused" ? "已暂停" : state == "active" ? "已恢复" : "已撤销";
  link::await_reply(this, window_.data(),
                    zirozuru::app_engine().share_set_state(code_, std::move(state)),
                    [success](ShareDetailPage* d, common::Result<void> r, QWidget* window) {
                      // Cleared on success and failure alike; otherwise the other buttons would
                      // stay off after this reply.
                      d->busy_ = false;
                      if (r)
                        kit::toast(window, kit::kSuccess, success);
                      else
                        kit::toast(window, kit::kFailure, r.message());
                      d->render();
                    });
}

// Sets deleting_ besides busy_: a change of state leaves the edit button and the device buttons
// usable, a delete turns them off too.
void ShareDetailPage::remove() {
  if (!window_) return;
  busy_ = true;
  deleting_ = true;
  render();
  link::await_reply(this, window_.data(), zirozuru::app_engine().share_delete(code_),
                    [](ShareDetailPage* d, common::Result<void> r, QWidget* window) {
                      d->busy_ = false;
                      d->deleting_ = false;
                      if (r) {
                        kit::toast(window, kit::kSuccess, "已删除");
                        // This page, wherever it stands now: never the one on top in its place.
                        d->nav_.close(d);
                        // The page has just been closed, so there is no render after a success; a
                        // failure falls through to one that turns the buttons on again.
                        return;
                      }
                      kit::toast(window, kit::kFailure, r.message());
                      d->render();
                    });
}

// Works without busy_, so the buttons of the code card stay usable meanwhile.
void ShareDetailPage::remove_device(std::string device) {
  if (!window_) return;
  link::await_reply(this, window_.data(),
                    zirozuru::app_engine().share_device_remove(code_, std::move(device)),
                    [](ShareDetailPage* d, common::Result<void> r, QWidget* window) {
                      if (!r) {
                        kit::toast(window, kit::kFailure, r.message());
                        d->render();
                        return;
                      }
                      kit::toast(window, kit::kSuccess, "已移除,名额空出来了");
                      // Reads everything again instead of editing usage_ here: the device's
                      // removed flag comes from the usage, the device count from the row.
                      d->load_usage();
                    });
}

// Can run at any time and as often as wanted, since it derives what it shows from the row, usage_
// and the flags. Pulse, replies and clicks all end here.
void ShareDetailPage::render() {
  const auto row = find_share(code_);
  kit::show_if(missing_, !row);
  kit::show_if(code_card_, row.has_value());
  kit::show_if(usage_card_, row.has_value());
  // Without a row the cards are hidden and keep their old content; nothing below may run, as it
  // reads the row throughout.
  if (!row) return;
  const std::int64_t now = nav_.seams().now_secs();

  const auto badge = pages::shares::state_badge(row->state);
  kit::set_text(name_, pages::shares::display_name(*row));
  // Its heading is the code's name, set here: so is the card's, for where the keyboard may wait.
  kit::set_name(code_card_, pages::shares::display_name(*row));
  kit::set_badge(state_, badge.text, badge.tone);
  // An unreadable row leaves the old code and invite in place. They can't be copied then, because
  // their lines, copy buttons included, are hidden below.
  if (row->readable) {
    kit::set_text(note_, row->config.note);
    shown_code_ = row->config.code;
    kit::set_text(code_text_, shown_code_);
    shown_invite_ = zirozuru::app_engine().invite_text(row->config);
    kit::set_text(invite_, shown_invite_);
  }
  kit::show_if(note_, row->readable && !row->config.note.empty());
  const std::string holders = pages::shares::holders_note(*row, zirozuru::app_engine().shareable());
  kit::set_text(holders_, holders);
  kit::show_if(holders_, !holders.empty());
  kit::show_if(code_row_, row->readable);
  kit::show_if(invite_line_, row->readable);
  const std::string quota = pages::shares::quota_text(*row, now);
  kit::set_text(quota_, quota);
  kit::set_name(bar_, quota);
  kit::set_text(devices_, fmt::format("{} / {}", row->devices, row->max_devices));
  kit::set_text(expiry_, pages::shares::expiry_text(*row, now));
  kit::set_text(seen_, row->last_seen_at > 0 ? zirozuru_ui::text::ago(row->last_seen_at, now)
                                             : std::string("从未"));
  // Also guards the division: a quota of 0 means no limit, and the bar is hidden. Otherwise 25
  // spent of 100 gives 0.25, and 150 of 100 gives 1.5, cut to a full bar at 1.0.
  const bool metered = row->readable && row->config.quota > 0;
  if (metered)
    kit::set_progress(
        bar_,
        std::min(static_cast<double>(row->spent) / static_cast<double>(row->config.quota), 1.0));
  kit::show_if(bar_, metered);

  // A revoked code keeps only the delete button. An expired one still counts as open and keeps all
  // four.
  const bool open = row->state != "revoked";
  const bool paused = row->state == "paused";
  kit::set_id(toggle_, paused ? u"share-resume"_s : u"share-pause"_s);
  // Passes the present enabled state through unchanged; the real decision follows below, once the
  // busy button is known.
  kit::set_button(toggle_, paused ? "恢复" : "暂停", toggle_->isEnabled());
  // The button that started the work is busy and keeps the keyboard; the others wait, off.
  for (QPushButton* b : {toggle_, revoke_, delete_}) kit::set_busy(b, busy_ && acting_ == b);
  // While a revoke runs, for example, revoke_ stays enabled, toggle_ and delete_ are off, and
  // edit_ is still on if the row is readable. Idle, the last three are all on.
  kit::set_enabled({{edit_, row->readable && !deleting_},
                    {toggle_, !busy_ || acting_ == toggle_},
                    {revoke_, !busy_ || acting_ == revoke_},
                    {delete_, !busy_ || acting_ == delete_}});
  for (QWidget* w : std::initializer_list<QWidget*>{edit_, toggle_, revoke_}) kit::show_if(w, open);

  kit::set_button(reload_, loading_ ? "读取中…" : "刷新");
  kit::set_busy(reload_, loading_);
  // The totals come from the row, not from usage_, so they show even when the usage could not be
  // read.
  const auto& total = row->total;
  kit::set_text(total_, fmt::format("累计 {} 次请求 · 输入 {} 输出 {} · 计费 {}",
                                    compact_number(total.requests), compact_number(total.input),
                                    compact_number(total.output), compact_number(total.charged)));
  if (error_) kit::set_text(usage_error_, "读取用量失败:" + *error_);
  kit::show_if(usage_error_, error_.has_value());
  // Only for a read with nothing to show yet; on a later reload the old figures stay and the
  // button alone tells of it.
  kit::show_if(usage_loading_, !usage_ && loading_);
  render_usage(now);
}

// Before the first usage arrives both keyed lists are set to empty and the three groups stay
// hidden. After that, a group's visibility follows the data.
void ShareDetailPage::render_usage(std::int64_t now) {
  // A chart needs at least two days; a single bar would compare with nothing.
  const bool chart = usage_ && usage_->days.size() > 1;
  if (chart) {
    std::vector<kit::BarItem> items;
    for (const auto& [day, tally] : usage_->days)
      items.push_back({day.size() >= 5 ? day.substr(5) : day, tally.charged});
    kit::set_bars(chart_, std::move(items));
  }
  for (QWidget* w : chart_part_) kit::show_if(w, chart);

  std::vector<Providers::Item> providers;
  if (usage_)
    for (const auto& [provider, tally] : usage_->providers)
      providers.push_back({provider, fmt::format("{} 次 · 计费 {}", compact_number(tally.requests),
                                                 compact_number(tally.charged))});
  providers_->set(std::move(providers));
  // Must follow set(), which decides which rows remain. An entry left behind would point to the
  // label of a row that is gone.
  std::erase_if(provider_lines_,
                [this](const auto& entry) { return providers_->widget(entry.first) == nullptr; });
  for (QWidget* w : providers_part_) kit::show_if(w, !providers_->empty());

  std::vector<Devices::Item> devices;
  if (usage_)
    for (const auto& d : usage_->devices)
      devices.push_back(
          {d.id, Device{d.name.empty() ? std::string("未命名设备") : d.name, d.removed,
                        fmt::format("{} {} · 最近 {} · {} 次请求 · 计费 {}", d.platform, d.version,
                                    zirozuru_ui::text::ago(d.last_seen_at, now),
                                    compact_number(d.requests), compact_number(d.charged))}});
  devices_list_->set(std::move(devices));
  // Same clean-up as for the providers, and needed before the next loop, which uses the button of
  // each remaining entry.
  std::erase_if(device_parts_, [this](const auto& entry) {
    return devices_list_->widget(entry.first) == nullptr;
  });
  for (const auto& [id, parts] : device_parts_) kit::set_enabled(parts.drop, !deleting_);
  // Unlike the other groups, this one shows even without entries. It turns on all its widgets, so
  // the two calls after it must come later: they leave either the hint or the list visible.
  for (QWidget* w : devices_part_) kit::show_if(w, usage_.has_value());
  kit::show_if(no_devices_, usage_ && usage_->devices.empty());
  kit::show_if(devices_list_->container(), !devices_list_->empty());
}

}  // namespace zirozuru::pages::share_detail
