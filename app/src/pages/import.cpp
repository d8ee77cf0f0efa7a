#include "pages/import.hpp"

#include "kit/kit.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "model/config.hpp"
#include "text/text.hpp"

#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::import {
namespace {

namespace kit = zirozuru_ui::kit;

}  // namespace

std::string shown_base(const agents::Candidate& c) {
  return c.base_url.empty() ? std::string(model::default_base(c.kind)) : c.base_url;
}

std::string models_hint(const std::vector<std::string>& models) {
  if (models.empty()) return "没有写模型,添加后可以从上游获取";
  std::string names;
  for (std::size_t i = 0; i < models.size() && i < 4; ++i) {
    if (i > 0) names += "、";
    names += models[i];
  }
  return fmt::format("{} 个模型:{}", models.size(), names);
}

ImportPage::ImportPage(shell::Nav nav, QWidget* window)
    : Page("import-page"), nav_(nav), window_(window) {
  add(zirozuru_ui::nav::back_bar("导入本机配置", [nav] { nav.back(); }));
  add(kit::hint(
      "看看这台电脑上别的工具(Claude Code、Codex、OpenCode)里已经配好的服务商,想用哪个就加进来。"
      "只读取本机文件,不会上传,也不会改动它们。指向 Zirozuru 自己的配置会被跳过。"));
  auto* reload_button = kit::button("import-reload", "重新读取");
  connect(reload_button, &QPushButton::clicked, this, [this] {
    reload();
    refresh();
  });
  add(kit::alone(reload_button));
  empty_ = kit::card({kit::section(
      "没有找到可以导入的",
      "要写着地址和 Key 才能导入:Claude Code 的 env、Codex 的 model_providers(带 experimental_bearer_token)、"
      "OpenCode 的 provider。")});
  cards_ = kit::column(16);
  rows_.emplace(
      cards_,
      [this](const Key& key, const Shown& shown, std::size_t position) {
        return make_card(key, shown, position);
      },
      [this](QWidget*, const Key& key, const Shown& shown, std::size_t position) {
        update_card(key, shown, position);
      });
  add(kit::column(16, {empty_, cards_}));
  reload();
  refresh();
  zirozuru_ui::link::follow(this);
}

void ImportPage::reload() {
  provider_count_ = zirozuru::app_engine().config().providers.size();
  if (loading_) {
    again_ = true;
    return;
  }
  loading_ = true;
  zirozuru_ui::link::await_reply(this, window_, zirozuru::app_engine().import_candidates(),
                                 [](ImportPage* page, common::Result<Found> r, QWidget*) {
                                   page->on_candidates(std::move(r));
                                 });
}

void ImportPage::on_candidates(common::Result<Found> r) {
  loading_ = false;
  loaded_ = true;
  if (r) candidates_ = std::move(r).value();
  if (std::exchange(again_, false)) reload();
  refresh();
}

void ImportPage::add(std::size_t index) {
  if (index >= candidates_.size()) return;
  auto added = zirozuru::app_engine().import_candidate(candidates_[index].first);
  if (!added) {
    kit::toast(window_.data(), kit::kFailure, added.message());
    refresh();
    return;
  }
  reload();
  kit::toast(window_.data(), kit::kSuccess, "已添加。看一眼模型,再点保存");
  refresh();
  nav_.push(shell::sub::ProviderForm{*added});
}

void ImportPage::refresh() {
  if (zirozuru::app_engine().config().providers.size() != provider_count_) reload();
  std::map<Key, std::size_t> seen;
  std::vector<zirozuru_ui::kit::Keyed<Key, Shown>::Item> items;
  items.reserve(candidates_.size());
  for (const auto& [c, known] : candidates_) {
    Key key{c.name, c.base_url, c.api_key, 0};
    key.repeat = seen[key]++;
    items.push_back({std::move(key), Shown{c, known}});
  }
  // Until the first answer the page says nothing rather than "nothing found".
  kit::show_if(empty_, loaded_ && items.empty());
  kit::show_if(cards_, !items.empty());
  rows_->set(std::move(items));
  for (auto it = parts_.begin(); it != parts_.end();) {
    if (rows_->widget(it->first) == nullptr)
      it = parts_.erase(it);
    else
      ++it;
  }
}

QWidget* ImportPage::make_card(const Key& key, const Shown& shown, std::size_t position) {
  const agents::Candidate& c = shown.candidate;
  Card card;
  card.name = kit::ellipsis(kit::strong(c.name));
  card.source = kit::badge(c.source, kit::Tone::accent);
  card.kind = kit::badge(labels::kind_short(c.kind), kit::Tone::muted);
  auto* left = kit::line(8, {kit::grow(card.name), card.source, card.kind});
  card.known = kit::badge("已添加", kit::Tone::success);
  card.add = kit::button("import-add", position, "添加", kit::Style::primary);
  // The candidate as it is now, wherever a reload in between has put it.
  connect(card.add, &QPushButton::clicked, this, [this, key] {
    const Shown* now = rows_->find(key);
    if (now == nullptr) return;
    for (std::size_t j = 0; j < candidates_.size(); ++j)
      if (candidates_[j].first == now->candidate) return add(j);
  });
  auto* head = kit::line(8, {kit::grow(left), card.known, card.add});
  kit::show_if(card.known, shown.known);
  kit::show_if(card.add, !shown.known);
  kit::set_whose(card.add, c.name);
  card.base = kit::ellipsis(kit::mono(shown_base(c)));
  card.key = kit::mono(zirozuru_ui::text::mask(c.api_key));
  card.models = kit::hint(models_hint(c.models));
  parts_[key] = card;
  return kit::card({head, card.base, kit::row("Key", card.key), card.models});
}

void ImportPage::update_card(const Key& key, const Shown& shown, std::size_t position) {
  auto it = parts_.find(key);
  if (it == parts_.end()) return;
  const Card& card = it->second;
  const agents::Candidate& c = shown.candidate;
  kit::set_text(card.name, c.name);
  kit::set_text(card.source, c.source);
  kit::set_text(card.kind, labels::kind_short(c.kind));
  kit::show_if(card.known, shown.known);
  kit::show_if(card.add, !shown.known);
  kit::set_id(card.add, kit::indexed("import-add", position));
  kit::set_whose(card.add, c.name);
  kit::set_text(card.base, shown_base(c));
  kit::set_text(card.key, zirozuru_ui::text::mask(c.api_key));
  kit::set_text(card.models, models_hint(c.models));
}

}  // namespace zirozuru::pages::import
