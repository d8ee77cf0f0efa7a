#include "pages/keys.hpp"

#include "common/log.hpp"
#include "fmt/fmt.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "pages/clock.hpp"
#include "pages/keys_text.hpp"
#include "pages/slot.hpp"

#include <QProgressBar>
#include <QPushButton>

#include <string>

namespace zirozuru::pages::keys {
namespace {

namespace kit = zirozuru_ui::kit;

std::string id_of(std::string_view id, std::size_t i) { return kit::indexed(id, i).toStdString(); }

}  // namespace

KeysPage::KeysPage(shell::Nav nav, QWidget* window) : Page("keys-page"), nav_(nav), window_(window) {
  add(zirozuru_ui::nav::back_bar("访问密钥", [nav] { nav.back(); }));
  add(kit::hint("给别的设备或工具用的独立密钥。每个密钥可以单独限额(按 token 或估算费用)、限定能用的模型、设有效期、"
                "随时停用,用量也分开统计。它们只属于这台设备:不会同步、不会导出,也不会进「分享」。"));
  body_ = add(slot());
  refresh();
  zirozuru_ui::link::follow(this);
}

void KeysPage::refresh() {
  engine::Engine e = zirozuru::engine();
  const bool lan = e.settings().lan;
  const auto views = e.keys();
  const std::int64_t now = now_secs();
  std::vector<QWidget*> out;

  if (!lan) {
    auto* text = kit::text("现在只有这台设备能连上网关。要让别的设备用访问密钥,先在「我的」里打开「允许局域网访问」。");
    auto* go = kit::button("keys-lan", "去设置");
    QObject::connect(go, &QPushButton::clicked, this, [nav = nav_] { nav.tab(4); });
    auto* row = kit::line(10, {text, go});
    static_cast<QBoxLayout*>(row->layout())->setStretchFactor(text, 1);
    out.push_back(kit::notice(1, row));
  }

  auto* add_key = kit::button("key-add", "新建访问密钥", kit::Style::primary);
  QObject::connect(add_key, &QPushButton::clicked, this, [nav = nav_] { nav.push(shell::sub::KeyForm{}); });
  out.push_back(kit::alone(add_key));

  if (views.empty())
    out.push_back(kit::card({kit::section("还没有访问密钥", "给家里的另一台电脑、同事的工具各建一个,谁用了多少一目了然。")}));

  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& v = views[i];
    const auto st = status(v, now);
    auto* card = kit::card();

    auto* name = cut(kit::strong(v.key.name));
    auto* on = kit::toggle(id_of("key-on", i), "", v.key.enabled,
                           [this, key = v.key](bool state) { set_enabled(key, state); });
    on->setAccessibleName(QStringLiteral("启用"));
    auto* head = kit::line(8, {name, kit::badge(st.text, st.tone)});
    kit::stretch(head);
    kit::add(head, on);
    kit::add(card, head);

    auto* copy = kit::button("key-copy", i, "复制", kit::Style::ghost, kit::Size::small);
    QObject::connect(copy, &QPushButton::clicked, this, [this, secret = v.key.key] {
      if (window_) kit::copy(window_, secret, "访问密钥");
    });
    kit::add(card, kit::row("密钥", kit::line(6, {cut(kit::mono(zirozuru_ui::fmt::mask(v.key.key))), copy})));

    kit::add(card, kit::hint(usage_line(v)));
    if (auto q = token_quota(v)) {
      kit::add(card, kit::progress(id_of("key-tokens", i), q->fraction));
      kit::add(card, kit::hint(q->text));
    }
    if (auto q = cost_quota(v)) {
      kit::add(card, kit::progress(id_of("key-cost", i), q->fraction));
      kit::add(card, kit::hint(q->text));
    }
    if (auto r = reset_line(v, now)) kit::add(card, kit::hint(*r));
    kit::add(card, kit::hint(models_line(v.key)));
    if (auto x = expiry_line(v.key, now)) kit::add(card, kit::hint(*x));
    if (!v.key.note.empty()) kit::add(card, kit::hint(v.key.note));

    auto* edit = kit::button("key-edit", i, "编辑");
    QObject::connect(edit, &QPushButton::clicked, this,
                     [nav = nav_, id = v.key.id] { nav.push(shell::sub::KeyForm{id}); });
    kit::add(card, kit::alone(edit));
    out.push_back(card);
  }
  refill(body_, out);
}

void KeysPage::set_enabled(model::ClientKey key, bool on) {
  key.enabled = on;
  auto saved = zirozuru::engine().save_key(std::move(key));
  if (saved) return;
  common::logger_for("zirozuru::pages::keys")->warn("访问密钥没能{}:{}", on ? "启用" : "停用", saved.message());
  // Switching a leaked key off must never fail silently.
  if (window_) kit::toast(window_, kit::kFailure, saved.message());
  refresh();
}

}  // namespace zirozuru::pages::keys
