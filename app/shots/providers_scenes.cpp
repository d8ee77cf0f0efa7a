// Scenes of the providers tab, the provider form and the import page, on a realistic setup: four
// providers with budgets, balances and a cooling key, and a handful of routes.

#include "app_scenes.hpp"
#include "engine/testing.hpp"

#include "engine/inner.hpp"
#include "engine/sink.hpp"
#include "gateway/route/health.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "shell/shell.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <fstream>

namespace zirozuru::shots {
namespace {

namespace fs = std::filesystem;
using zirozuru_ui::shots::Scene;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

model::ModelCfg priced(std::string id, double input, double output) {
  model::ModelCfg m;
  m.id = std::move(id);
  m.price = model::Price{input, output, 0, 0};
  return m;
}

void spend(const std::string& provider_id, const std::string& model, std::uint64_t input) {
  gateway::RequestRecord r;
  r.ts = now_ms();
  r.provider_id = provider_id;
  r.model = r.upstream_model = model;
  r.status = 200;
  r.input = input;
  engine::ZirozuruSink(engine::Testing::inner(zirozuru::app_engine())).record(std::move(r));
}

// Providers, spending, balances, a cooling key and routes, put in through the engine.
void seed_providers() {
  const auto e = zirozuru::app_engine();
  auto& inner = *engine::Testing::inner(e);
  {
    // The balances below are the picture's; no query of the engine's own may replace them.
    std::lock_guard lock(inner.state_mu);
    inner.state.balance_at = inner.monotonic_now();
  }

  model::Provider openai;
  openai.name = "OpenAI 官方";
  openai.api_keys = {"sk-proj-aaaaaaaaaaaa1111", "sk-proj-bbbbbbbbbbbb2222"};
  openai.models = {priced("gpt-4o", 2.5, 10), priced("gpt-4o-mini", 0.15, 0.6), priced("o3", 2, 8)};
  openai.budget.limit = 20;
  openai.balance.on = true;
  const std::string openai_id = *e.save_provider(openai);

  model::Provider claude;
  claude.name = "Anthropic";
  claude.kind = model::Kind::anthropic;
  claude.api_keys = {"sk-ant-api03-cccccccc3333"};
  claude.models = {priced("claude-sonnet-4-5", 3, 15), priced("claude-opus-4-1", 15, 75)};
  claude.budget = model::Budget{model::Period::week, 50};
  const std::string claude_id = *e.save_provider(claude);

  model::Provider deepseek;
  deepseek.name = "DeepSeek";
  deepseek.base_url = "https://api.deepseek.com";
  deepseek.api_keys = {"sk-dddddddddddd4444"};
  deepseek.models = {priced("deepseek-chat", 0.27, 1.1), priced("deepseek-reasoner", 0.55, 2.19)};
  deepseek.balance.on = true;
  deepseek.note = "团队共用的充值账号,月底前记得续费";
  const std::string deepseek_id = *e.save_provider(deepseek);

  model::Provider relay;
  relay.name = "公司内部中转站 · 按量计费的那个很长很长的名字,用来看看省略号";
  relay.base_url = "https://llm-gateway.internal.example.com/openai/v1/";
  relay.api_keys = {"relay-key-eeee5555"};
  relay.models = {priced("gpt-4o", 1.25, 5)};
  relay.price_ratio = 0.5;
  relay.enabled = false;
  relay.balance.on = true;
  const std::string relay_id = *e.save_provider(relay);

  spend(openai_id, "gpt-4o", 10'000'000);            // $25
  spend(claude_id, "claude-sonnet-4-5", 4'100'000);  // $12.30
  inner.gateway->health().failure(claude_id, 0, gateway::chat::FailureClass::RateLimited,
                                  std::chrono::minutes(4), "HTTP 429:rate limited");
  {
    std::lock_guard lock(inner.state_mu);
    const std::int64_t now = now_ms() / 1000;
    inner.state.balances[openai_id] = engine::extras::BalanceEntry{"$18.40", "", now - 300};
    inner.state.balances[deepseek_id] = engine::extras::BalanceEntry{"¥86.20", "", now - 20};
    inner.state.balances[relay_id] =
        engine::extras::BalanceEntry{"", "Key 无效或没有权限(HTTP 401)", now - 4000};
  }

  model::Route gpt;
  gpt.name = "gpt-*";
  gpt.strategy = model::Strategy::weighted;
  gpt.targets = {{openai_id, "", 3}, {relay_id, "gpt-4o", 1}};
  model::Route sonnet;
  sonnet.name = "claude-sonnet-4-5";
  sonnet.sticky_minutes = 30;
  sonnet.targets = {{claude_id, "", 1}, {openai_id, "gpt-4o", 1}};
  model::Route cheap;
  cheap.name = "cheap";
  cheap.strategy = model::Strategy::least_used;
  cheap.targets = {{deepseek_id, "deepseek-chat", 1}, {openai_id, "gpt-4o-mini", 1}};
  model::Route old;
  old.name = "o3-mini";
  old.enabled = false;
  old.targets = {{openai_id, "o3", 1}};
  for (const auto& r : {gpt, sonnet, cheap, old}) (void)e.save_route(r);
}

// A loopback upstream for the connection test: a chat reply for one key, a refusal for the other.
QTcpServer* fake_upstream(QObject* parent) {
  auto* server = new QTcpServer(parent);
  server->listen(QHostAddress::LocalHost, 0);
  QObject::connect(server, &QTcpServer::newConnection, server, [server] {
    while (QTcpSocket* s = server->nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
        const QByteArray got = s->property("got").toByteArray() + s->readAll();
        s->setProperty("got", got);
        const qsizetype head = got.indexOf("\r\n\r\n");
        if (head < 0) return;
        qsizetype length = 0;
        for (const QByteArray& line : got.left(head).split('\n'))
          if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
        if (got.size() < head + 4 + length) return;
        const bool good = got.contains("Bearer sk-good");
        const QByteArray body =
            good ? R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":)"
                   R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}]})"
                 : R"({"error":{"message":"Incorrect API key provided"}})";
        s->write(
            (good ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 401 Unauthorized\r\n") +
            QByteArray("Content-Type: application/json\r\nConnection: close\r\nContent-Length: ") +
            QByteArray::number(body.size()) + "\r\n\r\n" + body);
        s->disconnectFromHost();
      });
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return server;
}

