#include "pages/overview.hpp"

#include "common/log.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/figures_text.hpp"
#include "pages/privacy_text.hpp"
#include "platform.hpp"
#include "text/text.hpp"
#include "util/money.hpp"
#include "util/web_url.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <fmt/format.h>

#include <chrono>
#include <map>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::overview {
namespace {

namespace kit = zirozuru_ui::kit;
using kit::Size;
using kit::Style;

auto log() { return common::logger_for("zirozuru::pages::overview"); }

// The label of a row made by kit::row.
QLabel* row_label(QWidget* row) {
  return row->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
}

// Keys of list rows whose names may repeat: the name and how many rows before carry it too.
template <class Item, class Name>
std::vector<std::pair<std::string, std::size_t>> occurrence_keys(const std::vector<Item>& items,
                                                                 Name name) {
  std::map<std::string, std::size_t> seen;
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string n = name(item);
    const std::size_t k = seen[n]++;
    out.emplace_back(std::move(n), k);
  }
  return out;
}

}  // namespace

OverviewPage::OverviewPage(shell::Nav nav, QWidget* window)
    : Page("overview-page"), nav_(nav), window_(window) {
  build();
  refresh();
  zirozuru_ui::link::follow(this);
}

void OverviewPage::set_gateway_on(bool on) {
  if (auto refused =
          zirozuru::app_engine().edit_settings([on](model::Settings& s) { s.gateway_on = on; })) {
    log()->warn("网关开关没有改成:{}", *refused);
    kit::toast(window_, kit::kFailure, *refused);
  }
  refresh();
}

void OverviewPage::self_test() {
  if (testing_) return;
  testing_ = true;
  last_test_.reset();
  refresh();
  zirozuru_ui::link::await_reply(
      this, window_.data(), zirozuru::app_engine().self_test(),
      [](OverviewPage* page, common::Result<engine::config::TestResult> result, QWidget*) {
        page->testing_ = false;
        if (result) {
          page->last_test_ = std::move(*result);
        } else {
          engine::config::TestResult failed;
          failed.message = result.message();
          page->last_test_ = std::move(failed);
        }
        page->refresh();
      });
}

void OverviewPage::build() {
  auto* body = kit::column(16);
  kit::add(body, kit::figure("概览"));

  auto* dismiss = kit::button("notice-dismiss", "知道了");
  QObject::connect(dismiss, &QPushButton::clicked, dismiss,
                   [] { zirozuru::app_engine().dismiss_notice(); });
  notice_text_ = kit::text(QString());
  notice_box_ = kit::add(
      body,
      kit::notice(kit::Tone::warning, kit::spread(kit::shrinkable(notice_text_), dismiss, 10)));

  auto* open = kit::button("update-open", "下载", Style::primary);
  QObject::connect(open, &QPushButton::clicked, this, [this] {
    if (!openable_release(release_url_)) {
      log()->warn("新版本的下载地址不是 https 网址,没有打开:{}", release_url_);
      return;
    }
    zirozuru_platform::open(release_url_);
  });
  release_text_ = kit::text(QString());
  release_box_ = kit::add(
      body, kit::notice(kit::Tone::accent, kit::spread(kit::shrinkable(release_text_), open, 10)));

  kit::add(body, gateway_card());

  // Today's and this month's figures.
  {
    auto* tiles = kit::tiles(12);
    const auto tile = [tiles](const char* id, kit::Text label) {
      auto* stat = kit::stat(std::move(label), QString(), kit::Text(QString()));
      stat->setObjectName(id);
      kit::add(tiles, stat);
      return stat;
    };
    today_requests_ = tile("stat-today-requests", "今天请求");
    today_tokens_ = tile("stat-today-tokens", "今天 Token");
    today_cost_ = tile("stat-today-cost", "今天花费(估算)");
    month_tokens_ = tile("stat-month-tokens", "本月 Token");
    kit::add(body, tiles);
  }

  // Privacy.
  {
    auto* settings_button = kit::button("overview-privacy", "设置");
    kit::set_whose(settings_button, "隐私遮蔽");
    QObject::connect(settings_button, &QPushButton::clicked, settings_button,
                     [nav = nav_] { nav.push(shell::sub::PrivacyPage{}); });
    privacy_badge_ = kit::badge("未开启", kit::Tone::muted);
    privacy_badge_->setObjectName(u"privacy-badge"_s);
    privacy_text_ = kit::hint(QString());
    kit::add(body,
             kit::card({kit::spread(kit::packed(8, {kit::heading("隐私遮蔽"), privacy_badge_}),
                                    settings_button),
                        privacy_text_}));
  }

  {
    auto* import = kit::button("overview-import", "导入本机配置", Style::primary);
    QObject::connect(import, &QPushButton::clicked, import,
                     [nav = nav_] { nav.push(shell::sub::ImportPage{}); });
    import_card_ = kit::add(
        body,
        kit::card(
            {kit::heading("已经在用 Claude Code、Codex 或 OpenCode?"),
             kit::hint(
                 "可以直接把它们里面配好的服务商导进来,不用再填一遍。只读取本机文件,不会上传。"),
             kit::alone(import)}));
  }

  {
    auto* rows = kit::column(12);
    cooling_card_ = kit::add(body, kit::card({kit::heading("暂时不用的 Key"), rows}));
    cooling_rows_.emplace(
        rows,
        [](std::size_t, const Cooling& c, std::size_t) {
          // A provider's name and a key's last error may both run long: each gives way, cut with
          // "…", neither widens the page.
          return kit::row(c.label, kit::inline_ellipsis(kit::hint(c.text)));
        },
        [](QWidget* row, std::size_t, const Cooling& c, std::size_t) {
          kit::set_text(row_label(row), c.label);
          // The value side holds the one hint.
          const auto labels = row->findChildren<QLabel*>();
          kit::set_text(labels.back(), c.text);
        });
  }

  kit::add(body, model_card());
  kit::add(body, snippet_card());
  add(body);
  // A layout shows a child added to a visible parent only from the event loop; a test or a
  // screenshot reading the page right after it was made must see it already.
  body->show();
}

