/*
 * Fills the running app engine with demonstration data and registers three scenes that show it: a
 * route form, a privacy page and a rewrite page. Each scene builds a plain shell first. A later
 * step then finds that shell in the window root, changes the engine's state and pushes the page.
 * Engine state goes in before the push, so the page opens on data that is already there.
 */
#include "app_scenes.hpp"
#include "engine/testing.hpp"

#include "engine/inner.hpp"
#include "gateway/shared.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "shell/shell.hpp"

#include <QAbstractButton>
#include <QPlainTextEdit>

using namespace Qt::StringLiterals;

namespace zirozuru::shots {
namespace {

// Sets no id on the provider: the value that save_provider() returns is what identifies it later.
// Each model gets an id alone and keeps the defaults elsewhere.
model::Provider provider(std::string name, std::vector<std::string> models) {
  model::Provider p;
  p.name = std::move(name);
  p.base_url = "https://api.example-relay.cn/v1";
  p.api_keys = {"sk-demo-0000000000000000"};
  for (auto& m : models) {
    model::ModelCfg cfg;
    cfg.id = std::move(m);
    p.models.push_back(std::move(cfg));
  }
  return p;
}

// Saves two providers, then a route whose targets name them by the returned ids. Returns the
// route's id, or an empty string when any of the three saves fails.
std::string weighted_route() {
  engine::Engine e = zirozuru::app_engine();
  const auto a =
      e.save_provider(provider("OpenAI 官方", {"gpt-4o", "gpt-4o-mini", "o3", "gpt-4.1"}));
  const auto b = e.save_provider(provider("DeepSeek 中转", {"deepseek-chat", "deepseek-reasoner"}));
  if (!a || !b) return {};
  model::Route r;
  r.name = "gpt-4o";
  r.strategy = model::Strategy::weighted;
  r.sticky_minutes = 30;
  // Under the weighted strategy the targets carry 3 and 1, so three parts in four against one in
  // four.
  r.targets = {model::RouteTarget{*a, "gpt-4o", 3}, model::RouteTarget{*b, "deepseek-chat", 1}};
  const auto id = e.save_route(r);
  return id ? *id : std::string();
}

// Edits a copy of the current policies and sets it back, so policies not assigned here keep their
// values. Then it records five finished requests for the page to list.
void privacy_setup() {
  engine::Engine e = zirozuru::app_engine();
  model::Policies p = e.policies();
  p.mask.secrets = model::MaskMode::mask;
  p.mask.personal = model::MaskMode::mask;
  p.mask.custom = model::MaskMode::warn;
  p.mask.words = {"北极星计划", "蓝鲸客户"};
  // Matches EMP- followed by six digits, such as EMP-204817 in the sample text of the privacy
  // scene.
  p.mask.rules = {model::MaskRule{"工号", "EMP-\\d{6}"}};
  p.mask.allow = {"support@zirozuru.app"};
  (void)e.set_policies(p);

  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  const struct {
    std::int64_t ago_min;
    const char* model;
    std::vector<std::string> kinds;
  } requests[] = {
      {130, "claude-sonnet-4", {"PRIVATE_KEY"}},
      {75, "deepseek-chat", {"WORD", "工号"}},
      {42, "gpt-4o", {}},
      {18, "gpt-4o", {"PHONE"}},
      {3, "claude-sonnet-4", {"API_KEY", "EMAIL", "EMAIL"}},
  };  // oldest first, as they finish
  for (const auto& r : requests) {
    gateway::RequestRecord rec;
    // Minutes to milliseconds: 42 minutes ago is now - 2,520,000.
    rec.ts = now - r.ago_min * 60'000;
    // The ages differ from one another, so the ids built from them do too: shot-130, shot-75 and
    // so on.
    rec.id = "shot-" + std::to_string(r.ago_min);
    rec.model = r.model;
    rec.provider_name = "OpenAI 官方";
    rec.upstream_model = r.model;
    rec.status = 200;
    // One note per listed kind, repeats included: the newest request gets two EMAIL notes, the one
    // 42 minutes old gets none.
    for (const auto& k : r.kinds) rec.masked.push_back(gateway::MaskNote{k, 16, "", false});
    // Goes straight to the gateway's record sink, so no request has to be sent.
    engine::Testing::inner(e)->gateway->sink().record(std::move(rec));
  }
}

}  // namespace

void register_policy_scenes(zirozuru_ui::shots::Registry& registry) {
  using zirozuru_ui::shots::Scene;
  // Gives null when the root's content is not a Shell, hence the check in each step. It captures
  // nothing, so scenes can keep copies after this function returns.
  const auto shell_in = [](zirozuru_ui::kit::Root& root) {
    return qobject_cast<shell::Shell*>(root.content());
  };

  registry.add(Scene{"route-form-weighted",
                     [] { return scene_shell(); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       s->show_tab(shell::Tab::providers);
                       s->push(shell::sub::RouteForm{weighted_route()});
                     },
                     {},
                     QSize(900, 1240)});
  registry.add(Scene{"privacy-page",
                     [] { return scene_shell(); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       privacy_setup();
                       s->show_tab(shell::Tab::me);
                       s->push(shell::sub::PrivacyPage{});
                       // Looked up after the push, so that the searches below run in the privacy
                       // page and not in the tab beneath it.
                       QWidget* page = s->page_on_screen();
                       if (auto* sample = page->findChild<QPlainTextEdit*>(u"mask-sample"_s))
                         sample->setPlainText(QStringLiteral(
                             "帮我看看这段配置:联系人 zhang.san@corp-mail.cn,工号 EMP-204817,"
                             "key 是 sk-proj-8fK2mQ7xL0pR4sT9vW1yZ3bC5dE7gH"));
                       // Clicked after the text is set, so the trial works on the sample above.
                       if (auto* b = page->findChild<QAbstractButton*>(u"mask-try"_s)) b->click();
                     },
                     {},
                     QSize(900, 1720)});
  registry.add(Scene{"rewrite-page",
                     [] { return scene_shell(); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       engine::Engine e = zirozuru::app_engine();
                       // Starts from the current policies, so the masking settings stay as they
                       // are.
                       model::Policies p = e.policies();
                       p.system = model::SystemPrompt{
                           true, "回答请用中文,代码注释保持英文。\n先给结论,再给理由。", true};
                       p.clamp_output = true;
                       (void)e.set_policies(p);
                       s->show_tab(shell::Tab::me);
                       s->push(shell::sub::RewritePage{});
                     },
                     {},
                     QSize(900, 760)});
}

}  // namespace zirozuru::shots