shell::Shell* shell_in(zirozuru_ui::kit::Root& root) {
  return qobject_cast<shell::Shell*>(root.content());
}

template <class W = QWidget>
W* on_top(shell::Shell* s, const char* id) {
  return s->page_on_screen()->findChild<W*>(QString::fromUtf8(id));
}

void write(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream(path) << text;
}

}  // namespace

void register_providers_scenes(zirozuru_ui::shots::Registry& registry) {
  const auto providers_tab = [] {
    seed_providers();
    auto* s = scene_shell();
    s->show_tab(shell::Tab::providers);
    return s;
  };
  registry.add(Scene{"providers-list", providers_tab, {}, {}, QSize(1060, 1100)});
  registry.add(Scene{"providers-routes",
                     providers_tab,
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* b = on_top<QAbstractButton>(shell_in(root), "providers-segment-1"))
                         b->click();
                     },
                     {},
                     QSize(1060, 740)});
  registry.add(Scene{"providers-empty",
                     [] {
                       auto* s = scene_shell();
                       s->show_tab(shell::Tab::providers);
                       return s;
                     },
                     {},
                     {},
                     QSize(400, 740)});

  registry.add(Scene{"provider-form-new",
                     [] {
                       auto* s = scene_shell();
                       s->show_tab(shell::Tab::providers);
                       s->push(shell::sub::ProviderForm{});
                       return s;
                     },
                     {},
                     {},
                     QSize(1060, 1100)});

  registry.add(
      Scene{"provider-form-edit",
            [] {
              auto* s = scene_shell();
              s->show_tab(shell::Tab::providers);
              model::Provider p;
              p.name = "中转站(五折)";
              p.base_url = "https://relay.example.com/v1";
              p.api_keys = {"sk-good-aaaaaaaa1111", "sk-expired-bbbb2222"};
              p.headers = {{"X-Team", "design"}};
              p.models = {priced("gpt-4o", 2.5, 10), priced("gpt-4o-mini", 0.15, 0.6)};
              p.models[1].rate = 0.5;
              p.price_ratio = 0.5;
              p.budget = model::Budget{model::Period::month, 30};
              p.think = model::Think::split;
              p.balance = model::BalanceCfg{true, "https://relay.example.com/api/user/self",
                                            "data.quota / 500000", "$"};
              const auto e = zirozuru::app_engine();
              {
                auto& inner = *engine::Testing::inner(e);
                std::lock_guard lock(inner.state_mu);
                inner.state.balance_at = inner.monotonic_now();
              }
              const std::string id = *e.save_provider(p);
              {
                auto& inner = *engine::Testing::inner(e);
                std::lock_guard lock(inner.state_mu);
                inner.state.balances[id] =
                    engine::extras::BalanceEntry{"$42.18", "", now_ms() / 1000 - 600};
              }
              s->push(shell::sub::ProviderForm{id});
              return s;
            },
            [](zirozuru_ui::kit::Root& root) {
              auto* s = shell_in(root);
              auto* base = on_top<QLineEdit>(s, "provider-base");
              auto* test = on_top<QAbstractButton>(s, "provider-test");
              if (base == nullptr || test == nullptr) return;
              // The test runs against a loopback stand-in; the field shows the real address again.
              auto* up = fake_upstream(&root);
              const QString shown = base->text();
              base->setText(QStringLiteral("http://127.0.0.1:%1/v1").arg(up->serverPort()));
              test->click();
              base->setText(shown);
              zirozuru_ui::shots::pump_until([&] {
                auto* result = on_top<QLabel>(s, "provider-test-result");
                return result != nullptr && result->isVisible();
              });
              // The measured times change from run to run; the picture shows those of a
              // typical run, so that it changes only when the page does.
              const QRegularExpression measured(QStringLiteral("\\b\\d+ ms\\b"));
              const QStringList typical{QStringLiteral("84 ms"), QStringLiteral("91 ms")};
              qsizetype next = 0;
              for (auto* row :
                   s->page_on_screen()->findChildren<QWidget*>(QStringLiteral("provider-verdict")))
                for (auto* label : row->findChildren<QLabel*>())
                  if (label->text().contains(measured)) {
                    label->setText(
                        QString(label->text()).replace(measured, typical[next % typical.size()]));
                    ++next;
                  }
            },
            {},
            QSize(1060, 2440)});

  registry.add(Scene{
      "provider-import",
      [] {
        model::Provider known;
        known.name = "已经在用的中转";
        known.base_url = "https://relay.example.com/v1";
        known.api_keys = {"sk-relay-1234567890abcd"};
        (void)zirozuru::app_engine().save_provider(known);
        auto* s = scene_shell();
        s->show_tab(shell::Tab::providers);
        s->push(shell::sub::ImportPage{});
        return s;
      },
      {},
      [](const fs::path& data) {
        const fs::path home = data.parent_path();
        write(
            home / ".claude" / "settings.json",
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-ant-api03-abcdefghijklmnopqrstuvwxyz",)"
            R"("ANTHROPIC_MODEL":"claude-sonnet-4-5","ANTHROPIC_SMALL_FAST_MODEL":"claude-haiku-4-5"}})");
        write(home / ".codex" / "config.toml",
              "model_provider = \"relay\"\nmodel = \"gpt-4o\"\n\n[model_providers.relay]\n"
              "name = \"中转\"\nbase_url = \"https://relay.example.com/v1\"\n"
              "experimental_bearer_token = \"sk-relay-1234567890abcd\"\nwire_api = \"chat\"\n");
        write(
            home / ".config" / "opencode" / "opencode.json",
            R"({"provider":{"siliconflow":{"name":"硅基流动","options":{"baseURL":"https://api.siliconflow.cn/v1",)"
            R"("apiKey":"sk-sf-0987654321zyxwvu"},"models":{"deepseek-ai/DeepSeek-V3":{},)"
            R"("Qwen/Qwen3-235B-A22B":{},"moonshotai/Kimi-K2-Instruct":{},"zai-org/GLM-4.5":{},)"
            R"("Qwen/Qwen3-Coder-480B-A35B-Instruct":{},"deepseek-ai/DeepSeek-R1":{}}}}})");
      },
      QSize(1060, 900)});
}

}  // namespace zirozuru::shots
