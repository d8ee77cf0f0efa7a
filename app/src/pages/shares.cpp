/*
 * Shows the account's share codes as a column of cards, or a login card in their place when nobody
 * is signed in. render() turns each row of the engine's list into a Card of finished texts and
 * hands them to cards_, which uses make_card() for building and update_card() for changing a card.
 * parts_ links the two by code id, and render() removes entries whose card is gone. refresh() only
 * asks the engine for a new list; the rows themselves reach the page through render(). The
 * constructor therefore creates all widgets before it renders and starts to follow changes.
 */
#include "pages/shares.hpp"

#include "kit/blocks.hpp"
#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/shares_text.hpp"
#include "text/text.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace zirozuru::pages::shares {
namespace {

namespace kit = zirozuru_ui::kit;

// Gives the filled part of the quota bar, from 0 to 1. A quota of 0 means no limit and returns 0
// before the division. 30 spent of 120 gives 0.25, and 130 of 120 is cut to 1.
double used_share(const engine::shares::ShareView& row) {
  if (row.config.quota == 0) return 0;
  return std::min(static_cast<double>(row.spent) / static_cast<double>(row.config.quota), 1.0);
}

}  // namespace

SharesPage::SharesPage(shell::Nav nav, QWidget* window)
    : Page("shares-page"), nav_(nav), window_(window) {
  add(kit::figure("分享"));
  add(kit::hint(
      "生成一个访问码发给家人朋友,对方在 ZirozuruLite 里填上就能用。他们看不到你的 Key,你随时可以限额、暂停或撤销。"));

  auto* login = kit::button("shares-login", "去登录", kit::Style::primary);
  // Signing in starts with the e-mail address, on 我的.
  QObject::connect(login, &QPushButton::clicked, this,
                   [nav = nav_] { nav.tab(shell::Tab::me, "me-email"); });
  login_ = kit::card({kit::heading("需要先登录账号"),
                      kit::hint("访问码保存在你的账号里,换设备也能管理。登录只需要邮箱验证码。"),
                      kit::alone(login)});

  auto* create = kit::button("share-new", "新建访问码", kit::Style::primary);
  QObject::connect(create, &QPushButton::clicked, this,
                   [nav = nav_] { nav.push(shell::sub::ShareForm{}); });
  again_ = kit::button("share-refresh", "刷新");
  QObject::connect(again_, &QPushButton::clicked, this, [this] { refresh(); });
  auto* actions = kit::packed(8, {create, again_});
  error_ = kit::notice(kit::Tone::danger, "");
  none_ = kit::card(
      {kit::section("还没有访问码", "点「新建访问码」,选好分享哪些服务商、额度和期限。")});
  loading_ = kit::card({kit::section("正在读取…", "稍等一下。")});
  auto* rows = kit::column(16);
  // The keyboard waits on the list when the code it was on goes; a screen reader names it.
  kit::set_name(rows, "访问码列表");
  // Both callbacks go back into the page, which keeps the widgets of each card in parts_; cards_
  // itself knows only the card as a whole.
  cards_ = std::make_unique<Cards>(
      rows,
      [this](const std::string& id, const Card& card, std::size_t at) {
        return make_card(id, card, at);
      },
      [this](QWidget*, const std::string& id, const Card& card, std::size_t at) {
        update_card(id, card, at);
      });
  list_ = kit::column(16, {actions, error_, none_, loading_, rows});
  // Hidden until render() knows which of them apply; signed out, it returns before it gets to
  // them.
  for (QWidget* w : std::initializer_list<QWidget*>{error_, none_, loading_, rows})
    kit::show_if(w, false);

  add(kit::column(16, {login_, list_}));
  render();
  zirozuru_ui::link::follow(this, [this] { render(); });
}

// Must bring a new card to the same look that update_card() gives an existing one, so a field
// added to Card usually needs a line in both. The position only goes into widget ids; the button
// opens the code by its id.
QWidget* SharesPage::make_card(const std::string& id, const Card& card, std::size_t position) {
  Parts p;
  p.name = kit::inline_ellipsis(kit::strong(card.name));
  p.state = kit::badge(card.state, card.tone);
  p.unreadable = kit::badge("无法读取", kit::Tone::danger);
  auto* head = kit::packed(8, {p.name, p.state, p.unreadable});
  p.note = kit::wrap_anywhere(kit::hint(card.note));
  p.quota = kit::hint(card.quota);
  p.bar = kit::progress(kit::indexed("share-quota", position).toStdString(), card.quota, card.used);
  p.seen = kit::hint(card.seen);
  p.open = kit::button("share-open", position, "详情");
  // The code is the card's key: it never changes while the card stands.
  QObject::connect(p.open, &QPushButton::clicked, this,
                   [nav = nav_, id] { nav.push(shell::sub::ShareDetail{id}); });
  auto* widget = kit::card({head, p.note, p.quota, p.bar, p.seen, kit::alone(p.open)});
  p.card = widget;
  // Where the keyboard waits when a control of the card goes: named as its code.
  kit::set_name(widget, "访问码 " + card.name);
  // An unreadable code shows its name, state, badge, last use and button, while note, quota and
  // bar stay hidden because its config can't be shown.
  kit::show_if(p.unreadable, !card.readable);
  kit::show_if(p.note, card.readable && !card.note.empty());
  kit::show_if(p.quota, card.readable);
  kit::show_if(p.bar, card.readable && card.metered);
  kit::set_whose(p.open, card.name);
  // Stores plain pointers, which don't own the widgets; render() erases the entry when the card
  // goes.
  parts_[id] = p;
  return widget;
}

