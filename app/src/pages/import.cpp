#include "pages/import.hpp"

#include "fmt/fmt.hpp"
#include "kit/kit.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "model/config.hpp"
#include "pages/slot.hpp"

#include <QBoxLayout>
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

ImportPage::ImportPage(shell::Nav nav, QWidget* window) : Page("import-page"), nav_(nav), window_(window) {
  add(zirozuru_ui::nav::back_bar("导入本机配置", [nav] { nav.back(); }));
  add(kit::hint("看看这台电脑上别的工具(Claude Code、Codex、OpenCode)里已经配好的服务商,想用哪个就加进来。"
                "只读取本机文件,不会上传,也不会改动它们。指向 Zirozuru 自己的配置会被跳过。"));
  auto* reload_button = kit::button("import-reload", "重新读取");
  connect(reload_button, &QPushButton::clicked, this, [this] {
    reload();
    refresh();
  });
  add(kit::alone(reload_button));
  list_ = add(kit::column(16));
  reload();
  refresh();
  zirozuru_ui::link::follow(this);
}

void ImportPage::reload() {
  const auto e = zirozuru::engine();
  candidates_ = e.import_candidates();
  provider_count_ = e.config().providers.size();
}

void ImportPage::add(std::size_t index) {
  if (index >= candidates_.size()) return;
  auto added = zirozuru::engine().import_candidate(candidates_[index].first);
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
  if (zirozuru::engine().config().providers.size() != provider_count_) reload();
  std::vector<QWidget*> items;
  if (candidates_.empty()) {
    items.push_back(kit::card({kit::section(
        "没有找到可以导入的",
        "要写着地址和 Key 才能导入:Claude Code 的 env、Codex 的 model_providers(带 experimental_bearer_token)、"
        "OpenCode 的 provider。")}));
  }
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const auto& [c, known] = candidates_[i];
    auto* name = kit::ellipsis(kit::strong(c.name));
    auto* left = kit::line(8, {name, kit::badge(c.source, 3), kit::badge(labels::kind_short(c.kind), 4)});
    qobject_cast<QBoxLayout*>(left->layout())->setStretchFactor(name, 1);
    QWidget* right = nullptr;
    if (known) {
      right = kit::badge("已添加", 0);
    } else {
      auto* button = kit::button("import-add", i, "添加", kit::Style::primary);
      // The candidate the user saw, wherever a reload in between has put it.
      connect(button, &QPushButton::clicked, this, [this, c] {
        for (std::size_t j = 0; j < candidates_.size(); ++j)
          if (candidates_[j].first == c) return add(j);
      });
      right = button;
    }
    auto* head = kit::line(8, {left, right});
    qobject_cast<QBoxLayout*>(head->layout())->setStretchFactor(left, 1);
    items.push_back(kit::card({head, kit::ellipsis(kit::mono(shown_base(c))),
                               kit::row("Key", kit::mono(zirozuru_ui::fmt::mask(c.api_key))),
                               kit::hint(models_hint(c.models))}));
  }
  refill(list_, items);
}

}  // namespace zirozuru::pages::import
