// The overview, usage, request, prices and price-form scenes, on a data directory seeded with
// three providers, a week of usage and a recent-request log.

#include "app_scenes.hpp"
#include "engine/testing.hpp"

#include "codec/codec.hpp"
#include "engine/inner.hpp"
#include "gateway/shared.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "model/config_json.hpp"
#include "shell/shell.hpp"
#include "usage/ledger.hpp"
#include "usage/request_log.hpp"

#include <chrono>
#include <ctime>
#include <fstream>

namespace zirozuru::shots {
namespace {

namespace fs = std::filesystem;

// Milliseconds since the epoch. With the scene clock held at 1,779,244,200 seconds this gives
// 1,779,244,200,000 on every run, and so the same seeded files.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a price the model has none of its own, and a context of 0 is the default for callers
// that give no size.
model::ModelCfg model_of(std::string id, std::optional<model::Price> price = std::nullopt,
                         std::uint32_t context = 0) {
  model::ModelCfg m;
  m.id = std::move(id);
  m.price = price;
  m.context = context;
  return m;
}

// The ids are fixed by hand because the usage records, the cooldowns and the price form refer to
// these providers by them. Changing one here means changing it there.
model::Config seeded_config() {
  model::Config c;
  model::Provider deepseek;
  deepseek.id = "p-deepseek";
  deepseek.name = "DeepSeek 官方";
  deepseek.kind = model::Kind::openai_chat;
  deepseek.base_url = "https://api.deepseek.com/v1";
  // Two keys, so that one can cool down while the other stays usable; serve_with_cooldown() marks
  // index 1, the second.
  deepseek.api_keys = {"sk-seed-deepseek-one-0000000000", "sk-seed-deepseek-two-0000000000"};
  deepseek.models = {model_of("deepseek-chat"), model_of("deepseek-reasoner")};
  model::Provider openrouter;
  openrouter.id = "p-openrouter";
  openrouter.name = "OpenRouter";
  openrouter.base_url = "https://openrouter.ai/api/v1";
  openrouter.api_keys = {"sk-or-seed-000000000000000000"};
  // The one model here with a price of its own. The rest leave theirs unset.
  openrouter.models = {model_of("anthropic/claude-sonnet-4", model::Price{3, 15, 0.3, 3.75}),
                       model_of("qwen3-coder-plus", std::nullopt, 262144)};
  model::Provider relay;
  relay.id = "p-relay";
  relay.name = "公司中转站";
  relay.base_url = "https://relay.example.com/v1";
  relay.api_keys = {"sk-relay-seed-0000000000000000"};
  relay.price_ratio = 0.5;
  relay.models = {model_of("gpt-4o"), model_of("zz-internal-coder", std::nullopt, 131072)};
  c.providers = {deepseek, openrouter, relay};
  return c;
}

// Derives the remaining figures from the token counts, so that rows differ yet repeat exactly.
// With 33,700 in and 2,400 out: cached 11,233, charged 36,100, latency 900 + 1,700 = 2,600 ms and
// first byte 420 + 300 = 720 ms.
gateway::RequestRecord record(std::int64_t ts, std::string provider_id, std::string provider,
                              std::string model, std::uint64_t input, std::uint64_t output,
                              std::uint16_t status = 200) {
  gateway::RequestRecord r;
  r.ts = ts;
  // Built from the time alone, so two records need different times to have different ids.
  r.id = "req-" + std::to_string(ts);
  r.model = model;
  r.provider_id = std::move(provider_id);
  // Copied, not moved, as is the model: the trace below uses both again.
  r.provider_name = provider;
  r.upstream_model = model;
  r.status = status;
  r.stream = true;
  r.input = input;
  r.output = output;
  r.cached = input / 3;
  r.charged = input + output;
  r.latency_ms = 900 + (input % 4000);
  r.ttfb_ms = 420 + (output % 700);
  r.attempts = 1;
  r.tool = "Claude Code";
  // A single hop that takes the whole latency. Any status other than 200 gets the 429 wording, so
  // a caller with another failure must replace both the trace and the error.
  r.trace = {gateway::Hop{provider, model, 1, status, r.latency_ms,
                          status == 200 ? "" : "HTTP 429 · Rate limit reached"}};
  // A failed request yields no output and is charged for its input alone.
  if (status != 200) {
    r.error = "上游限流(HTTP 429):Rate limit reached for requests";
    r.output = 0;
    r.charged = input;
  }
  return r;
}

// The request with a fail-over and masking findings, shown by the detail scene.
gateway::RequestRecord failover(std::int64_t ts) {
  // Starts from an ordinary record and overrides what a fail-over changes. The charge is not
  // overridden and stays 18,420 + 1,262 = 19,682.
  auto r = record(ts, "p-openrouter", "OpenRouter", "claude-sonnet-4", 18'420, 1'262);
  // The client asked for claude-sonnet-4, while record() had put that same name on the upstream
  // side.
  r.upstream_model = "anthropic/claude-sonnet-4";
  r.client = model::Kind::anthropic;
  r.tool = "Claude Code";
  r.key = "laptop";
  r.key_id = "k-laptop";
  r.attempts = 2;
  r.cached = 12'288;
  r.reasoning = 312;
  // The sum of the two hops below: 2,210 + 4,630. Change them together.
  r.latency_ms = 6'840;
  r.ttfb_ms = 1'540;
  // In the order tried, the refused hop first. Having more than one hop is also how the
  // request-detail scene finds this record.
  r.trace = {gateway::Hop{"DeepSeek 官方", "deepseek-chat", 2, 503, 2'210,
                          "HTTP 503 · upstream overloaded, please retry"},
             gateway::Hop{"OpenRouter", "anthropic/claude-sonnet-4", 1, 200, 4'630, ""}};
  r.masked = {gateway::MaskNote{"API_KEY", 51, "sk-p", false},
              gateway::MaskNote{"EMAIL", 17, "", true},
              gateway::MaskNote{"PHONE", 11, "138", false}};
  r.note = "「输出上限」压到了模型的最大输出 64000。";
  return r;
}

// Three providers, usage on six of the last seven days and today's log.
void seed(const fs::path& dir) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, which flushes the file.
  std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc)
      << codec::to_pretty(seeded_config());

  // Read once, so all the times below count back from the same instant.
  const std::int64_t now = now_ms();
  usage::Ledger ledger;
  std::vector<gateway::RequestRecord> log;
  // Requests per day, oldest first: index 6 - back, so back 6 takes 3 and today takes 7. The 0
  // leaves one day empty, and the total is 40.
  const std::uint64_t daily[7] = {3, 5, 0, 8, 6, 11, 7};
  for (int back = 6; back >= 0; --back) {
    const std::int64_t day = now - static_cast<std::int64_t>(back) * 86'400'000;
    for (std::uint64_t i = 0; i < daily[6 - back]; ++i) {
      // Today's times rise with i, from 28 minutes ago to 4 minutes ago, so the log comes out
      // oldest first. Earlier days step back ten minutes per request instead. Since i stays below
      // daily[6], the unsigned difference is at least 1 and cannot wrap.
      const std::int64_t ts = back == 0 ? now - static_cast<std::int64_t>((daily[6] - i) * 240'000)
                                        : day - static_cast<std::int64_t>(i) * 600'000;
      gateway::RequestRecord r;
      // Spreads the requests over the providers in turn, with the relay taking two of every four.
      // A day of 3 requests stops before the default case.
      switch (i % 4) {
        case 0:
          // Grows with i so that repeats differ: request 4 has 36,400 in and 2,160 out.
          r = record(ts, "p-deepseek", "DeepSeek 官方", "deepseek-chat", 24'000 + i * 3100,
                     1'800 + i * 90);
          break;
        case 1:
          r = record(ts, "p-openrouter", "OpenRouter", "anthropic/claude-sonnet-4",
                     31'000 + i * 2700, 2'400);
          break;
        case 2:
          r = record(ts, "p-relay", "公司中转站", "gpt-4o", 9'000 + i * 800, 900);
          break;
        default:
          r = record(ts, "p-relay", "公司中转站", "zz-internal-coder", 12'000, 1'500);
          r.tool = "Codex";
          break;
      }
      // Today's special cases replace or adjust the ordinary record before it is added, so the
      // ledger and the log agree on them.
      if (back == 0 && i == 2)
        r = record(ts, "p-deepseek", "DeepSeek 官方", "deepseek-chat", 8'200, 0, 429);
      if (back == 0 && i == 4) r = failover(ts);
      // Only the attempt count is raised. The trace keeps its one hop, so the detail scene does
      // not take this record for the fail-over.
      if (back == 0 && i == 5) {
        r.key = "laptop";
        r.estimated = true;
        r.attempts = 3;
      }
      // The ledger counts all seven days, while the log receives today's 7 requests only.
      ledger.add(r);
      if (back == 0) log.push_back(r);
    }
  }
  std::ofstream(dir / usage::kUsageFile, std::ios::binary | std::ios::trunc) << ledger.to_pretty();
  std::ofstream requests(dir / usage::kRequestLogFile, std::ios::binary | std::ios::trunc);
  // One serialized record per line, in the order they were made.
  for (const auto& r : log) requests << r.serialize() << "\n";
}

// Texts that run long without a space, where a user or an upstream puts them: a provider's name
// and note, a model asked for through a wildcard route, upstream errors quoting a whole body.
constexpr const char* kLongName = "公司内部的中转站(按部门计费,测试环境和正式环境共用同一个入口)";
// The std::string around the address lets + join the pieces, as two bare literals cannot be added.
const std::string kLongNote = "备注:" + std::string("https://relay.example.com/v1/accounts/") +
                              std::string(24, 'a') + "/keys/" + std::string(90, 'k') +
                              "?rotate=monthly";
// 99 characters without a space. It begins with zz-internal-, so the route zz-internal-* in
// seed_long_texts() covers it.
const std::string kLongModel = "zz-internal-coder-" + std::string(64, 'x') + "-preview-20260520";
// Underscores stand where the message would have spaces, which leaves a line no ordinary place to
// break.
const std::string kLongError =
    "上游返回 HTTP 400:{\"error\":{\"message\":\"Invalid_request:_the_field_messages[3].content[0].image_url.url_"
    "must_be_a_valid_data_URL_or_https_address_but_got_" +
    std::string(120, 'Q') + "\"}}";

void seed_long_texts(const fs::path& dir) {
  fs::create_directories(dir);
  // Keeps the three ordinary providers, so the long texts appear beside normal ones and p-deepseek
  // still exists for serve_with_cooldown().
  model::Config c = seeded_config();
  model::Provider longish;
  longish.id = "p-long";
  longish.name = kLongName;
  longish.base_url = "https://relay.example.com/v1/" + std::string(80, 'r');
  longish.api_keys = {"sk-long-seed-0000000000000000"};
  longish.note = kLongNote;
  longish.models = {model_of("zz-internal-coder")};
  c.providers.push_back(longish);
  model::Route wildcard;
  wildcard.id = "r-long";
  wildcard.name = "zz-internal-*";
  // Must name the id given to the long provider above.
  wildcard.targets = {model::RouteTarget{"p-long", "", 1}};
  c.routes.push_back(wildcard);
  std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << codec::to_pretty(c);

  const std::int64_t now = now_ms();
  usage::Ledger ledger;
  std::vector<gateway::RequestRecord> log;
  // Five minutes old against two for the failed one, which keeps the log oldest first as in
  // seed().
  auto ok = record(now - 300'000, "p-long", kLongName, kLongModel, 41'000, 2'300);
  auto failed = record(now - 120'000, "p-long", kLongName, kLongModel, 12'000, 0, 400);
  // record() words every failure as a 429, so the error here and the trace below are replaced to
  // match status 400.
  failed.error = kLongError;
  failed.trace = {gateway::Hop{kLongName, kLongModel, 1, 400, 830, kLongError}};
  failed.note = kLongNote;
  // Pointers, so the loop visits the two records themselves without copying them into a list.
  for (auto* r : {&ok, &failed}) {
    ledger.add(*r);
    log.push_back(*r);
  }
  std::ofstream(dir / usage::kUsageFile, std::ios::binary | std::ios::trunc) << ledger.to_pretty();
  std::ofstream requests(dir / usage::kRequestLogFile, std::ios::binary | std::ios::trunc);
  for (const auto& r : log) requests << r.serialize() << "\n";
}

// The gateway on, listening, with one key of DeepSeek cooling down after a rate limit. It is on the
// usual port, which the scene's world keeps free for it (still_world.cpp).
void serve_with_cooldown() {
  engine::Engine e = zirozuru::app_engine();
  (void)e.edit_settings([](model::Settings& s) {
    s.port = model::Settings{}.port;
    s.gateway_on = true;
  });
  // Listening, or refused for good: the page shows either, never whatever a deadline found.
  zirozuru_ui::shots::pump_until([&] {
    const auto g = e.gateway();
    // Not starting is not enough to stop: before the start has begun the gateway is neither
    // running nor starting. A text as well means that it has been refused.
    return g.running || (!g.starting && !g.text.empty());
  });
  // Marked directly in the gateway's health, so no upstream has to refuse a real request. Index 1
  // is DeepSeek's second key, cooling for 48 seconds.
  engine::Testing::inner(e)->gateway->health().failure(
      "p-deepseek", 1, gateway::chat::FailureClass::RateLimited, std::chrono::milliseconds(48'000),
      "HTTP 429 · Rate limit reached for requests");
}

// The gateway on, and the long-named provider's key cooling down after a long error.
void serve_with_long_cooldown() {
  // Comes first because it waits for the gateway to settle; DeepSeek's cooldown therefore shows in
  // this scene too.
  serve_with_cooldown();
  // Index 0 is the long provider's single key, held back for 3,600,000 ms, one hour.
  engine::Testing::inner(zirozuru::app_engine())
      ->gateway->health()
      .failure("p-long", 0, gateway::chat::FailureClass::Rejected,
               std::chrono::milliseconds(3'600'000), kLongError);
}

shell::Shell* shell_at(shell::Tab tab) {
  auto* s = scene_shell();
  s->show_tab(tab);
  return s;
}

}  // namespace

void register_usage_scenes(zirozuru_ui::shots::Registry& registry) {
  using zirozuru_ui::shots::Scene;
  const auto shell_in = [](zirozuru_ui::kit::Root& root) {
    return qobject_cast<shell::Shell*>(root.content());
  };

  // The gateway is brought up inside the builder, before the shell is made, so the overview opens
  // on its settled state. The seed function only gets its name passed here and is not called
  // during registration.
  registry.add(Scene{"overview-running",
                     [] {
                       serve_with_cooldown();
                       return shell_at(shell::Tab::overview);
                     },
                     {},
                     seed,
                     QSize(1060, 1500)});
  registry.add(
      Scene{"usage-week", [] { return shell_at(shell::Tab::usage); }, {}, seed, QSize(1060, 1900)});
  registry.add(Scene{"request-detail", [] { return shell_at(shell::Tab::usage); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       // Today's log holds 7 requests, well within 50, and the fail-over is the
                       // one with two hops. The break keeps it to one pushed page.
                       for (const auto& r : zirozuru::app_engine().recent(50))
                         if (r.trace.size() > 1) {
                           s->push(shell::sub::RequestPage{r});
                           break;
                         }
                     },
                     seed, QSize(1060, 1240)});
  // The same pages with texts that run long without a space: none of them gets wider.
  registry.add(Scene{"overview-long-texts",
                     [] {
                       serve_with_long_cooldown();
                       return shell_at(shell::Tab::overview);
                     },
                     {},
                     seed_long_texts,
                     QSize(1060, 1500)});
  registry.add(Scene{"usage-long-texts",
                     [] { return shell_at(shell::Tab::usage); },
                     {},
                     seed_long_texts,
                     QSize(1060, 1500)});
  registry.add(Scene{"request-detail-long-texts", [] { return shell_at(shell::Tab::usage); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       // Picks by error text instead of hops: of the two long-text records, only
                       // the failed one has any.
                       for (const auto& r : zirozuru::app_engine().recent(50))
                         if (!r.error.empty()) {
                           s->push(shell::sub::RequestPage{r});
                           break;
                         }
                     },
                     seed_long_texts, QSize(1060, 1100)});
  registry.add(Scene{"providers-long-texts",
                     [] { return shell_at(shell::Tab::providers); },
                     {},
                     seed_long_texts,
                     QSize(1060, 1400)});
  registry.add(Scene{"prices-page", [] { return shell_at(shell::Tab::usage); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root)) s->push(shell::sub::PricesPage{});
                     },
                     seed, QSize(1060, 1100)});
  registry.add(Scene{"price-form", [] { return shell_at(shell::Tab::usage); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       // Both names must match seeded_config(), where this model has no price of
                       // its own and its provider has a price ratio of 0.5.
                       if (auto* s = shell_in(root))
                         s->push(shell::sub::PriceForm{"p-relay", "gpt-4o"});
                     },
                     seed, QSize(1060, 1000)});
}

}  // namespace zirozuru::shots