// Sets every shown value without asking which one changed. The ids of the bar and the button carry
// the position and are renewed with it.
void SharesPage::update_card(const std::string& id, const Card& card, std::size_t position) {
  auto found = parts_.find(id);
  if (found == parts_.end()) return;
  const Parts& p = found->second;
  kit::set_text(p.name, card.name);
  kit::set_name(p.card, "访问码 " + card.name);
  kit::set_badge(p.state, card.state, card.tone);
  kit::show_if(p.unreadable, !card.readable);
  kit::set_text(p.note, card.note);
  kit::show_if(p.note, card.readable && !card.note.empty());
  kit::set_text(p.quota, card.quota);
  kit::show_if(p.quota, card.readable);
  kit::set_progress(p.bar, card.used);
  kit::set_id(p.bar, kit::indexed("share-quota", position));
  kit::set_name(p.bar, card.quota);
  kit::show_if(p.bar, card.readable && card.metered);
  kit::set_text(p.seen, card.seen);
  kit::set_id(p.open, kit::indexed("share-open", position));
  kit::set_whose(p.open, card.name);
}

void SharesPage::render() {
  engine::Engine e = zirozuru::app_engine();
  const bool signed_in = e.account().signed_in;
  kit::show_if(login_, !signed_in);
  kit::show_if(list_, signed_in);
  // Signed out, the list is hidden as a whole and its cards are left as they are; the next
  // signed-in render brings them up to date.
  if (!signed_in) return;

  const auto list = e.shares();
  const std::int64_t now = nav_.seams().now_secs();
  // The page's own flag covers a click here, the engine's covers a refresh started elsewhere, such
  // as by the detail page when it loads usage.
  const bool refreshing = refreshing_ || list.refreshing;
  kit::set_button(again_, refreshing ? "刷新中…" : "刷新");
  kit::set_busy(again_, refreshing);
  if (!list.error.empty()) kit::set_text(error_, fmt::format("读取访问码失败:{}", list.error));
  kit::show_if(error_, !list.error.empty());
  // An empty list means "no codes" only once it has been loaded. Empty and not loaded shows the
  // loading card, or just the error if there is one. Rows already cached stay visible below an
  // error.
  kit::show_if(none_, list.rows.empty() && list.loaded);
  // Only until a first refresh answers: a failure is shown as such, not as a load that never ends.
  kit::show_if(loading_, list.rows.empty() && !list.loaded && list.error.empty());

  std::vector<Cards::Item> items;
  items.reserve(list.rows.size());
  for (const auto& row : list.rows) {
    const auto badge = state_badge(row.state);
    Card c;
    c.name = display_name(row);
    c.state = std::string(badge.text);
    c.tone = badge.tone;
    c.readable = row.readable;
    // For an unreadable row these fields keep their defaults, so nothing from its config reaches
    // the card.
    if (row.readable) {
      c.note = row.config.note;
      c.quota = quota_text(row, now);
      c.metered = row.config.quota > 0;
      c.used = used_share(row);
    }
    const std::string last = row.last_seen_at > 0
                                 ? "最近使用 " + zirozuru_ui::text::ago(row.last_seen_at, now)
                                 : std::string("还没有人使用");
    c.seen = fmt::format("设备 {}/{} · {} · {}", row.devices, row.max_devices, last,
                         expiry_text(row, now));
    // The code's id is the key by which a card is found again on the next render.
    items.push_back({row.id, std::move(c)});
  }
  cards_->set(std::move(items));
  // Runs after set(), when the cards that remain are known; without it parts_ would keep pointers
  // into cards that are gone.
  std::erase_if(parts_,
                [this](const auto& entry) { return cards_->widget(entry.first) == nullptr; });
  kit::show_if(cards_->container(), !cards_->empty());
}

void SharesPage::refresh() {
  // A click during a running refresh is dropped, so the page has one request of its own under way
  // at most.
  if (!window_ || refreshing_) return;
  refreshing_ = true;
  render();
  zirozuru_ui::link::await_reply(
      this, window_.data(), zirozuru::app_engine().shares_refresh(),
      [](SharesPage* page, common::Result<void> result, QWidget* window) {
        // Cleared before the render below, which would otherwise still show the button as busy.
        page->refreshing_ = false;
        if (!result) kit::toast(window, kit::kFailure, result.message());
        page->render();
      });
}

}  // namespace zirozuru::pages::shares