QWidget* OverviewPage::gateway_card() {
  auto* card = kit::card();
  gateway_switch_ =
      kit::toggle("gateway-switch", "", false, [this](bool on) { set_gateway_on(on); });
  gateway_switch_->setAccessibleName(u"本地网关"_s);
  gateway_badge_ = kit::badge("已关闭", kit::Tone::muted);
  gateway_badge_->setObjectName(u"gateway-badge"_s);
  kit::add(card,
           kit::spread(kit::heading("本地网关"), kit::line(10, {gateway_badge_, gateway_switch_})));
  gateway_error_ = kit::notice(kit::Tone::danger, QString());
  gateway_error_->setObjectName(u"gateway-error"_s);
  kit::add(card, gateway_error_);

  auto* copy_base = kit::button("copy-base", "复制", Style::ghost, Size::small);
  kit::set_whose(copy_base, "接口地址");
  QObject::connect(copy_base, &QPushButton::clicked, this,
                   [this] { kit::copy(window_, base_, "接口地址"); });
  // Whole on its line, or in the narrowest window on two beside its button (the key too).
  base_text_ = kit::wrap_anywhere(kit::mono(QString()));
  base_text_->setObjectName(u"gateway-base"_s);
  kit::add(card, kit::row("接口地址", kit::line(6, {base_text_, copy_base})));

  auto* copy_key = kit::button("copy-key", "复制", Style::ghost, Size::small);
  kit::set_whose(copy_key, "本地密钥");
  QObject::connect(copy_key, &QPushButton::clicked, this,
                   [this] { kit::copy(window_, local_key_, "本地密钥"); });
  auto* reset_key = kit::destructive(kit::button("reset-key", "重置", Style::ghost, Size::small));
  kit::set_whose(reset_key, "本地密钥");
  QObject::connect(reset_key, &QPushButton::clicked, reset_key, [window = window_] {
    kit::confirm(window, "重置本地密钥?", "已经填了旧密钥的工具会立刻连不上,要换成新的。", "重置",
                 kit::Risk::destroys, [](QWidget* w) {
                   auto reset = zirozuru::app_engine().reset_local_key();
                   if (reset)
                     zirozuru_ui::link::notify_saved(w, "本地密钥已重置");
                   else
                     kit::toast(w, kit::kFailure, reset.message());
                 });
  });
  key_text_ = kit::wrap_anywhere(kit::mono(QString()));
  key_text_->setObjectName(u"local-key"_s);
  kit::add(card, kit::row("本地密钥", kit::line(6, {key_text_, copy_key, reset_key})));
  lan_hint_ = kit::hint(QString());
  kit::add(card, lan_hint_);
  kit::add(card, kit::divider());

  test_button_ = kit::button("self-test", "检查整条链路");
  QObject::connect(test_button_, &QPushButton::clicked, this, [this] { self_test(); });
  kit::add(
      card,
      kit::with_hint(
          kit::alone(test_button_),
          "用本地密钥真的发一条最小请求,看网关、路由、服务商和 Key 是不是都通(会产生一次很小的用量)。"));
  test_result_ = kit::notice(kit::Tone::success, QString());
  test_result_->setObjectName(u"self-test-result"_s);
  kit::add(card, test_result_);
  return card;
}

