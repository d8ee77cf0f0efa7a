#include "pages/shares.hpp"

#include "fmt/fmt.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/clock.hpp"
#include "pages/shares_text.hpp"
#include "pages/slot.hpp"

#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

namespace zirozuru::pages::shares {
namespace {

namespace kit = zirozuru_ui::kit;

}  // namespace

SharesPage::SharesPage(shell::Nav nav, QWidget* window) : Page("shares-page"), nav_(nav), window_(window) {
  add(kit::figure("分享"));
  add(kit::hint("生成一个访问码发给家人朋友,对方在 ZirozuruLite 里填上就能用。他们看不到你的 Key,你随时可以限额、暂停或撤销。"));
  body_ = add(slot());
  render();
  zirozuru_ui::link::follow(this, [this] { render(); });
}

void SharesPage::render() {
  engine::Engine e = zirozuru::engine();
  std::vector<QWidget*> out;
  if (!e.account().signed_in) {
    auto* login = kit::button("shares-login", "去登录", kit::Style::primary);
    QObject::connect(login, &QPushButton::clicked, this, [nav = nav_] { nav.tab(4); });
    out.push_back(kit::card({kit::heading("需要先登录账号"),
                             kit::hint("访问码保存在你的账号里,换设备也能管理。登录只需要邮箱验证码。"), kit::alone(login)}));
    refill(body_, out);
    return;
  }

  const auto list = e.shares();
  const std::int64_t now = now_secs();
  auto* create = kit::button("share-new", "新建访问码", kit::Style::primary);
  QObject::connect(create, &QPushButton::clicked, this, [nav = nav_] { nav.push(shell::sub::ShareForm{}); });
  auto* again = kit::button("share-refresh", list.refreshing ? "刷新中…" : "刷新");
  again->setEnabled(!list.refreshing);
  QObject::connect(again, &QPushButton::clicked, this, [this] { refresh(); });
  auto* actions = kit::line(8, {create, again});
  kit::stretch(actions);
  out.push_back(actions);

  if (!list.error.empty()) out.push_back(kit::notice(2, fmt::format("读取访问码失败:{}", list.error)));

  if (list.rows.empty()) {
    out.push_back(kit::card({list.loaded ? kit::section("还没有访问码", "点「新建访问码」,选好分享哪些服务商、额度和期限。")
                                         : kit::section("正在读取…", "稍等一下。")}));
  }
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    const auto& row = list.rows[i];
    auto* card = kit::card();
    const auto badge = state_badge(row.state);
    auto* name = cut(kit::strong(display_name(row)));
    auto* head = kit::line(8, {name, kit::badge(badge.text, badge.tone)});
    if (!row.readable) kit::add(head, kit::badge("无法读取", 2));
    kit::stretch(head);
    kit::add(card, head);
    if (row.readable) {
      if (!row.config.note.empty()) kit::add(card, kit::hint(row.config.note));
      kit::add(card, kit::hint(quota_text(row, now)));
      if (row.config.quota > 0)
        kit::add(card, kit::progress(kit::indexed("share-quota", i).toStdString(),
                                     std::min(static_cast<double>(row.spent) / static_cast<double>(row.config.quota), 1.0)));
    }
    const std::string last = row.last_seen_at > 0 ? "最近使用 " + zirozuru_ui::fmt::ago(row.last_seen_at, now)
                                                  : std::string("还没有人使用");
    kit::add(card, kit::hint(fmt::format("设备 {}/{} · {} · {}", row.devices, row.max_devices, last, expiry_text(row, now))));
    auto* open = kit::button("share-open", i, "详情");
    QObject::connect(open, &QPushButton::clicked, this,
                     [nav = nav_, id = row.id] { nav.push(shell::sub::ShareDetail{id}); });
    kit::add(card, kit::alone(open));
    out.push_back(card);
  }
  refill(body_, out);
}

void SharesPage::refresh() {
  if (!window_) return;
  zirozuru_ui::link::reply_task(this, window_.data(), zirozuru::engine().shares_refresh(),
                                [](SharesPage*, common::Result<void> result, QWidget* window) {
                                  if (!result) kit::toast(window, kit::kFailure, result.message());
                                });
}

}  // namespace zirozuru::pages::shares
