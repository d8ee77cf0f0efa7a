// Scenes of the access-key and sharing pages. The share scenes sign in at a fake cloud service
// started inside the scene's own process (on 127.0.0.1), so they never reach the network.

#include "app_scenes.hpp"
#include "engine/testing.hpp"

#include "common/clock.hpp"
#include "engine/inner.hpp"
#include "gateway/shared.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "share/share_config.hpp"
#include "shell/shell.hpp"
#include "window/window.hpp"

#ifdef ZZ_SHOTS_FAKE_CLOUD
#include "support/fake_cloud.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#endif

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>

#include <ctime>

using namespace Qt::StringLiterals;

namespace zirozuru::shots {
namespace {

using zirozuru_ui::shots::Scene;

// Seeds the engine with sample keys, providers and shares, then brings the page to be drawn on
// screen. Where a scene needs data, its first function saves it through app_engine() and returns
// the shell, and its second function takes that shell to a tab or sub-page. The share scenes that
// sign in also carry a function that points the engine at the fake cloud. Seeding has an order:
// sign in, create the shares, set their figures in the cloud, then refresh. A share's id passes
// from the first function to the second through detail_code().
shell::Shell* shell_in(zirozuru_ui::kit::Root& root) {
  // The cast gives null when the root's content is not a Shell, so callers test the result before
  // they use it.
  return qobject_cast<shell::Shell*>(root.content());
}

// However long the reply takes: a scene that went on without it would draw a page a faster machine
// never shows.
template <class T>
std::optional<T> wait(engine::Pending<T> pending) {
  // Blocks until the reply is in. A failure becomes nullopt and its error is dropped, so callers
  // can tell that a call failed but not why.
  auto r = engine::settle<T>(pending.wait());
  if (!r) return std::nullopt;
  // Moves the value out of the local result into the returned optional instead of copying it.
  return std::move(*r);
}

// The counterpart of wait() for calls that return no value: an optional cannot hold void, so
// success comes back as a bool.
bool done(engine::Pending<void> pending) { return engine::settle<void>(pending.wait()).ok(); }

// Builds a model from its id and two prices and leaves the other two prices at zero:
// priced("claude-sonnet-4", 3, 15) gets Price{3, 15, 0, 0}.
model::ModelCfg priced(std::string id, double input, double output) {
  model::ModelCfg m;
  m.id = std::move(id);
  m.price = model::Price{input, output, 0, 0};
  return m;
}

// Saves a provider through the engine and returns the id it was saved under, or an empty string
// when saving fails. seed_keys() needs that id for its request records; the other callers ignore
// it.
std::string add_provider(std::string name, std::vector<model::ModelCfg> models,
                         bool enabled = true) {
  model::Provider p;
  p.name = std::move(name);
  p.api_keys = {"sk-demo"};
  p.enabled = enabled;
  p.models = std::move(models);
  auto id = zirozuru::app_engine().save_provider(p);
  return id ? *id : std::string();
}

// A time in seconds, counted in days of 86,400 seconds. A negative count lies in the past: -3
// gives now minus 259,200. The cast comes before the multiplication, so the product is worked out
// in 64 bits.
std::int64_t days_from_now(int days) {
  return common::now_secs() + static_cast<std::int64_t>(days) * 86400;
}

// Three keys in use: one near its limits, one switched off, one past its expiry with a long name.
std::vector<std::string> seed_keys() {
  engine::Engine e = zirozuru::app_engine();
  // The id is kept because the request records below name the provider they went to.
  const std::string provider = add_provider(
      "Anthropic 官方", {priced("claude-sonnet-4", 3, 15), priced("claude-haiku-4", 1, 5)});
  // The order of the ids matters: the record() calls at the end take ids[0] for the laptop key and
  // ids[1] for the CI key. The expired key, third, gets no requests.
  std::vector<std::string> ids;
  model::ClientKey laptop;
  laptop.name = "家里的笔记本";
  // Both models of the provider above have ids that start with this prefix.
  laptop.models = {"claude-*"};
  laptop.limit = {model::Period::month, 5'000'000, 20};
  laptop.expires_at = days_from_now(40);
  laptop.note = "给孩子写作业用";
  ids.push_back(*e.save_key(laptop));
  model::ClientKey ci;
  ci.name = "CI 流水线";
  ci.enabled = false;
  ci.limit = {model::Period::day, 0, 2};
  ids.push_back(*e.save_key(ci));
  model::ClientKey old;
  old.name = "同事借用的临时密钥(上个月的项目演示,已经结束了,可以删掉)";
  // Already three days past when the key is saved.
  old.expires_at = days_from_now(-3);
  ids.push_back(*e.save_key(old));

  // Puts n finished requests straight into the gateway's record sink, so the keys show use without
  // a request being sent. The lambda holds the engine and the provider id by reference, which is
  // fine while it is called inside this function.
  const auto record = [&](const std::string& key_id, std::uint64_t input, std::uint64_t output,
                          int n) {
    for (int i = 0; i < n; ++i) {
      gateway::RequestRecord r;
      // Stamped with the current time, so the use falls in the present day and month, the periods
      // the two limits above are set for.
      r.ts = common::now_ms();
      // The counter gives the records of one call different ids.
      r.id = key_id + std::to_string(i);
      r.model = "claude-sonnet-4";
      r.provider_id = provider;
      r.provider_name = "Anthropic 官方";
      r.upstream_model = "claude-sonnet-4";
      r.status = 200;
      r.input = input;
      r.output = output;
      r.key_id = key_id;
      r.key = "K";
      engine::Testing::inner(e)->gateway->sink().record(r);
    }
  };
  // 17 records of 180,000 input and 22,000 output make 3,434,000 together, against the 5,000,000
  // in the laptop key's monthly limit.
  record(ids[0], 180'000, 22'000, 17);
  record(ids[1], 40'000, 3'000, 4);
  return ids;
}

#ifdef ZZ_SHOTS_FAKE_CLOUD

// Replaces the engine's cloud steps with ones that do nothing, so the cloud calls a scene depends
// on are those its own code makes and waits for.
struct NoSteps final : engine::CloudSteps {
  // The co_return makes the empty body a coroutine, which finishes as soon as it is awaited.
  boost::asio::awaitable<void> round_step(engine::Engine) override { co_return; }
  boost::asio::awaitable<void> share_step(engine::Engine) override { co_return; }
};

// The one account of these scenes. Signing in and set_share() must use the same address, or the
// figures would land on an account the engine is not signed in to.
constexpr const char* kEmail = "me@example.com";

// Creates the service on the first call and returns the same one after that, so the address given
// to the engine and the shares seeded later belong to one service. The object is not deleted, so
// its destructor does not run at exit.
fake::Cloud& cloud() {
  static fake::Cloud* c = new fake::Cloud;  // lives as long as the scene's process
  return *c;
}

// Given to a scene as its preparation function, hence the directory parameter, which it does not
// need. The engine must have these options before a seeding function signs in, since the sign-in
// code is read back from this same service.
void at_fake_cloud(const std::filesystem::path&) {
  zirozuru::adjust_engine_options([](engine::Options& o) {
    o.cloud_base = cloud().base();
    o.cloud = std::make_shared<NoSteps>();
    o.site_base = "https://zirozuru.example";
  });
}

// Asks for a code, then reads it from the fake service where a user would read it in a mail. The
// first call is waited for before code_for() runs, because until then there may be no code to
// read. Both results are ignored.
void sign_in() {
  engine::Engine e = zirozuru::app_engine();
  (void)wait(e.account_send_code(kEmail));
  (void)wait(e.account_verify(kEmail, cloud().code_for(kEmail)));
}

// The order and the names are used elsewhere: seed_shares() takes the providers at positions 0 and
// 2 (Anthropic and DeepSeek), and create() leaves out the one named "OpenAI". The last provider is
// saved switched off.
void seed_providers() {
  add_provider("Anthropic 官方", {priced("claude-sonnet-4", 3, 15), priced("claude-haiku-4", 1, 5),
                                  priced("claude-opus-4", 15, 75)});
  add_provider("OpenAI", {priced("gpt-4o", 2.5, 10), priced("gpt-4o-mini", 0.15, 0.6),
                          priced("o3", 2, 8), priced("gpt-4.1", 2, 8)});
  add_provider("DeepSeek",
               {priced("deepseek-chat", 0.27, 1.1), priced("deepseek-reasoner", 0.55, 2.19)});
  add_provider("本地 Ollama(已停用)", {priced("qwen3:32b", 0, 0)}, false);
}

std::optional<engine::shares::ShareView> create(std::string name, std::uint64_t quota,
                                                std::string note, int expires_in_days,
                                                bool all = true) {
  // Builds a share's settings and creates it through the engine, which must be signed in by then.
  // The result is nullopt when the creation fails.
  share::bundle::ShareConfig c;
  c.name = std::move(name);
  c.note = std::move(note);
  c.quota = quota;
  c.all = all;
  // With the providers of seed_providers() this picks three of the four, the switched-off one
  // included. They must be saved before the share is created, as their ids are read from the
  // configuration here.
  if (!all)
    for (const auto& p : zirozuru::app_engine().config().providers)
      if (p.name != "OpenAI") c.providers.push_back(p.id);
  // Zero stays zero and does not go through days_from_now(), which would turn it into the present
  // moment. A count of 30 becomes now plus 2,592,000 seconds.
  c.expires_at = expires_in_days == 0 ? 0 : days_from_now(expires_in_days);
  c.message = "妈妈,装好 ZirozuruLite 之后把访问码粘贴进去就能用了。";
  return wait(zirozuru::app_engine().share_create(c));
}

// The calendar day, in the process's time zone, that lies the given number of days back; 0 is
// today.
std::string day_text(int days_ago) {
  const std::time_t t = static_cast<std::time_t>(days_from_now(-days_ago));
  std::tm tm{};
  localtime_r(&t, &tm);
  // The text takes ten characters and a closing null, so 16 bytes are enough.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// What the cloud service reports of a code's use: one day of a provider, a device, and a
// provider's total.
boost::json::object day_use(int days_ago, const std::string& provider, std::int64_t requests,
                            std::int64_t charged) {
  // Input and output are the same for every day; the callers vary the requests and the charge.
  return {{"day", day_text(days_ago)}, {"sub", provider}, {"requests", requests},
          {"input", 40'000},           {"output", 6'000}, {"charged", charged}};
}

// The use of one device, filled in by position at the calls below. Several neighbouring fields
// share a type, so a changed order would still compile and put figures under the wrong names.
struct DeviceUse {
  std::string id;
  std::string name;
  std::string platform;
  std::string version;
  // The callers give this time and the next in milliseconds, unlike days_from_now(), which counts
  // seconds.
  std::int64_t first_seen_at = 0;
  std::int64_t last_seen_at = 0;
  bool removed = false;
  std::int64_t requests = 0;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t charged = 0;
};

boost::json::object device_use(const DeviceUse& d) {
  return {{"id", d.id},
          {"name", d.name},
          {"platform", d.platform},
          {"version", d.version},
          {"first_seen_at", d.first_seen_at},
          {"last_seen_at", d.last_seen_at},
          {"removed", d.removed},
          {"requests", d.requests},
          {"input", d.input},
          {"output", d.output},
          {"charged", d.charged}};
}

// One provider's total. "sub" holds the provider's id, as it does in day_use(), so days and totals
// name a provider the same way.
boost::json::object provider_use(const std::string& provider, std::int64_t requests,
                                 std::int64_t input, std::int64_t output, std::int64_t charged) {
  return {{"sub", provider},
          {"requests", requests},
          {"input", input},
          {"output", output},
          {"charged", charged}};
}

// The codes of the list scene: one in use with a quota, a paused one, one past its expiry, and
// one whose settings cannot be opened.
std::string seed_shares() {
  // Providers come first, because the first share picks its providers by id; signing in comes
  // before the shares, because they are created in the account.
  seed_providers();
  sign_in();
  const auto mum = create("妈妈的电脑", 5'000'000, "每月 1 号自动重置", 0, false);
  const auto friend_code = create("大学室友", 0, "", 30);
  const auto trial = create("试用一周", 1'000'000, "", 7);
  // The figures below are set by share id, so all three must exist. Otherwise the caller gets an
  // empty id.
  if (!mum || !friend_code || !trial) return {};
  const std::int64_t now_ms = common::now_ms();
  boost::json::array recent;
  // Fourteen days, oldest first. The remainders make the days uneven but the same on every run:
  // day 13 gets 8 + 91 % 23 = 30 requests and a charge of 90,000 + 8 * 21,000 = 258,000, and today
  // gets 8 and 90,000.
  for (int i = 13; i >= 0; --i)
    recent.push_back(boost::json::object{{"day", day_text(i)},
                                         {"requests", 8 + (i * 7) % 23},
                                         {"input", 40'000 + i * 900},
                                         {"output", 6'000 + i * 300},
                                         {"charged", 90'000 + ((i * 37) % 11) * 21'000}});
  // Two devices and a last use 25 minutes ago match the device list further down, where the
  // removed device is not counted. The total charge of 3,150,000 stays below the quota of
  // 5,000,000 given to create().
  cloud().set_share(
      kEmail, mum->id,
      {{"devices", 2},
       {"last_seen_at", now_ms - 25 * 60 * 1000},
       {"total",
        boost::json::object{
            {"requests", 612}, {"input", 2'400'000}, {"output", 380'000}, {"charged", 3'150'000}}},
       {"recent", recent}});
  cloud().set_share(kEmail, friend_code->id,
                    {{"devices", 1}, {"last_seen_at", now_ms - 3 * 86'400'000LL}});
  (void)done(zirozuru::app_engine().share_set_state(friend_code->id, "paused"));
  // The share was created with seven days to run; the service's copy is now moved to one hour ago.
  // The service takes milliseconds here, while create() fills in seconds.
  cloud().set_share(kEmail, trial->id, {{"expires_at", now_ms - 3600'000}});
  // Made within one second, the three would tie on their creation time (the list keeps seconds)
  // and come in the service's own order, which changes from one rendering to the next.
  cloud().set_share(kEmail, mum->id, {{"created_at", now_ms - 40 * 86'400'000LL}});
  cloud().set_share(kEmail, friend_code->id, {{"created_at", now_ms - 14 * 86'400'000LL}});
  // Seven days and one hour ago, so that with its seven days to run the share ends at the expiry
  // set above.
  cloud().set_share(kEmail, trial->id, {{"created_at", now_ms - 7 * 86'400'000LL - 3600'000}});
  // Placed in the service directly, not through create(), so the engine did not write its
  // settings. Its creation time is far earlier than those of the other three.
  cloud().set_share(
      kEmail, "legacy-code",
      {{"owner_blob", "enc1:AAAA"}, {"created_at", 1'000}, {"devices", 0}, {"max_devices", 2}});

  // Read back from the engine because the figures must carry the ids it saved. Positions 0 and 2
  // are used below; position 1 is OpenAI, which this share leaves out.
  const auto providers = zirozuru::app_engine().config().providers;
  boost::json::array days;
  // Even days go to the first provider and odd ones to the third. Requests and charges follow the
  // same formulas as the recent days above, so both lists agree day by day.
  for (int i = 13; i >= 0; --i)
    days.push_back(day_use(i, providers[i % 2 == 0 ? 0 : 2].id, 8 + (i * 7) % 23,
                           90'000 + ((i * 37) % 11) * 21'000));
  constexpr std::int64_t kDay = 86'400'000LL;
  // The three devices add up to the share's total: 430 + 150 + 32 = 612 requests and 2,200,000 +
  // 800,000 + 150,000 = 3,150,000 charged. Change one figure and the others must follow.
  boost::json::array devices;
  devices.push_back(
      device_use({"d1", "妈妈的 iPad", "iPadOS", "1.4.2", now_ms - 40 * kDay,
                  now_ms - 25 * 60 * 1000, false, 430, 1'700'000, 260'000, 2'200'000}));
  devices.push_back(device_use({"d2", "客厅的电脑", "macOS", "1.4.0", now_ms - 30 * kDay,
                                now_ms - 2 * kDay, false, 150, 600'000, 100'000, 800'000}));
  // The removed device still counts towards the total.
  devices.push_back(device_use({"d3", "旧手机", "Android", "1.2.9", now_ms - 60 * kDay,
                                now_ms - 20 * kDay, true, 32, 100'000, 20'000, 150'000}));
  // Split by provider, the figures reach the same sums: 410 + 202 = 612 requests and 2,300,000 +
  // 850,000 = 3,150,000 charged.
  boost::json::array total;
  total.push_back(provider_use(providers[0].id, 410, 1'600'000, 250'000, 2'300'000));
  total.push_back(provider_use(providers[2].id, 202, 800'000, 130'000, 850'000));
  // The refresh after this has to stay last: these figures were changed in the service itself, so
  // the engine has yet to fetch them.
  cloud().set_usage(mum->id,
                    boost::json::object{{"days", days}, {"devices", devices}, {"total", total}});
  (void)done(zirozuru::app_engine().shares_refresh());
  return mum->id;
}

// A relay that lists some 900 models: its item is too large to sync, so the account never had it.
void seed_too_large() {
  seed_providers();
  std::vector<model::ModelCfg> models;
  // The counter makes the 900 ids distinct, spread over 12 vendors with 75 models each: 13 gives
  // "vendor-1/model-013-instruct-2025".
  for (int i = 0; i < 900; ++i)
    models.push_back(priced(fmt::format("vendor-{}/model-{:03}-instruct-2025", i % 12, i), 1, 2));
  // Saved before signing in, so the large provider is already in the configuration when the
  // account is first used.
  add_provider("公司的中转站", std::move(models));
  sign_in();
}

// Carries a share's id from a scene's first function, which creates the share, to its second,
// which opens the share's page. It returns a reference so the first can assign to it.
std::string& detail_code() {
  static std::string id;
  return id;
}

// A note of 150 characters without a space, as pasted from an address bar.
std::string long_note() {
  return "备注:https://relay.example.com/v1/accounts/" + std::string(60, 'a') + "/keys/" +
         std::string(41, 'k');
}

// The fake cloud service and the providers and routes of the long-name scenes.
void long_names_at_fake_cloud(const std::filesystem::path& dir) {
  // seed_long_names() writes the configuration file itself, so this has to run before the engine
  // reads it. That is why it belongs to a scene's preparation and not to its first function.
  at_fake_cloud(dir);
  seed_long_names(dir);
}

// Two codes named as long as a code's name may be (Latin and Chinese, without a space) with long
// notes, one in use on a device with a long name; returns the Latin one's code.
std::string seed_long_shares() {
  // The providers come from the prepared configuration file under fixed ids, so they are neither
  // saved nor looked up here.
  const std::string latin_provider(kLongLatinProvider);
  const std::string chinese_provider(kLongChineseProvider);
  sign_in();
  share::bundle::ShareConfig latin;
  // substr() counts bytes, which works because this name is plain ASCII, one byte to a character.
  latin.name = long_latin_name("Share").substr(0, share::bundle::kMaxNameChars);
  latin.note = long_note();
  latin.quota = 5'000'000;
  const auto made = wait(zirozuru::app_engine().share_create(latin));
  share::bundle::ShareConfig chinese;
  // Cut as a QString: in UTF-8 each of these characters takes three bytes, so a cut by bytes would
  // make the name too short and could split a character.
  chinese.name = QString::fromStdString(long_chinese_name("给"))
                     .left(share::bundle::kMaxNameChars)
                     .toStdString();
  chinese.note = long_chinese_name("备注");
  chinese.all = false;
  chinese.providers = {chinese_provider};
  const auto other = wait(zirozuru::app_engine().share_create(chinese));
  if (!made || !other) return {};
  const std::int64_t now_ms = common::now_ms();
  cloud().set_share(kEmail, made->id,
                    {{"devices", 1},
                     {"last_seen_at", now_ms - 25 * 60 * 1000},
                     {"created_at", now_ms - 3 * 86'400'000LL}});
  cloud().set_share(kEmail, other->id, {{"created_at", now_ms - 86'400'000LL}});
  boost::json::array days;
  // Seven days, oldest first, alternating between the two providers: day 6 is the Latin one with
  // 11 requests and a charge of 216,000, today the Latin one again with 5 and 90,000.
  for (int i = 6; i >= 0; --i)
    days.push_back(
        day_use(i, i % 2 == 0 ? latin_provider : chinese_provider, 5 + i, 90'000 + i * 21'000));
  boost::json::array devices;
  // The platform is as long as the name, so both texts have to fit the narrow page.
  devices.push_back(device_use({"d1", long_latin_name("Laptop"), long_latin_name("Linux"), "1.4.2",
                                now_ms - 3 * 86'400'000LL, now_ms - 25 * 60 * 1000, false, 35,
                                280'000, 42'000, 777'000}));
  boost::json::array total;
  for (const auto& id : {latin_provider, chinese_provider})
    total.push_back(provider_use(id, 20, 140'000, 21'000, 388'000));
  cloud().set_usage(made->id,
                    boost::json::object{{"days", days}, {"devices", devices}, {"total", total}});
  (void)done(zirozuru::app_engine().shares_refresh());
  return made->id;
}

// The shell with a new code's form open, reached from the shares tab; null when there is none.
shell::Shell* open_share_form(zirozuru_ui::kit::Root& root) {
  // The tab is shown before the form is pushed, so the form opens from the shares tab. The shell
  // is returned so that callers can reach the form through page_on_screen().
  auto* s = shell_in(root);
  if (s == nullptr) return nullptr;
  s->show_tab(shell::Tab::shares);
  s->push(shell::sub::ShareForm{});
  return s;
}

// Clicks the control with this id on the page on screen.
void click(shell::Shell* s, const QString& id) {
  // Looks the button up by object name on the current page and does nothing when it is not there.
  if (auto* b = s->page_on_screen()->findChild<QAbstractButton*>(id)) b->click();
}

#endif

}  // namespace

// Adds the scenes to the registry; their functions run later. A scene lists its name, the function
// that seeds and returns the shell, the one that moves to the page, the preparation and the window
// size. Without the fake cloud, three scenes are registered.
void register_access_scenes(zirozuru_ui::shots::Registry& registry) {
  registry.add(Scene{"keys-page",
                     [] {
                       seed_keys();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       // Reached from 我的, so the rail shows that tab.
                       if (auto* s = shell_in(root)) {
                         s->show_tab(shell::Tab::me);
                         s->push(shell::sub::KeysPage{});
                       }
                     },
                     {},
                     QSize(1060, 1180)});
  registry.add(Scene{"key-form",
                     [] {
                       static std::vector<std::string> ids;
                       ids = seed_keys();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       // The key's id is taken from the engine's configuration; with no key saved,
                       // no form is opened.
                       const auto keys = zirozuru::app_engine().config().keys;
                       if (s != nullptr && !keys.empty()) {
                         s->show_tab(shell::Tab::me);
                         s->push(shell::sub::KeyForm{keys.front().id});
                       }
                     },
                     {},
                     QSize(1060, 1080)});
  // Nothing is seeded and no fake cloud is prepared, because the page is to be drawn without an
  // account.
  registry.add(Scene{"shares-signed-out",
                     [] { return scene_shell(); },
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root)) s->show_tab(shell::Tab::shares);
                     },
                     {},
                     QSize(1060, 740)});
#ifdef ZZ_SHOTS_FAKE_CLOUD
  registry.add(Scene{"shares-list",
                     [] {
                       seed_shares();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root)) s->show_tab(shell::Tab::shares);
                     },
                     at_fake_cloud, QSize(1060, 940)});
  registry.add(Scene{"share-form",
                     [] {
                       // Saved before signing in and before the form opens, so there are providers
                       // to offer.
                       seed_providers();
                       sign_in();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       auto* s = open_share_form(root);
                       if (s == nullptr) return;
                       // Half filled in: the quota hint reads the typed amount back.
                       QWidget* form = s->page_on_screen();
                       if (auto* name = form->findChild<QLineEdit*>(u"share-name"_s))
                         name->setText(u"妈妈的电脑"_s);
                       // The amount is typed with the Chinese unit for ten thousand: 500 times
                       // 10,000 is 5,000,000.
                       if (auto* quota = form->findChild<QLineEdit*>(u"share-quota"_s))
                         quota->setText(u"500万"_s);
                     },
                     at_fake_cloud, QSize(1060, 1340)});
  registry.add(Scene{"share-detail",
                     [] {
                       detail_code() = seed_shares();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root))
                         s->push(shell::sub::ShareDetail{detail_code()});
                     },
                     at_fake_cloud, QSize(1060, 1320)});
  // A provider too large to sync among those every code shares: the form and the code's page
  // name it.
  registry.add(Scene{"share-form-too-large",
                     [] {
                       seed_too_large();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) { open_share_form(root); }, at_fake_cloud,
                     QSize(1060, 1340)});
  registry.add(Scene{"share-detail-too-large",
                     [] {
                       seed_too_large();
                       // The share takes in all providers by default, and so the oversized one as
                       // well.
                       const auto made = create("家里的 iPad", 0, "", 0);
                       detail_code() = made ? made->id : std::string();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root))
                         s->push(shell::sub::ShareDetail{detail_code()});
                     },
                     at_fake_cloud, QSize(1060, 1000)});

  // The narrowest window with codes and providers named with 128 characters.
  const QSize narrowest(zirozuru_ui::window::kMinimumWidth, 900);
  registry.add(Scene{"shares-long-names",
                     [] {
                       seed_long_shares();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root)) s->show_tab(shell::Tab::shares);
                     },
                     long_names_at_fake_cloud, narrowest});
  registry.add(Scene{
      "share-form-long-names",
      [] {
        // Signing in is enough: the providers are already in the configuration file written by the
        // preparation.
        sign_in();
        return scene_shell();
      },
      [](zirozuru_ui::kit::Root& root) {
        auto* s = open_share_form(root);
        // The page is searched anew for each click, so a control that appears after an earlier
        // click is found too.
        if (s == nullptr) return;
        // Both providers chosen one by one: their switches and all their models.
        for (const QString& id : {u"share-all"_s, u"share-provider-0"_s, u"share-provider-1"_s})
          click(s, id);
      },
      long_names_at_fake_cloud, QSize(narrowest.width(), 1500)});
  registry.add(Scene{"share-detail-long-names",
                     [] {
                       detail_code() = seed_long_shares();
                       return scene_shell();
                     },
                     [](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root))
                         s->push(shell::sub::ShareDetail{detail_code()});
                     },
                     long_names_at_fake_cloud, QSize(narrowest.width(), 1500)});
#endif
}

}  // namespace zirozuru::shots
