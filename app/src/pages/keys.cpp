#include "pages/keys.hpp"

#include "common/log.hpp"
#include "kit/blocks.hpp"
#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "pages/keys_text.hpp"
#include "text/text.hpp"

#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

namespace zirozuru::pages::keys {
namespace {

namespace kit = zirozuru_ui::kit;

}  // namespace

struct KeysPage::Card {
  QWidget* card = nullptr;
  kit::Label* name = nullptr;
  kit::Label* status = nullptr;
  kit::Switch* on = nullptr;
  kit::Label* masked = nullptr;
  QPushButton* copy = nullptr;
  kit::Label* usage = nullptr;
  QProgressBar* token_bar = nullptr;
  kit::Label* tokens = nullptr;
  QProgressBar* cost_bar = nullptr;
  kit::Label* cost = nullptr;
  kit::Label* reset = nullptr;
  kit::Label* models = nullptr;
  kit::Label* expiry = nullptr;
  kit::Label* note = nullptr;
  QPushButton* edit = nullptr;
};

KeysPage::KeysPage(shell::Nav nav, QWidget* window)
    : Page("keys-page"), nav_(nav), window_(window) {
  add(zirozuru_ui::nav::back_bar("访问密钥", [nav] { nav.back(); }));
  add(kit::hint(
      "给别的设备或工具用的独立密钥。每个密钥可以单独限额(按 token 或估算费用)、限定能用的模型、设有效期、"
      "随时停用,用量也分开统计。它们只属于这台设备:不会同步、不会导出,也不会进「分享」。"));
  body_ = add(kit::column(16));

  auto* text = kit::text(
      "现在只有这台设备能连上网关。要让别的设备用访问密钥,先在「我的」里打开「允许局域网访问」。");
  auto* go = kit::button("keys-lan", "去设置");
  // Straight to the switch it speaks of, on 我的.
  QObject::connect(go, &QPushButton::clicked, this,
                   [nav = nav_] { nav.tab(shell::Tab::me, "me-lan"); });
  lan_ = kit::add(body_, kit::notice(kit::Tone::warning, kit::spread(text, go, 10)));

  auto* add_key = kit::button("key-add", "新建访问密钥", kit::Style::primary);
  QObject::connect(add_key, &QPushButton::clicked, this,
                   [nav = nav_] { nav.push(shell::sub::KeyForm{}); });
  kit::add(body_, kit::alone(add_key));
  empty_ = kit::add(
      body_,
      kit::card({kit::section("还没有访问密钥",
                              "给家里的另一台电脑、同事的工具各建一个,谁用了多少一目了然。")}));
  QWidget* list = kit::add(body_, kit::column(16));
  // The keyboard waits on the list when the key it was on goes; a screen reader names it.
  kit::set_name(list, "访问密钥列表");
  keys_ = std::make_unique<kit::Keyed<std::string, Shown>>(
      list,
      [this](const std::string& id, const Shown& shown, std::size_t index) {
        QWidget* card = make_card(id);
        show_card(id, shown, index);
        return card;
      },
      [this](QWidget*, const std::string& id, const Shown& shown, std::size_t index) {
        show_card(id, shown, index);
      });

  refresh();
  zirozuru_ui::link::follow(this);
}

KeysPage::~KeysPage() = default;

void KeysPage::refresh() {
  engine::Engine e = zirozuru::app_engine();
  const auto views = e.keys();
  const std::int64_t now = nav_.seams().now_secs();
  kit::show_if(lan_, !e.settings().lan);
  kit::show_if(empty_, views.empty());
  kit::show_if(keys_->container(), !views.empty());

  std::vector<kit::Keyed<std::string, Shown>::Item> items;
  items.reserve(views.size());
  for (const auto& v : views) {
    const auto st = status(v, now);
    Shown shown;
    shown.key = v.key;
    shown.status = std::string(st.text);
    shown.tone = st.tone;
    shown.masked = zirozuru_ui::text::mask(v.key.key);
    shown.usage = usage_line(v);
    if (auto q = token_quota(v)) {
      shown.token_fill = q->fraction;
      shown.tokens = q->text;
    }
    if (auto q = cost_quota(v)) {
      shown.cost_fill = q->fraction;
      shown.cost = q->text;
    }
    shown.reset = reset_line(v, now);
    shown.models = models_line(v.key);
    shown.expiry = expiry_line(v.key, now);
    items.push_back({v.key.id, std::move(shown)});
  }
  keys_->set(std::move(items));
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (keys_->widget(it->first) == nullptr)
      it = cards_.erase(it);
    else
      ++it;
  }
  // A switch the engine refused to follow shows the stored state again.
  for (const auto& [id, card] : cards_)
    if (const Shown* shown = keys_->find(id)) kit::set_checked(card->on, shown->key.enabled);
}