QWidget* OverviewPage::model_card() {
  no_models_ = kit::hint("还没有模型。先到「服务商」里添加一个服务商,再填上它的模型。");
  chips_ = kit::flow(6);
  chips_hint_ = kit::hint("点一下复制模型名。");
  using Key = std::pair<std::string, std::size_t>;
  chip_rows_.emplace(
      chips_,
      [this](const Key& key, const std::size_t&, std::size_t position) {
        auto* chip = kit::chip("model-chip", position, key.first);
        QObject::connect(chip, &QPushButton::clicked, this,
                         [this, name = key.first] { kit::copy(window_, name, "模型名"); });
        return chip;
      },
      [](QWidget* chip, const Key&, const std::size_t&, std::size_t position) {
        kit::set_id(chip, kit::indexed("model-chip", position));
      });
  return kit::card({kit::heading("可用的模型"), no_models_, chips_, chips_hint_});
}

QWidget* OverviewPage::snippet_row(std::size_t index, const Snippet& snippet) {
  auto* copy = kit::button("copy-snippet", index, "复制", Style::ghost, Size::small);
  kit::set_whose(copy, snippet.title);
  QObject::connect(copy, &QPushButton::clicked, this, [this, index] {
    if (index < snippet_texts_.size()) kit::copy(window_, snippet_texts_[index], "配置");
  });
  auto* shown = kit::mono(snippet.shown);
  shown->setObjectName(kit::indexed("snippet", index));
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Model names run long without a space: the snippet wraps inside them rather than widen the page.
  kit::wrap_anywhere(shown);
  auto* title = kit::strong(snippet.title);
  // The card's gap stands between the divider and the snippet, as between any of its blocks.
  return kit::column(
      12, {kit::divider(), kit::column(8, {kit::spread(title, copy), kit::well(shown)})});
}

QWidget* OverviewPage::snippet_card() {
  auto* rows = kit::column(12);
  snippet_rows_.emplace(
      rows,
      [this](std::size_t index, const Snippet& s, std::size_t) { return snippet_row(index, s); },
      [](QWidget* row, std::size_t index, const Snippet& s, std::size_t) {
        // A row keeps its index: only its texts follow.
        auto* shown = row->findChild<QLabel*>(kit::indexed("snippet", index));
        const auto labels = row->findChildren<QLabel*>();
        if (!labels.isEmpty()) kit::set_text(labels.front(), s.title);
        if (auto* copy = row->findChild<QPushButton*>(kit::indexed("copy-snippet", index)))
          kit::set_whose(copy, s.title);
        if (shown != nullptr) kit::set_text(shown, s.shown);
      });
  return kit::card(
      {kit::heading("接入"),
       kit::hint(
           "把下面的内容填进对应的工具。也可以到「我的」里一键写入 Claude Code、Codex、OpenCode、Gemini CLI 的配置。"),
       rows});
}

