/*
 * Runs settings edits against a started engine and checks what is stored, what reaches the gateway
 * and what is signalled. Each test writes a configuration, starts an engine on it and passes
 * `edit_settings` a function that changes a `Settings`; an empty return means the edit was stored,
 * otherwise it holds the message for the user. A refused edit must leave the settings exactly as
 * they were. The configuration has to be on disk before the start. State behind `inner()` is
 * shared with the engine's own tasks, so the tests lock `state_mu` around it or poll with
 * `wait_until`.
 */
#include "engine_support.hpp"

#include <functional>

namespace engine_test {
namespace {

using SettingsEdit = EngineFixture;
using Change = std::function<void(model::Settings&)>;

constexpr std::string_view kProxyPrefix = "代理地址要以 http://、https:// 或 socks5:// 开头";

// Keeps the order of `events()`, which has the newest first: the restart test expects the
// gateway's latest start message at the front.
std::vector<std::string> event_texts(const engine::Engine& e) {
  std::vector<std::string> out;
  for (const auto& ev : e.events()) out.push_back(ev.text);
  return out;
}

// The cases edit one engine in turn, so their results add up: attempts go from 0 to 1, then from
// 13 to 12, and the timeout edits leave that 12 in place. A number out of range is pulled to the
// nearest bound and is no reason to refuse the edit.
TEST_F(SettingsEdit, ValuesAreClampedStoredAndPushed) {
  write_config(dir.path(), config_with(false));
  auto& e = start();
  struct Case {
    const char* what;
    Change change;
    std::function<std::uint64_t(const model::Settings&)> read;
    std::uint64_t stored;
  } cases[] = {
      {"attempts 0", [](auto& s) { s.max_attempts = 0; }, [](auto& s) { return s.max_attempts; },
       1},
      {"attempts 13", [](auto& s) { s.max_attempts = 13; }, [](auto& s) { return s.max_attempts; },
       12},
      {"first byte 1", [](auto& s) { s.first_byte_timeout_secs = 1; },
       [](auto& s) { return s.first_byte_timeout_secs; }, 5},
      {"idle 5000", [](auto& s) { s.stream_idle_timeout_secs = 5000; },
       [](auto& s) { return s.stream_idle_timeout_secs; }, 1800},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(e.edit_settings(c.change)) << c.what;
    EXPECT_EQ(c.read(e.settings()), c.stored) << c.what;
  }
  // The gateway holds settings of its own, so storing is not enough: the edit must also hand them
  // over, with the seconds turned into durations.
  const gateway::GatewaySettings pushed = inner().gateway->settings();
  EXPECT_EQ(pushed.max_attempts, 12u);
  EXPECT_EQ(pushed.first_byte_timeout, std::chrono::seconds(5));
  EXPECT_EQ(pushed.stream_idle_timeout, std::chrono::seconds(1800));
  // The proxy loses its surrounding spaces before it is checked and stored.
  ASSERT_FALSE(e.edit_settings([](auto& s) { s.upstream_proxy = "  socks5://127.0.0.1:1080 "; }));
  EXPECT_EQ(e.settings().upstream_proxy, "socks5://127.0.0.1:1080");
}

TEST_F(SettingsEdit, ABadProxyStoresAndSignalsNothing) {
  const model::Config c = config_with(false);
  write_config(dir.path(), c);
  auto& e = start();
  // Lets the gateway task finish its first run, so that what start-up commits is not counted as
  // the edit's doing.
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
  auto rx = e.changes();
  const auto commits = [&] {
    std::lock_guard lock(inner().state_mu);
    return inner().state.config_commits;
  };
  const auto before = commits();
  auto refused = e.edit_settings([](auto& s) {
    s.upstream_proxy = "ftp://x";
    // A valid change beside the bad proxy: an edit is taken or refused whole, so the 7 must not be
    // stored either.
    s.max_attempts = 7;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, kProxyPrefix);
  EXPECT_EQ(e.settings(), c.settings);
  EXPECT_EQ(commits(), before);
  EXPECT_FALSE(rx->try_receive());
}

// A proxy saved must be one the gateway's clients can use: otherwise every request would fail.
TEST_F(SettingsEdit, AProxyWithoutAHostIsRefusedAtSave) {
  const model::Config c = config_with(false);
  write_config(dir.path(), c);
  auto& e = start();
  // These get past the scheme check, even in capitals and between spaces, and fail on what follows
  // the scheme: no host, or a path. Hence a message other than `kProxyPrefix`.
  for (std::string_view proxy :
       {"socks5://", "socks5h://", " SOCKS5://  ", "http://127.0.0.1:7890/path"}) {
    SCOPED_TRACE(proxy);
    auto refused = e.edit_settings([&](auto& s) { s.upstream_proxy = std::string(proxy); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "代理地址格式不对");
    EXPECT_EQ(e.settings(), c.settings);
  }
  ASSERT_FALSE(e.edit_settings([](auto& s) { s.upstream_proxy = "socks5h://127.0.0.1:1080"; }));
  EXPECT_TRUE(inner().gateway->clients().get(inner().gateway->settings().upstream_proxy));
}

TEST_F(SettingsEdit, OnlyPortLanOrSwitchChangesRestartTheGateway) {
  const model::Config c = config_with(true);
  write_config(dir.path(), c);
  auto& e = start();
  // A run counts once its task has finished, a moment after it reports the gateway running.
  ASSERT_TRUE(wait_until([&] { return e.gateway().running && inner().serve_runs.load() >= 1; }));
  ASSERT_EQ(inner().serve_runs.load(), 1u);

  // Neither this edit nor the next may start a run: request logging does not concern the listener,
  // and a port set to its present value is no change.
  ASSERT_FALSE(e.edit_settings([](auto& s) { s.log_requests = false; }));
  ASSERT_FALSE(e.edit_settings([&](auto& s) { s.port = c.settings.port; }));
  ASSERT_FALSE(e.edit_settings([](auto& s) { s.lan = true; }));
  EXPECT_TRUE(e.gateway().lan);  // written by the edit itself, before the task runs
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() >= 2 && e.gateway().running; }));
  // Runs are served in turn: had either earlier edit started one, it would have run first.
  EXPECT_EQ(inner().serve_runs.load(), 2u);
  EXPECT_EQ(event_texts(e).front(), fmt::format("网关已启动:0.0.0.0:{}", c.settings.port));
  EXPECT_FALSE(e.settings().log_requests);
}

TEST_F(SettingsEdit, ABlankStoredLocalKeyIsReplacedByTheNextEdit) {
  write_config(dir.path(), config_with(false));
  auto& e = start();
  {
    // Written straight into the state, because going through an edit would already replace the
    // blank key.
    std::lock_guard lock(inner().state_mu);
    inner().state.config.settings.local_key = " ";
  }
  ASSERT_FALSE(e.edit_settings([](auto& s) { s.theme = model::Theme::dark; }));
  const std::string key = e.settings().local_key;
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(inner().gateway->settings().local_key, key);
  // A key that is there stays.
  ASSERT_FALSE(e.edit_settings([](auto& s) { s.theme = model::Theme::light; }));
  EXPECT_EQ(e.settings().local_key, key);
}

// A proxy that a sync or a hand edit stored must not keep the user from closing the gateway; every
// other edit still waits until the proxy is corrected.
TEST_F(SettingsEdit, WithABadStoredProxyOnlyClosingEditsAreStored) {
  // The table spells out one rule: with a bad proxy stored, an edit passes only if turning
  // `gateway_on` or `lan` off is all it does. Another field changed, a switch turned on, no change
  // at all or a different bad proxy gets the whole edit refused.
  struct Case {
    const char* what;
    bool gateway_on;  // stored before the edit; LAN access is on
    Change change;
    bool stored;
  } cases[] = {
      {"gateway off", true, [](auto& s) { s.gateway_on = false; }, true},
      {"lan off", true, [](auto& s) { s.lan = false; }, true},
      {"both off", true, [](auto& s) { s.gateway_on = s.lan = false; }, true},
      {"lan off, gateway already off", false, [](auto& s) { s.lan = false; }, true},
      {"logging off", true, [](auto& s) { s.log_requests = false; }, false},
      {"gateway off and dark", true,
       [](auto& s) {
         s.gateway_on = false;
         s.theme = model::Theme::dark;
       },
       false},
      {"lan off, gateway on", false,
       [](auto& s) {
         s.lan = false;
         s.gateway_on = true;
       },
       false},
      {"nothing", true, [](auto&) {}, false},
      {"another bad proxy", true,
       [](auto& s) {
         s.gateway_on = false;
         s.upstream_proxy = "ftp://y";
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir d;
    model::Config cfg = config_with(c.gateway_on);
    cfg.settings.lan = true;
    // Goes into the file directly, since `edit_settings` would refuse it.
    cfg.settings.upstream_proxy = "ftp://stored-by-sync";
    write_config(d.path(), cfg);
    engine::Engine e = engine::Engine::start(d.path(), options());
    auto rx = e.changes();
    // Takes out the signals already waiting, which would otherwise satisfy the check after the
    // edit.
    while (rx->try_receive()) {
    }
    model::Settings expected = cfg.settings;
    // The same function applied to a plain copy gives the expected settings, so the comparison
    // also shows that no other field moved.
    c.change(expected);

    auto refused = e.edit_settings(c.change);
    if (c.stored) {
      EXPECT_FALSE(refused) << c.what;
      EXPECT_EQ(e.settings(), expected) << c.what;
      EXPECT_TRUE(rx->try_receive()) << c.what;
    } else {
      ASSERT_TRUE(refused) << c.what;
      EXPECT_EQ(*refused, kProxyPrefix) << c.what;
      EXPECT_EQ(e.settings(), cfg.settings) << c.what;
    }
    e.shutdown();
  }
}

}  // namespace
}  // namespace engine_test