QWidget* KeysPage::make_card(const std::string& id) {
  auto c = std::make_unique<Card>();
  auto* card = kit::card();
  c->card = card;

  c->name = kit::inline_ellipsis(kit::strong(""));
  c->status = kit::badge("", kit::Tone::success);
  c->on = kit::toggle("key-on", "", false, [this, id](bool state) { set_enabled(id, state); });
  auto* head = kit::line(8, {c->name, c->status});
  kit::stretch(head);
  kit::add(head, c->on);
  kit::add(card, head);

  c->copy = kit::button("key-copy", 0, "复制", kit::Style::ghost, kit::Size::small);
  QObject::connect(c->copy, &QPushButton::clicked, this, [this, id] {
    const Shown* shown = keys_->find(id);
    if (window_ && shown != nullptr) kit::copy(window_, shown->key.key, "访问密钥");
  });
  c->masked = kit::inline_ellipsis(kit::mono(""));
  kit::add(card, kit::row("密钥", kit::line(6, {c->masked, c->copy})));

  c->usage = kit::hint("");
  kit::add(card, c->usage);
  c->token_bar = kit::progress("key-tokens", "", 0);
  kit::add(card, c->token_bar);
  c->tokens = kit::hint("");
  kit::add(card, c->tokens);
  c->cost_bar = kit::progress("key-cost", "", 0);
  kit::add(card, c->cost_bar);
  c->cost = kit::hint("");
  kit::add(card, c->cost);
  c->reset = kit::hint("");
  kit::add(card, c->reset);
  c->models = kit::hint("");
  kit::add(card, c->models);
  c->expiry = kit::hint("");
  kit::add(card, c->expiry);
  c->note = kit::wrap_anywhere(kit::hint(""));
  kit::add(card, c->note);

  c->edit = kit::button("key-edit", 0, "编辑");
  QObject::connect(c->edit, &QPushButton::clicked, this,
                   [nav = nav_, id] { nav.push(shell::sub::KeyForm{id}); });
  kit::add(card, kit::alone(c->edit));
  cards_[id] = std::move(c);
  return card;
}

void KeysPage::show_card(const std::string& id, const Shown& shown, std::size_t index) {
  auto it = cards_.find(id);
  if (it == cards_.end()) return;
  Card& c = *it->second;
  kit::set_text(c.name, shown.key.name);
  // Where the keyboard waits when a control of the card turns off: named as its key.
  kit::set_name(c.card, "访问密钥 " + shown.key.name);
  kit::set_badge(c.status, shown.status, shown.tone);
  kit::set_checked(c.on, shown.key.enabled);
  kit::set_id(c.on, kit::indexed("key-on", index));
  kit::set_name(c.on, "启用 " + shown.key.name);
  kit::set_text(c.masked, shown.masked);
  kit::set_id(c.copy, kit::indexed("key-copy", index));
  kit::set_whose(c.copy, shown.key.name);
  kit::set_text(c.usage, shown.usage);

  kit::show_if(c.token_bar, shown.token_fill.has_value());
  kit::show_if(c.tokens, shown.token_fill.has_value());
  if (shown.token_fill) kit::set_progress(c.token_bar, *shown.token_fill);
  kit::set_id(c.token_bar, kit::indexed("key-tokens", index));
  kit::set_name(c.token_bar, shown.tokens);
  kit::set_text(c.tokens, shown.tokens);
  kit::show_if(c.cost_bar, shown.cost_fill.has_value());
  kit::show_if(c.cost, shown.cost_fill.has_value());
  if (shown.cost_fill) kit::set_progress(c.cost_bar, *shown.cost_fill);
  kit::set_id(c.cost_bar, kit::indexed("key-cost", index));
  kit::set_name(c.cost_bar, shown.cost);
  kit::set_text(c.cost, shown.cost);

  kit::show_if(c.reset, shown.reset.has_value());
  kit::set_text(c.reset, shown.reset.value_or(std::string()));
  kit::set_text(c.models, shown.models);
  kit::show_if(c.expiry, shown.expiry.has_value());
  kit::set_text(c.expiry, shown.expiry.value_or(std::string()));
  kit::show_if(c.note, !shown.key.note.empty());
  kit::set_text(c.note, shown.key.note);
  kit::set_id(c.edit, kit::indexed("key-edit", index));
  kit::set_whose(c.edit, shown.key.name);
}

void KeysPage::set_enabled(const std::string& id, bool on) {
  const Shown* shown = keys_->find(id);
  if (shown == nullptr) return;
  // The key as its row shows it, the state the user asked for.
  model::ClientKey key = shown->key;
  key.enabled = on;
  auto saved = zirozuru::app_engine().save_key(std::move(key));
  if (saved) return;
  common::logger_for("zirozuru::pages::keys")
      ->warn("访问密钥没能{}:{}", on ? "启用" : "停用", saved.message());
  // Switching a leaked key off must never fail silently.
  if (window_) kit::toast(window_, kit::kFailure, saved.message());
  refresh();
}

}  // namespace zirozuru::pages::keys