void OverviewPage::refresh() {
  engine::Engine e = zirozuru::app_engine();
  const engine::GatewayStatus gateway = e.gateway();
  const model::Settings settings = e.settings();
  const std::vector<std::string> models = e.models();
  const model::Config config = e.config();

  const auto notice = e.notice();
  if (notice) kit::set_text(notice_text_, *notice);
  kit::show_if(notice_box_, notice.has_value());

  const auto release = e.latest_release();
  if (release) {
    kit::set_text(release_text_, fmt::format("有新版本 {}。{}", release->version, release->notes));
    release_url_ = release->url;
  }
  kit::show_if(release_box_, release.has_value());

  // The gateway.
  {
    const Badge badge = gateway_badge(gateway);
    kit::set_badge(gateway_badge_, badge.text, badge.tone);
    kit::set_checked(gateway_switch_, gateway.gateway_on);
    const bool failed = gateway.gateway_on && !gateway.text.empty();
    if (failed) kit::set_text(gateway_error_, start_error(gateway.text));
    kit::show_if(gateway_error_, failed);
    base_ = base_address(gateway.port);
    kit::set_text(base_text_, base_);
    local_key_ = settings.local_key;
    kit::set_text(key_text_, zirozuru_ui::text::mask(settings.local_key));
    kit::set_text(
        lan_hint_,
        settings.lan
            ? "局域网内的其他设备也可以用这个端口访问(记得用上面的密钥)。"
            : "只有这台设备上的程序能访问。要让局域网里的设备也能用,在「我的」里打开局域网访问。");
    // Busy while it runs: it keeps the keyboard, which would otherwise go on to the next control.
    kit::set_button(test_button_, testing_ ? "检查中…" : "检查整条链路",
                    testing_ || gateway.running);
    kit::set_busy(test_button_, testing_);
    if (last_test_) {
      const Badge result = test_notice(*last_test_);
      kit::set_badge(test_result_, result.text, result.tone);
    }
    kit::show_if(test_result_, last_test_.has_value());
  }

  // Today's and this month's figures.
  {
    const usage::Cell today = e.today();
    const usage::Cell month = e.month();
    const engine::CostSummary cost_today = e.cost_today();
    const engine::CostSummary cost_month = e.cost_month();
    using util::compact_number;
    today_requests_->set(compact_number(today.requests),
                         kit::Text("成功率 " + success_rate(today.requests, today.errors)));
    today_tokens_->set(compact_number(today.input + today.output),
                       kit::Text(fmt::format("输入 {} · 输出 {}", compact_number(today.input),
                                             compact_number(today.output))));
    today_cost_->set(money_plus(cost_today.cost, cost_today.unpriced),
                     kit::Text("本月 " + money_plus(cost_month.cost, cost_month.unpriced)));
    month_tokens_->set(compact_number(month.input + month.output),
                       kit::Text(fmt::format("{} 次请求", compact_number(month.requests))));
  }

  {
    const privacy::Status status = privacy::status_text(e.policies().mask);
    if (status.tone == kit::Tone::muted)
      kit::set_badge(privacy_badge_, "未开启", kit::Tone::muted);
    else
      kit::set_badge(privacy_badge_, "已开启", status.tone);
    kit::set_text(privacy_text_, status.text);
  }

  kit::show_if(import_card_, config.providers.empty());

  {
    const auto rows = cooling(e.key_health(), config, nav_.seams().now_ms());
    std::vector<kit::Keyed<std::size_t, Cooling>::Item> items;
    items.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) items.push_back({i, rows[i]});
    cooling_rows_->set(std::move(items));
    kit::show_if(cooling_card_, !rows.empty());
  }

  {
    const auto keys = occurrence_keys(models, [](const std::string& m) { return m; });
    std::vector<kit::Keyed<std::pair<std::string, std::size_t>, std::size_t>::Item> items;
    items.reserve(keys.size());
    for (const auto& key : keys) items.push_back({key, 0});
    chip_rows_->set(std::move(items));
    kit::show_if(no_models_, models.empty());
    kit::show_if(chips_, !models.empty());
    kit::show_if(chips_hint_, !models.empty());
  }

  {
    const auto snippets = engine::Engine::snippets(gateway.port, settings.local_key, models);
    std::vector<kit::Keyed<std::size_t, Snippet>::Item> items;
    items.reserve(snippets.size());
    snippet_texts_.clear();
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      items.push_back(
          {i, Snippet{snippets[i].title, masked_snippet(snippets[i].text, settings.local_key)}});
      snippet_texts_.push_back(snippets[i].text);
    }
    snippet_rows_->set(std::move(items));
  }
}

}  // namespace zirozuru::pages::overview
