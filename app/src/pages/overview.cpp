#include "pages/overview.hpp"

#include "agents/snippets.hpp"
#include "common/log.hpp"
#include "fmt/fmt.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/figures.hpp"
#include "pages/privacy_labels.hpp"
#include "platform.hpp"
#include "util/money.hpp"
#include "util/web_url.hpp"

#include <QBoxLayout>
#include <QPushButton>

#include <fmt/format.h>

#include <chrono>

namespace zirozuru::pages::overview {
namespace {

namespace kit = zirozuru_ui::kit;
using kit::Size;
using kit::Style;

auto log() { return common::logger_for("zirozuru::pages::overview"); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A header line: `left` at the start, `right` at the far end.
QWidget* header(QWidget* left, QWidget* right) {
  auto* row = kit::line(8, {left});
  kit::stretch(row);
  kit::add(row, right);
  return row;
}

// A message that takes the free width, then its button.
QWidget* message_row(kit::Text text, QPushButton* button) {
  auto* row = kit::line(10);
  auto* label = kit::text(std::move(text));
  label->setMinimumWidth(0);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  qobject_cast<QBoxLayout*>(row->layout())->addWidget(label, 1);
  kit::add(row, button);
  return row;
}

}  // namespace

Badge gateway_badge(const engine::GatewayStatus& gateway) {
  if (!gateway.gateway_on) return {"已关闭", 4};
  if (!gateway.text.empty()) return {"出错", 2};
  if (gateway.running) return {"运行中", 0};
  return {"启动中", 1};
}

std::string start_error(std::string_view cause) {
  constexpr std::string_view kHead = "网关没能启动:";
  if (cause.starts_with(kHead)) return std::string(cause);
  return std::string(kHead) + std::string(cause);
}

std::string base_address(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

Badge test_notice(const engine::config::TestResult& result) {
  if (result.ok) return {fmt::format("{}({})", result.message, zirozuru_ui::fmt::duration(result.elapsed_ms)), 0};
  return {"没有通:" + result.message, 2};
}

std::vector<Cooling> cooling(const std::vector<gateway::route::KeyHealth>& health, const model::Config& config,
                             std::int64_t now_ms) {
  std::vector<Cooling> out;
  for (const auto& h : health) {
    if (static_cast<std::int64_t>(h.until_ms) <= now_ms) continue;
    std::string name = "已删除的服务商";
    for (const auto& p : config.providers)
      if (p.id == h.provider_id) {
        name = p.name;
        break;
      }
    out.push_back({fmt::format("{} · Key {}", name, h.key_index + 1),
                   fmt::format("冷却 {} · {}", zirozuru_ui::fmt::cooldown(static_cast<std::int64_t>(h.until_ms), now_ms),
                               h.message)});
  }
  return out;
}

std::string masked_snippet(std::string text, std::string_view key) {
  if (key.empty()) return text;
  const std::string masked = zirozuru_ui::fmt::mask(key);
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + masked.size()))
    text.replace(at, key.size(), masked);
  return text;
}

bool openable_release(std::string_view url) {
  const auto parsed = util::parse_web_url(url);
  return parsed && parsed->scheme == "https" && parsed->has_host && !parsed->host.empty();
}

Overview::Overview(shell::Nav nav, QWidget* window) : Page("overview-page"), nav_(nav), window_(window) {
  refresh();
  zirozuru_ui::link::follow(this);
}

void Overview::refresh() { replace_content(this, build()); }

void Overview::set_gateway_on(bool on) {
  if (auto refused = zirozuru::engine().edit_settings([on](model::Settings& s) { s.gateway_on = on; })) {
    log()->warn("网关开关没有改成:{}", *refused);
    kit::toast(window_, kit::kFailure, *refused);
  }
  refresh();
}

void Overview::self_test() {
  if (testing_) return;
  testing_ = true;
  last_test_.reset();
  refresh();
  zirozuru_ui::link::reply_task(this, window_.data(), zirozuru::engine().self_test(),
                                [](Overview* page, common::Result<engine::config::TestResult> result, QWidget*) {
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

QWidget* Overview::build() {
  engine::Engine e = zirozuru::engine();
  const engine::GatewayStatus gateway = e.gateway();
  const model::Settings settings = e.settings();
  const std::vector<std::string> models = e.models();
  const model::Config config = e.config();
  QWidget* window = window_.data();

  auto* body = kit::column(16);
  kit::add(body, kit::figure("概览"));

  if (auto notice = e.notice()) {
    auto* dismiss = kit::button("notice-dismiss", "知道了");
    QObject::connect(dismiss, &QPushButton::clicked, dismiss, [] { zirozuru::engine().dismiss_notice(); });
    kit::add(body, kit::notice(1, message_row(*notice, dismiss)));
  }

  if (auto release = e.latest_release()) {
    auto* open = kit::button("update-open", "下载", Style::primary);
    QObject::connect(open, &QPushButton::clicked, open, [url = release->url] {
      if (!openable_release(url)) {
        log()->warn("新版本的下载地址不是 https 网址,没有打开:{}", url);
        return;
      }
      zirozuru_platform::open(url);
    });
    kit::add(body, kit::notice(3, message_row(fmt::format("有新版本 {}。{}", release->version, release->notes), open)));
  }

  // The gateway.
  {
    auto* card = kit::card();
    const Badge badge = gateway_badge(gateway);
    auto* toggle = kit::toggle("gateway-switch", "", gateway.gateway_on, [this](bool on) { set_gateway_on(on); });
    toggle->setAccessibleName("本地网关");
    auto* state = kit::badge(badge.text, badge.tone);
    state->setObjectName("gateway-badge");
    kit::add(card, header(kit::heading("本地网关"), kit::line(10, {state, toggle})));
    if (gateway.gateway_on && !gateway.text.empty()) {
      auto* error = kit::notice(2, start_error(gateway.text));
      error->setObjectName("gateway-error");
      kit::add(card, error);
    }

    const std::string base = base_address(gateway.port);
    auto* copy_base = kit::button("copy-base", "复制", Style::ghost, Size::small);
    QObject::connect(copy_base, &QPushButton::clicked, copy_base,
                     [window, base] { kit::copy(window, base, "接口地址"); });
    auto* base_text = kit::mono(base);
    base_text->setWordWrap(false);
    base_text->setObjectName("gateway-base");
    kit::add(card, kit::row("接口地址", kit::line(6, {base_text, copy_base})));

    auto* copy_key = kit::button("copy-key", "复制", Style::ghost, Size::small);
    QObject::connect(copy_key, &QPushButton::clicked, copy_key,
                     [window, key = settings.local_key] { kit::copy(window, key, "本地密钥"); });
    auto* reset_key = kit::button("reset-key", "重置", Style::ghost, Size::small);
    QObject::connect(reset_key, &QPushButton::clicked, reset_key, [window] {
      kit::confirm(window, "重置本地密钥?", "已经填了旧密钥的工具会立刻连不上,要换成新的。", "重置", true,
                   [](QWidget* w) {
                     auto reset = zirozuru::engine().reset_local_key();
                     if (reset) kit::toast(w, kit::kSuccess, "本地密钥已重置");
                     else kit::toast(w, kit::kFailure, reset.message());
                   });
    });
    auto* key_text = kit::mono(zirozuru_ui::fmt::mask(settings.local_key));
    key_text->setWordWrap(false);
    key_text->setObjectName("local-key");
    kit::add(card, kit::row("本地密钥", kit::line(6, {key_text, copy_key, reset_key})));
    kit::add(card, kit::hint(settings.lan ? "局域网内的其他设备也可以用这个端口访问(记得用上面的密钥)。"
                                          : "只有这台设备上的程序能访问。要让局域网里的设备也能用,在「我的」里打开局域网访问。"));
    kit::add(card, kit::divider());

    auto* test = kit::button("self-test", testing_ ? "检查中…" : "检查整条链路");
    test->setEnabled(!testing_ && gateway.running);
    QObject::connect(test, &QPushButton::clicked, this, [this] { self_test(); });
    kit::add(card, kit::with_hint(kit::alone(test),
                                  "用本地密钥真的发一条最小请求,看网关、路由、服务商和 Key 是不是都通(会产生一次很小的用量)。"));
    if (last_test_) {
      const Badge result = test_notice(*last_test_);
      auto* n = kit::notice(result.tone, result.text);
      n->setObjectName("self-test-result");
      kit::add(card, n);
    }
    kit::add(body, card);
  }

  // Today's and this month's figures.
  {
    const usage::Cell today = e.today();
    const usage::Cell month = e.month();
    const engine::CostSummary cost_today = e.cost_today();
    const engine::CostSummary cost_month = e.cost_month();
    using util::compact_number;
    auto* tiles = kit::tiles(12);
    const auto tile = [tiles](const char* id, kit::Text label, kit::Text value, kit::Text note) {
      kit::add(tiles, kit::stat(std::move(label), std::move(value), std::move(note)))->setObjectName(id);
    };
    tile("stat-today-requests", "今天请求", compact_number(today.requests),
         "成功率 " + success_rate(today.requests, today.errors));
    tile("stat-today-tokens", "今天 Token", compact_number(today.input + today.output),
         fmt::format("输入 {} · 输出 {}", compact_number(today.input), compact_number(today.output)));
    tile("stat-today-cost", "今天花费(估算)", money_plus(cost_today.cost, cost_today.unpriced),
         "本月 " + money_plus(cost_month.cost, cost_month.unpriced));
    tile("stat-month-tokens", "本月 Token", compact_number(month.input + month.output),
         fmt::format("{} 次请求", compact_number(month.requests)));
    kit::add(body, tiles);
  }

  // Privacy.
  {
    const privacy::Status status = privacy::status_text(e.policies().mask);
    auto* settings_button = kit::button("overview-privacy", "设置");
    QObject::connect(settings_button, &QPushButton::clicked, settings_button,
                     [nav = nav_] { nav.push(shell::sub::PrivacyPage{}); });
    auto* badge = status.tone == 4 ? kit::badge("未开启", 4) : kit::badge("已开启", status.tone);
    badge->setObjectName("privacy-badge");
    kit::add(body, kit::card({header(kit::line(8, {kit::heading("隐私遮蔽"), badge}), settings_button),
                              kit::hint(status.text)}));
  }

  if (config.providers.empty()) {
    auto* import = kit::button("overview-import", "导入本机配置", Style::primary);
    QObject::connect(import, &QPushButton::clicked, import, [nav = nav_] { nav.push(shell::sub::ImportPage{}); });
    kit::add(body, kit::card({kit::heading("已经在用 Claude Code、Codex 或 OpenCode?"),
                              kit::hint("可以直接把它们里面配好的服务商导进来,不用再填一遍。只读取本机文件,不会上传。"),
                              kit::alone(import)}));
  }

  if (const auto rows = cooling(e.key_health(), config, now_ms()); !rows.empty()) {
    auto* card = kit::card({kit::heading("暂时不用的 Key")});
    for (const auto& r : rows) kit::add(card, kit::row(r.label, kit::hint(r.text)));
    kit::add(body, card);
  }

  {
    auto* card = kit::card({kit::heading("可用的模型")});
    if (models.empty()) {
      kit::add(card, kit::hint("还没有模型。先到「服务商」里添加一个服务商,再填上它的模型。"));
    } else {
      auto* chips = kit::flow(6);
      for (std::size_t i = 0; i < models.size(); ++i) {
        auto* chip = kit::button("model-chip", i, models[i], Style::ghost, Size::small);
        QObject::connect(chip, &QPushButton::clicked, chip,
                         [window, name = models[i]] { kit::copy(window, name, "模型名"); });
        kit::add(chips, chip);
      }
      kit::add(card, chips);
      kit::add(card, kit::hint("点一下复制模型名。"));
    }
    kit::add(body, card);
  }

  {
    auto* card = kit::card({kit::heading("接入"),
                            kit::hint("把下面的内容填进对应的工具。也可以到「我的」里一键写入 Claude Code、Codex、OpenCode、Gemini CLI 的配置。")});
    const auto snippets = agents::snippets(gateway.port, settings.local_key, models);
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      auto* copy = kit::button("copy-snippet", i, "复制", Style::ghost, Size::small);
      QObject::connect(copy, &QPushButton::clicked, copy,
                       [window, text = snippets[i].text] { kit::copy(window, text, "配置"); });
      auto* shown = kit::mono(masked_snippet(snippets[i].text, settings.local_key));
      shown->setObjectName(kit::indexed("snippet", i));
      shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
      kit::add(card, kit::divider());
      kit::add(card, kit::column(8, {header(kit::strong(snippets[i].title), copy), kit::well(shown)}));
    }
    kit::add(body, card);
  }
  return body;
}

}  // namespace zirozuru::pages::overview
