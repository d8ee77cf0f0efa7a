// Access codes against the fake cloud: the share list and its refresh, publishing and
// republishing, the operations on codes, and their usage. The holders' side is played by opening
// the bundle the fake received with the code alone, as the companion application does.

#include "engine/cloud_steps.hpp"
#include "engine/shares/views.hpp"
#include "engine_support.hpp"
#include "gateway/route/table.hpp"
#include "seal/seal.hpp"
#include "share/sealed.hpp"
#include "share/token.hpp"
#include "support/fake_cloud.hpp"
#include "support/holder.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

#include <set>

namespace {

using engine::account::SyncTesting;

using namespace engine_test;
using share::bundle::ShareConfig;
namespace json = boost::json;

// Serves both as the signed-in account and as the input for sealing and opening owner blobs, so
// the two must stay the same address for the settings of a code to be readable.
constexpr std::string_view kOwnerEmail = "owner@example.com";
// The answer of `share_update` to an id that is not in the list; no put is sent for it.
constexpr std::string_view kNotFound = "找不到这个访问码,请刷新后再试";

// The loop's cloud steps do nothing: the tests run refreshes and passes themselves.
struct NoSteps final : engine::CloudSteps {
  boost::asio::awaitable<void> round_step(engine::Engine) override { co_return; }
  boost::asio::awaitable<void> share_step(engine::Engine) override { co_return; }
};

model::ModelCfg model_named(std::string id) {
  model::ModelCfg m;
  m.id = std::move(id);
  return m;
}

model::Provider share_provider(std::string id, std::string name, std::vector<std::string> models) {
  model::Provider p;
  p.id = id;
  p.name = std::move(name);
  p.base_url = "https://" + id + ".example.test/v1";
  p.api_keys = {"sk-" + id};
  for (auto& m : models) p.models.push_back(model_named(std::move(m)));
  return p;
}

using fake::open_bundle;

// Only the name is filled in, and by default a code shares every provider. Tests that want a
// narrower code set `all` to false and list the provider ids.
ShareConfig form(std::string name) {
  ShareConfig c;
  c.name = std::move(name);
  return c;
}

// Starts an engine against a fake cloud on a clock of its own, `cloud_clock`, apart from the
// engine's `clock`, so that tests can move the two against each other. The usual order is
// `start_shares`, then `sign_in`, then calls through `await`; `sign_in` writes into the state of
// an engine that must already exist.
struct SharesTest : EngineFixture {
  fake::Cloud cloud;
  std::shared_ptr<std::atomic<std::int64_t>> cloud_clock =
      std::make_shared<std::atomic<std::int64_t>>(local_noon_ms());

  SharesTest() {
    fake::clear_proxy_environment();
    // Captures the shared pointer by value, so the fake's clock function keeps the number alive by
    // itself.
    cloud.set_clock([c = cloud_clock] { return c->load(); });
  }

  engine::Options share_options() {
    auto o = options();
    o.cloud_base = cloud.base();
    o.cloud_timeout = 5s;
    // With the loop's steps idle, each request the tests count comes from a call they made.
    o.cloud = std::make_shared<NoSteps>();
    o.site_base = "https://site.example.test";
    return o;
  }
  engine::Engine& start_shares(engine::Options o) {
    model::Config c = config_with(false);
    // Two providers and a route with a target on each: a code limited to one provider must drop
    // the other's model and target, yet keep the route.
    c.providers = {share_provider("p1", "Alpha", {"gpt-4o", "gpt-mini"}),
                   share_provider("p2", "Beta", {"claude-3"})};
    model::Route chat;
    chat.id = "r1";
    chat.name = "chat";
    chat.targets = {{"p1", "gpt-4o", 1}, {"p2", "claude-3", 1}};
    c.routes = {chat};
    write_config(dir.path(), c);
    return start(std::move(o));
  }
  engine::Engine& start_shares() { return start_shares(share_options()); }

  // A session at the fake, as a completed sign-in leaves it.
  void sign_in() {
    // The fake issues the token before the lock is taken, so `state_mu` is held only for the three
    // writes.
    const std::string token = cloud.sign_in(std::string(kOwnerEmail), "Mac");
    std::lock_guard lock(inner().state_mu);
    SyncTesting::account(inner().state.sync).email = std::string(kOwnerEmail);
    SyncTesting::account(inner().state.sync).token = token;
    SyncTesting::account(inner().state.sync).met = true;
  }

  template <class T>
  common::Result<T> await(engine::Pending<T> p) {
    // Waits well beyond the cloud timeouts used here, 3 and 5 seconds, so a hung service shows up
    // as the engine's own error and "no answer" means the call itself never finished.
    auto got = p.wait_for(30s);
    if (!got) return common::err("no answer");
    return engine::settle<T>(std::move(*got));
  }
  void republish() {
    // Runs one pass on the engine's context and blocks until it ends. It must be called from the
    // test's thread: blocking a context thread on work queued to that same context could wait
    // forever. An exception in the pass is rethrown here.
    boost::asio::co_spawn(inner().context(), inner().republish_shares(), boost::asio::use_future)
        .get();
  }
  engine::shares::ShareView create(std::string name) {
    auto row = await(eng->share_create(form(std::move(name))));
    EXPECT_TRUE(row.ok()) << row.message();
    // A failed creation is recorded as a test failure but does not stop the test, which goes on
    // with an empty row.
    return row.ok() ? *row : engine::shares::ShareView{};
  }
  void edit(const std::function<void(model::Config&)>& change) {
    (void)inner().commit([&](model::Config& c) -> std::optional<std::string> {
      // Returning no message accepts the change. The edit then counts as not yet synced, so a
      // republish pass holds it back until `round_done` is called.
      change(c);
      return std::nullopt;
    });
  }
  // A sync round that took the edits in, as the loop's round step leaves the state: the
  // republish pass publishes only from such a configuration.
  void round_done() {
    std::lock_guard lock(inner().state_mu);
    auto& r = SyncTesting::round(inner().state.sync);
    // Starts and finishes a round in one step: with `begun` at 3, both numbers become 4.
    r.synced = ++r.begun;
    r.changed_at.reset();
    // The round's read came after every publication so far.
    r.synced_service = std::numeric_limits<std::int64_t>::max() - 1;
    SyncTesting::ledger(inner().state.sync).journal.clear();
  }
  // Matches the whole path: "/v1/shares" counts list requests only, not those to "/v1/shares/put"
  // or "/v1/shares/state".
  std::size_t count(std::string_view path) { return cloud.requests(path).size(); }
  std::vector<json::object> puts() {
    // The bodies stand in the order the fake received them, so `back()` is the latest publication
    // and the size taken before a step is the index of the first one after it.
    std::vector<json::object> out;
    for (const auto& s : cloud.requests("/v1/shares/put"))
      out.push_back(json::parse(s.body).as_object());
    return out;
  }
  std::size_t events_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : eng->events()) n += e.text == text ? 1 : 0;
    return n;
  }
  // Returns a copy made under the lock, which lets a test look at fields such as `next_refresh`
  // while the engine goes on working.
  engine::ShareCache cache() {
    std::lock_guard lock(inner().state_mu);
    return inner().state.shares;
  }
};

TEST_F(SharesTest, SignedOutAsksNothingAndGeneratesNoCode) {
  start_shares();
  // Plants an error and a refresh time that no call below may touch: being signed out is answered
  // at once, without counting as a failed refresh or moving the schedule.
  const auto later = std::chrono::steady_clock::now() + 1h;
  {
    std::lock_guard lock(inner().state_mu);
    inner().state.shares.error = "earlier";
    inner().state.shares.next_refresh = later;
  }
  EXPECT_EQ(await(eng->shares_refresh()).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->share_create(form("x"))).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->share_update("id", form("x"))).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->share_delete("id")).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->share_set_state("id", "paused")).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->share_device_remove("id", "d")).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->share_usage("id")).message(), "还没有登录账号");
  // The empty request log shows that each call was turned down before anything was sent.
  EXPECT_TRUE(cloud.requests().empty());
  const auto c = cache();
  EXPECT_EQ(c.error, "earlier");
  EXPECT_EQ(c.next_refresh, later);
  EXPECT_FALSE(c.refreshing);
  EXPECT_EQ(events_with("已创建访问码"), 0u);
}

TEST_F(SharesTest, CreatePublishesABundleTheCodeOpens) {
  auto o = share_options();
  start_shares(o);
  sign_in();
  // The fallback model exists only at p2, while the code below shares p1 alone, so the bundle has
  // to leave the fallback empty.
  edit([](model::Config& c) { c.settings.fallback_model = "claude-3"; });
  ShareConfig f = form("  小明 ");
  // The form's code and creation time must both be ignored: a new code is generated and the time
  // comes from the engine's clock.
  f.code = "FORM-CODE";
  f.created_at = 5;
  f.all = false;
  f.providers = {"p1"};
  f.expires_at = 2'000'000'000;
  f.max_devices = 4;
  f.quota = 1'000'000;
  auto row = await(eng->share_create(f));
  ASSERT_TRUE(row.ok()) << row.message();

  auto token = share::token::Token::parse(row->config.code);
  ASSERT_TRUE(token.ok()) << row->config.code;
  // Everything the holder needs comes out of the code itself: the id under which the service keeps
  // the record and the key that opens the bundle.
  const auto keys = token->keys();
  EXPECT_EQ(row->id, keys.id);
  EXPECT_EQ(row->config.name, "小明");
  // The engine's clock counts milliseconds, the row whole seconds.
  EXPECT_EQ(row->config.created_at, *clock / 1000);
  EXPECT_TRUE(row->readable);
  EXPECT_EQ(row->state, "active");
  EXPECT_EQ(row->rev, 1);
  EXPECT_EQ(row->max_devices, 4u);
  EXPECT_EQ(row->expires_at, 2'000'000'000);
  EXPECT_TRUE(has_event("已创建访问码", common::EventLevel::info, "分享"));
  EXPECT_EQ(eng->shares().rows, std::vector<engine::shares::ShareView>{*row});

  ASSERT_EQ(puts().size(), 1u);
  const auto put = puts()[0];
  EXPECT_EQ(put.at("id").as_string(), keys.id);
  // Seconds in the form, milliseconds at the service: 2,000,000,000 s goes out as
  // 2,000,000,000,000 ms.
  EXPECT_EQ(put.at("expires_at").as_int64(), 2'000'000'000'000);
  EXPECT_EQ(put.at("max_devices").as_int64(), 4);
  // A creation names no base revision, as there is nothing to replace; an update does, and the
  // service checks it.
  EXPECT_FALSE(put.contains("base_rev"));

  // The holder's side: the code alone opens the bundle.
  const auto stored = cloud.share(keys.id);
  ASSERT_TRUE(stored.has_value());
  auto plain = open_bundle(keys.seal, stored->at("bundle").as_string());
  ASSERT_TRUE(plain.has_value());
  auto bundle = share::bundle::Bundle::from_json(*plain);
  ASSERT_TRUE(bundle.ok()) << bundle.message();
  EXPECT_EQ(bundle->name, "小明");
  EXPECT_EQ(bundle->quota, 1'000'000u);
  ASSERT_EQ(bundle->providers.size(), 1u);
  EXPECT_EQ(bundle->providers[0].api_keys, (std::vector<std::string>{"sk-p1"}));
  EXPECT_EQ(bundle->fallback, "") << "claude-3 is only on the unshared provider";
  // Builds the routing table from the bundle as a holder would. "chat" survives with its p1 target
  // alone, and "claude-3" is gone along with p2.
  const auto table =
      gateway::route::RouteTable::build(bundle->providers, bundle->routes, bundle->fallback);
  EXPECT_EQ(table.model_names(), (std::vector<std::string>{"chat", "gpt-4o", "gpt-mini"}));

  // The owner blob carries the settings with the published fingerprint.
  auto owner = share::bundle::open_config(kOwnerEmail, stored->at("owner_blob").as_string());
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, row->config);
  // The fingerprint stored with the settings must equal one computed from the present
  // configuration; otherwise the next republish pass would take the code for changed and publish
  // it again.
  EXPECT_EQ(owner->bundle_fp, owner->fingerprint(eng->config()));
  EXPECT_TRUE(eng->invite_text(row->config).find("https://site.example.test/download") !=
              std::string::npos);

  // Two creations give two codes; the form's rejections send nothing.
  auto second = create("second");
  EXPECT_NE(second.id, row->id);
  const auto before = cloud.requests().size();
  ShareConfig bad = form("x");
  // An unclosed group is not a valid pattern, so the form is turned down before any request.
  bad.include = "(";
  EXPECT_TRUE(await(eng->share_create(bad)).message().starts_with("「只分享」的匹配规则不对:"));
  ShareConfig empty = form("x");
  // Neither all providers nor any listed one: the code would have nothing to share.
  empty.all = false;
  EXPECT_EQ(
      await(eng->share_create(empty)).message(),
      "没有可以分享的服务商和模型:请先添加服务商并填写模型,或者放宽「只分享 / 不分享」的范围");
  EXPECT_EQ(cloud.requests().size(), before);
}

TEST_F(SharesTest, UpdateKeepsCodeAndCreationAndRefusesWhatCannotBeEdited) {
  start_shares();
  sign_in();
  const auto row = create("a");

  ShareConfig edited = form("renamed");
  // An update takes neither the code nor the creation time from the form. A changed code would
  // lead to another id and another key, and the holders would lose access.
  edited.code = "OTHER";
  edited.created_at = 1;
  edited.max_devices = 7;
  ASSERT_TRUE(await(eng->share_update(row.id, edited)).ok());
  // The update names the revision it was made from, 1 after the creation, and the stored row then
  // moves to 2.
  EXPECT_EQ(puts().back().at("base_rev").as_int64(), 1);
  auto now = eng->shares().rows.at(0);
  EXPECT_EQ(now.config.name, "renamed");
  EXPECT_EQ(now.config.code, row.config.code);
  EXPECT_EQ(now.config.created_at, row.config.created_at);
  EXPECT_EQ(now.rev, 2);
  EXPECT_EQ(now.max_devices, 7u);

  // Expired on the service's clock: still editable.
  cloud.set_share(kOwnerEmail, row.id, {{"expires_at", *cloud_clock - 1000}});
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  ASSERT_EQ(eng->shares().rows.at(0).state, "expired");
  EXPECT_TRUE(await(eng->share_update(row.id, form("again"))).ok());

  const auto puts_before = puts().size();
  EXPECT_EQ(await(eng->share_update("unknown", form("x"))).message(), kNotFound);
  cloud.set_share(kOwnerEmail, "unreadable", {{"owner_blob", "enc1:AAAA"}});
  // Does two things for the checks below: it revokes the first code, and the list refresh that
  // follows brings in the record whose owner blob cannot be opened.
  ASSERT_TRUE(await(eng->share_set_state(row.id, "revoked")).ok());
  EXPECT_EQ(await(eng->share_update("unreadable", form("x"))).message(),
            "这个访问码的设置读不出来,不能修改");
  EXPECT_EQ(await(eng->share_update(row.id, form("x"))).message(),
            "这个访问码已经被撤销,不能再修改");
  EXPECT_EQ(puts().size(), puts_before);

  // A code stored under another id is not republished under this one.
  auto other = create("b");
  ShareConfig foreign = other.config;
  // The blob opens properly but holds the first code's text. The id derived from that code is not
  // the id of this record, and publishing would seal the bundle for the wrong holders.
  foreign.code = row.config.code;
  cloud.set_share(kOwnerEmail, other.id,
                  {{"owner_blob", share::bundle::seal_config(kOwnerEmail, foreign)}});
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  EXPECT_EQ(await(eng->share_update(other.id, form("x"))).message(), "访问码与记录对不上,不能修改");
}

TEST_F(SharesTest, ACallTheServiceCarriedOutIsNeverSentAgain) {
  start_shares();
  sign_in();
  // The list call leaves a kept connection, which the next call takes.
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  // The service carries the call out and then drops the connection, so the client cannot tell
  // whether it took effect. On a kept connection an automatic resend is tempting, but it would
  // carry the change out twice.
  cloud.fail("/v1/shares/put", fake::Fault::committed_then_dropped());
  auto created = await(eng->share_create(form("a")));
  EXPECT_EQ(count("/v1/shares/put"), 1u) << "sent once";
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(created.message().starts_with("连不上云端服务")) << created.message();

  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  const auto row = eng->shares().rows.at(0);
  EXPECT_EQ(row.config.name, "a") << "the code was created after all";
  cloud.fail("/v1/shares/put", fake::Fault::committed_then_dropped());
  auto updated = await(eng->share_update(row.id, form("renamed")));
  // Two in total, one for each call made by the test.
  EXPECT_EQ(count("/v1/shares/put"), 2u);
  ASSERT_FALSE(updated.ok());
  EXPECT_TRUE(updated.message().starts_with("连不上云端服务")) << updated.message();
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  EXPECT_EQ(eng->shares().rows.at(0).config.name, "renamed");
}

TEST_F(SharesTest, StaleEditRefreshesTheListFirst) {
  start_shares();
  sign_in();
  const auto row = create("a");
  // Another device published in between.
  cloud.set_share(kOwnerEmail, row.id, {{"rev", 5}});
  // Counted before the update, which still goes against revision 1 while the service holds 5. The
  // refusal must bring exactly one new list request.
  const auto lists = count("/v1/shares");
  EXPECT_EQ(await(eng->share_update(row.id, form("mine"))).message(),
            "这个访问码刚刚在另一台设备上改过了,请刷新后再试");
  EXPECT_EQ(count("/v1/shares"), lists + 1);
  EXPECT_EQ(eng->shares().rows.at(0).rev, 5) << "the retry goes against the fresh revision";
  EXPECT_TRUE(await(eng->share_update(row.id, form("mine"))).ok());
  EXPECT_EQ(puts().back().at("base_rev").as_int64(), 5);
}

TEST_F(SharesTest, RefreshFailuresKeepTheRows) {
  auto o = share_options();
  // Long enough for a loaded machine; the hung reply waits it out once.
  o.cloud_timeout = 3s;
  start_shares(o);
  sign_in();
  const auto row = create("a");

  // An empty text means that the wording is not fixed here; the call's own message must then still
  // match the one shown with the list.
  const std::vector<std::pair<fake::Fault, std::string>> faults = {
      {fake::Fault::html(502), ""},
      {fake::Fault::not_json(), std::string(cloud::kNotJson)},
      {fake::Fault::hang(), ""}};
  for (const auto& [fault, text] : faults) {
    cloud.fail("/v1/shares", fault);
    auto r = await(eng->shares_refresh());
    ASSERT_FALSE(r.ok());
    if (!text.empty()) {
      EXPECT_EQ(r.message(), text);
    }
    const auto list = eng->shares();
    // The failure shows in two places, the caller's result and the list. The list still counts as
    // loaded and keeps its row, and the next attempt is scheduled.
    EXPECT_EQ(list.error, r.message());
    EXPECT_TRUE(list.loaded);
    EXPECT_FALSE(list.refreshing);
    EXPECT_EQ(list.rows.size(), 1u);
    EXPECT_TRUE(cache().next_refresh.has_value());
  }
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  EXPECT_EQ(eng->shares().error, "");
  // None of these failures says anything about the session, so the account must not be marked as
  // expired.
  EXPECT_FALSE(eng->account().expired);
  (void)row;
}

TEST_F(SharesTest, ExpiredSessionStopsTheShareStep) {
  start_shares();
  sign_in();
  create("a");
  edit([](model::Config& c) { c.providers[0].api_keys = {"sk-new"}; });
  {
    std::lock_guard lock(inner().state_mu);
    // With neither time set, nothing holds the step back from refreshing and republishing at once.
    inner().state.shares.next_refresh.reset();
    inner().state.shares.republish_at.reset();
  }
  cloud.fail("/v1/shares", fake::Fault::expired());
  // The loop was given idle steps, so the working ones are fetched here and one is run by hand.
  const auto steps = engine::sync_steps();
  boost::asio::co_spawn(inner().context(), steps->share_step(*eng), boost::asio::use_future).get();
  EXPECT_TRUE(eng->account().expired);
  // The single put is the one from the creation. The rows also stay after the session has expired.
  EXPECT_EQ(puts().size(), 1u) << "nothing republished after the refusal";
  EXPECT_EQ(eng->shares().rows.size(), 1u);
}

TEST_F(SharesTest, RowTimesFollowTheReplyOrTheStoredSkew) {
  start_shares();
  sign_in();
  // The rows show service times moved onto the local clock: with the service 5 s ahead, 5,000 ms
  // is taken off each before the division into seconds.
  const std::int64_t local = *clock;
  // The service runs 5 s ahead.
  *cloud_clock = local + 5000;
  cloud.set_share(kOwnerEmail, "old", {{"created_at", local - 100'000}, {"last_seen_at", local}});
  // Its expiry lies 5 s in the service's past, yet the row stays "paused": a paused code is not
  // reported as expired. Its creation time, 100 s ahead, comes out as 95 s ahead.
  cloud.set_share(kOwnerEmail, "new",
                  {{"created_at", local + 100'000}, {"state", "paused"}, {"expires_at", local}});
  // Expires at exactly the service's present moment, which already counts as expired.
  cloud.set_share(kOwnerEmail, "lapsed", {{"created_at", local}, {"expires_at", local + 5000}});
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  auto rows = eng->shares().rows;
  ASSERT_EQ(rows.size(), 3u);
  // Rows are sorted by creation time with the newest first, not in the order they were added to
  // the fake.
  EXPECT_EQ(rows[0].id, "new");
  EXPECT_EQ(rows[0].state, "paused");
  EXPECT_EQ(rows[0].created_at, (local + 95'000) / 1000);
  EXPECT_EQ(rows[1].id, "lapsed");
  EXPECT_EQ(rows[1].state, "expired") << "expired on the service's clock, not on this one";
  EXPECT_EQ(rows[2].id, "old");
  EXPECT_EQ(rows[2].last_seen_at, (local - 5000) / 1000);
  // This record was given no owner blob, so there are no settings to read; the row is still
  // listed.
  EXPECT_FALSE(rows[2].readable);

  // Without a reply time the stored skew places them.
  *cloud_clock = 0;
  {
    std::lock_guard lock(inner().state_mu);
    // The skew is service time minus local time, so at -3000 a service time becomes local by
    // adding 3 s.
    SyncTesting::account(inner().state.sync).skew_ms = -3000;
  }
  // The service's present is `local - 3000`, so this expiry is still 1 s away. Held against the
  // local clock it would be 2 s past, and the row would wrongly read as expired.
  cloud.set_share(kOwnerEmail, "lapsed", {{"expires_at", local - 3000 + 1000}});
  ASSERT_TRUE(await(eng->shares_refresh()).ok());
  rows = eng->shares().rows;
  EXPECT_EQ(rows[2].last_seen_at, (local + 3000) / 1000);
  EXPECT_EQ(rows[1].state, "active") << "one second before its expiry on the service's clock";
}

TEST_F(SharesTest, RepublishesChangedCodesOnly) {
  start_shares();
  sign_in();
  const auto a = create("a");
  const auto b = create("b");
  const auto revoked = create("revoked");
  // Shares only p2, which is switched off below, so this code has nothing left to publish.
  ShareConfig only_beta = form("beta only");
  only_beta.all = false;
  only_beta.providers = {"p2"};
  auto beta = await(eng->share_create(only_beta));
  ASSERT_TRUE(beta.ok()) << beta.message();
  ASSERT_TRUE(await(eng->share_set_state(revoked.id, "revoked")).ok());
  cloud.set_share(kOwnerEmail, "unreadable", {{"owner_blob", "enc1:AAAA"}});
  ASSERT_TRUE(await(eng->shares_refresh()).ok());

  // Nothing changed: nothing goes out.
  auto before = puts().size();
  republish();
  EXPECT_EQ(puts().size(), before);

  // A shared provider's new key reaches the three codes that share it; the one that only shares
  // the provider now switched off is left alone without a warning.
  edit([](model::Config& c) {
    // Codes "a" and "b" share both providers and so need the new key. The revoked code shares them
    // too but is passed over.
    c.providers[0].api_keys = {"sk-rotated"};
    c.providers[1].enabled = false;
  });
  // Taken before both passes: the one that publishes nothing must not ask for the list, and the
  // one that publishes two codes asks once, not once per code.
  const auto lists = count("/v1/shares");
  republish();
  EXPECT_EQ(puts().size(), before) << "not before a round took the edit in";
  round_done();
  republish();
  auto sent = puts();
  ASSERT_EQ(sent.size(), before + 2);
  std::set<std::string> ids;
  for (std::size_t i = before; i < sent.size(); ++i) {
    ids.insert(std::string(sent[i].at("id").as_string()));
    // Both were published only once before, at creation, so revision 1 is what they replace.
    EXPECT_EQ(sent[i].at("base_rev").as_int64(), 1);
  }
  EXPECT_EQ(ids, (std::set<std::string>{a.id, b.id}));
  EXPECT_EQ(events_with("已把服务商的变化发布给访问码的持有者"), 2u);
  EXPECT_EQ(count("/v1/shares"), lists + 1);
  for (const auto& e : eng->events()) EXPECT_NE(e.level, common::EventLevel::warning) << e.text;

  // Opens the bundle with the code as it was first handed out: republishing changes the contents,
  // never the code.
  const auto keys = share::token::Token::parse(a.config.code)->keys();
  const auto plain = open_bundle(keys.seal, cloud.share(a.id)->at("bundle").as_string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("sk-rotated"), std::string::npos);

  // Published once: the next pass finds the fingerprints current.
  before = puts().size();
  republish();
  EXPECT_EQ(puts().size(), before);
}

TEST_F(SharesTest, AFailedPublicationEndsThePass) {
  start_shares();
  sign_in();
  for (const char* n : {"one", "two", "three"}) create(n);
  auto rows = eng->shares().rows;
  ASSERT_EQ(rows.size(), 3u);
  // The second code in list order was revoked elsewhere after the list was read.
  cloud.set_share(kOwnerEmail, rows[1].id, {{"state", "revoked"}});
  // All three codes share everything, so one added model makes each of them due.
  edit([](model::Config& c) { c.providers[0].models.push_back(model_named("gpt-5")); });
  round_done();

  const auto before = puts().size();
  const auto lists = count("/v1/shares");
  republish();
  auto sent = puts();
  // The first put succeeds, the second is refused and the third is not tried in this pass.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].at("id").as_string(), rows[0].id);
  EXPECT_EQ(sent[before + 1].at("id").as_string(), rows[1].id);
  EXPECT_EQ(events_with("已把服务商的变化发布给访问码的持有者"), 1u);
  EXPECT_TRUE(has_event("发布访问码的更新失败:这个访问码已经被撤销,不能再修改或恢复",
                        common::EventLevel::warning, "分享"));
  EXPECT_EQ(count("/v1/shares"), lists + 1) << "the list is refreshed after a broken pass too";

  // The next pass skips the revoked code and publishes the third.
  republish();
  sent = puts();
  ASSERT_EQ(sent.size(), before + 3);
  EXPECT_EQ(sent.back().at("id").as_string(), rows[2].id);
}

TEST_F(SharesTest, ACodeLeftWithNothingButDeletedProvidersIsRevoked) {
  start_shares();
  sign_in();
  // Returns a change that can be kept in the table. The id is captured by value because the
  // returned function outlives this call.
  auto drop = [](std::string id) {
    return [id](model::Config& c) {
      std::erase_if(c.providers, [&](const model::Provider& p) { return p.id == id; });
    };
  };
  // The id must be present, since the search result is used unchecked. The cases only look up
  // providers that the edit below has added and that have not been dropped.
  auto find = [](model::Config& c, std::string_view id) -> model::Provider& {
    return *std::find_if(c.providers.begin(), c.providers.end(),
                         [&](const model::Provider& p) { return p.id == id; });
  };
  struct Case {
    std::string name;
    std::vector<std::string> shared;
    std::function<void(model::Config&)> change;
    std::string state;       // the code's state afterwards
    bool published = false;  // a new bundle went out
    bool elsewhere = false;  // another device publishes the code after the list was read
  };
  // The outcome depends on what is left to share. With something left, the code is republished.
  // With nothing left it is revoked if a provider was deleted, even when another is merely
  // switched off; if none was deleted it waits, because the provider or its models may come back.
  // The case without a name checks the wording used when there is no name to show.
  const std::vector<Case> cases = {
      {"deleted", {"d1"}, drop("d1"), "revoked"},
      {"",
       {"e1", "e2"},
       [&](model::Config& c) {
         find(c, "e2").enabled = false;
         drop("e1")(c);
       },
       "revoked"},
      {"one of two deleted", {"f1", "f2"}, drop("f1"), "active", true},
      {"switched off", {"g1"}, [&](model::Config& c) { find(c, "g1").enabled = false; }, "active"},
      {"models gone", {"h1"}, [&](model::Config& c) { find(c, "h1").models.clear(); }, "active"},
      // The revision check stops the revocation against the list as it was; the next pass,
      // against the list as it is, revokes it as any device of the account would.
      {"published elsewhere", {"k1"}, drop("k1"), "active", false, true},
  };
  // Each provider belongs to a single case and has a model of its own, so one case's change cannot
  // alter another's bundle.
  edit([&](model::Config& c) {
    for (const auto& k : cases)
      for (const auto& id : k.shared) c.providers.push_back(share_provider(id, id, {"m-" + id}));
  });
  std::vector<engine::shares::ShareView> rows;
  for (const auto& k : cases) {
    ShareConfig f = form(k.name);
    f.all = false;
    f.providers = k.shared;
    auto row = await(eng->share_create(f));
    ASSERT_TRUE(row.ok()) << row.message();
    rows.push_back(*row);
  }
  // All changes go into one edit, so a single pass has to sort out every case; a stopped
  // revocation must not disturb the others.
  edit([&](model::Config& c) {
    for (const auto& k : cases) k.change(c);
  });
  // Raises the revision at the service to 9 while the engine's list still has the one from the
  // creation, so the revocation is sent against an outdated revision.
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].elsewhere) cloud.set_share(kOwnerEmail, rows[i].id, {{"rev", 9}});
  round_done();
  const auto before = puts().size();
  republish();

  std::size_t published = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cloud.share(rows[i].id)->at("state").as_string(), cases[i].state);
    const auto keys = share::token::Token::parse(rows[i].config.code)->keys();
    const auto plain = open_bundle(keys.seal, cloud.share(rows[i].id)->at("bundle").as_string());
    ASSERT_TRUE(plain.has_value());
    // The first shared provider's key is missing from the stored bundle only where a new one was
    // published: for "f1" and "f2", the new bundle no longer has "sk-f1". Revoked and waiting
    // codes keep the bundle they had.
    EXPECT_EQ(plain->find("sk-" + cases[i].shared[0]) == std::string::npos, cases[i].published);
    published += cases[i].published ? 1 : 0;
  }
  EXPECT_EQ(puts().size(), before + published);
  EXPECT_TRUE(has_event(
      "访问码「deleted」分享的服务商已经删除,已撤销这个访问码,对方的设备下次联网时就用不了了",
      common::EventLevel::warning, "分享"));
  EXPECT_TRUE(
      has_event("一个访问码分享的服务商已经删除,已撤销这个访问码,对方的设备下次联网时就用不了了",
                common::EventLevel::warning, "分享"));
  // Two warnings for the two revocations. The one stopped by the revision check passes without a
  // warning as well.
  std::size_t warnings = 0;
  for (const auto& e : eng->events()) warnings += e.level == common::EventLevel::warning ? 1 : 0;
  EXPECT_EQ(warnings, 2u) << "a code only switched off or without models waits silently";
  for (const auto& row : eng->shares().rows)
    EXPECT_EQ(row.state == "revoked", row.config.name == "deleted" || row.config.name.empty())
        << row.config.name;

  // Revoked codes are done with; the code published elsewhere goes now; the codes left with
  // nothing to share still wait.
  const auto states = count("/v1/shares/state");
  // Works from the list refreshed by the first pass, which has revision 9, so the last case's
  // revocation now goes through as the only state request.
  republish();
  EXPECT_EQ(puts().size(), before + published);
  EXPECT_EQ(count("/v1/shares/state"), states + 1);
  EXPECT_EQ(cloud.share(rows.back().id)->at("state").as_string(), "revoked");
  republish();
  EXPECT_EQ(count("/v1/shares/state"), states + 1);
}

TEST_F(SharesTest, ACodeWithEveryProviderSwitchedOffAsksNothingUntilItSharesAgain) {
  start_shares();
  sign_in();
  ShareConfig only_beta = form("beta only");
  only_beta.all = false;
  only_beta.providers = {"p2"};
  auto row = await(eng->share_create(only_beta));
  ASSERT_TRUE(row.ok()) << row.message();
  const auto keys = share::token::Token::parse(row->config.code)->keys();
  // Reads the key the holders have at this moment: it finds "sk-p2" in the opened bundle and takes
  // everything up to the closing quote, so a rotated key comes back whole. The result is empty if
  // the bundle does not open or holds no such key.
  const auto holders_key = [&] {
    const auto plain = open_bundle(keys.seal, cloud.share(row->id)->at("bundle").as_string());
    const auto from = plain ? plain->find("sk-p2") : std::string::npos;
    return from == std::string::npos ? std::string()
                                     : plain->substr(from, plain->find('"', from) - from);
  };
  // Sets the switch and the key together. Leaving the key out puts "sk-p2" back, so a test that
  // has rotated it must pass the new key again when switching on.
  const auto switch_beta = [&](bool on, std::string key = "sk-p2") {
    edit([&](model::Config& c) {
      c.providers[1].enabled = on;
      c.providers[1].api_keys = {key};
    });
  };

  // Off, and not yet in the account: nothing asks for a read either.
  switch_beta(false);
  republish();
  {
    std::lock_guard lock(inner().state_mu);
    // An edit waiting for a round can make a pass ask for another read of the account. This code
    // has nothing to publish, so it must not.
    EXPECT_FALSE(SyncTesting::round(inner().state.sync).reread);
  }
  // Taken in: a pass every 30 seconds for an hour and a half sends nothing at all.
  round_done();
  const auto requests = cloud.requests().size();
  for (int i = 0; i < 180; ++i) republish();
  EXPECT_EQ(cloud.requests().size(), requests);
  EXPECT_EQ(holders_key(), "sk-p2") << "the holders keep what they had";
  for (const auto& e : eng->events()) EXPECT_NE(e.level, common::EventLevel::warning) << e.text;

  // On again as it was: the holders have it already.
  switch_beta(true);
  round_done();
  republish();
  // The provider is back exactly as it was published, so the fingerprint matches and no request is
  // needed.
  EXPECT_EQ(cloud.requests().size(), requests);

  // Its key rotated while it is off reaches the holders once it is on again, once.
  switch_beta(false, "sk-p2-rotated");
  round_done();
  republish();
  EXPECT_EQ(cloud.requests().size(), requests);
  switch_beta(true, "sk-p2-rotated");
  round_done();
  republish();
  // One put from the creation and one for the rotated key.
  EXPECT_EQ(puts().size(), 2u);
  EXPECT_EQ(holders_key(), "sk-p2-rotated");
  const auto after = cloud.requests().size();
  republish();
  EXPECT_EQ(cloud.requests().size(), after);
}

TEST_F(SharesTest, DeleteAndStateRefreshTheListDeviceRemovalDoesNot) {
  start_shares();
  sign_in();
  const auto a = create("a");
  const auto b = create("b");
  auto lists = count("/v1/shares");
  ASSERT_TRUE(await(eng->share_set_state(a.id, "paused")).ok());
  // A changed state is followed by one list request, which is how the row comes to show "paused".
  EXPECT_EQ(count("/v1/shares"), lists + 1);
  // Compares parsed values, so the order of the fields in the body does not matter.
  EXPECT_EQ(json::parse(cloud.requests("/v1/shares/state").back().body),
            json::parse(R"({"id":")" + a.id + R"(","state":"paused"})"));
  ASSERT_EQ(eng->shares().rows.size(), 2u);

  ASSERT_TRUE(await(eng->share_delete(b.id)).ok());
  EXPECT_EQ(count("/v1/shares"), lists + 2);
  ASSERT_EQ(eng->shares().rows.size(), 1u);
  EXPECT_EQ(eng->shares().rows[0].state, "paused");

  ASSERT_TRUE(await(eng->share_device_remove(a.id, "dev1")).ok());
  // Still the count from the deletion: a removed device changes nothing in the list, so none is
  // requested.
  EXPECT_EQ(count("/v1/shares"), lists + 2);
  EXPECT_EQ(json::parse(cloud.requests("/v1/shares/device_remove").back().body),
            json::parse(R"({"id":")" + a.id + R"(","device":"dev1"})"));

  // A failed change does not refresh.
  EXPECT_EQ(await(eng->share_delete(b.id)).message(), "这个访问码已经不存在了");
  EXPECT_EQ(count("/v1/shares"), lists + 2);
}

TEST_F(SharesTest, UsageByProviderNameDayAndDevice) {
  start_shares();
  sign_in();
  // A second provider with the name "Alpha": usage is reported by id but shown by name, so p1 and
  // p3 must end up in one row.
  edit([](model::Config& c) { c.providers.push_back(share_provider("p3", "Alpha", {"x"})); });
  const auto a = create("a");
  {
    std::lock_guard lock(inner().state_mu);
    // The service is 1.5 s ahead, so a device first seen at 10,000 ms was seen at 8,500 ms local
    // time, shown as 8 s.
    SyncTesting::account(inner().state.sync).skew_ms = 1500;
  }
  // The first day's charge is the largest 64-bit value, and another 9 is added to it under the
  // same date. The sum must stay at that maximum instead of wrapping round to 8.
  cloud.set_usage(a.id, json::parse(R"({
      "total": [{"sub":"p1","requests":1,"input":10,"output":5,"charged":100},
                {"sub":"p3","requests":2,"input":20,"output":6,"charged":50},
                {"sub":"gone","requests":1,"input":1,"output":1,"charged":500}],
      "days": [{"day":"2024-03-02","sub":"p1","requests":1,"input":1,"output":1,"charged":18446744073709551615},
               {"day":"2024-03-02","sub":"p3","requests":1,"input":1,"output":1,"charged":9},
               {"day":"2024-03-01","sub":"p1","requests":1,"input":1,"output":1,"charged":1}],
      "devices": [{"id":"d1","name":" ","platform":"ios","version":"1","first_seen_at":10000,
                   "last_seen_at":0,"removed":false,"requests":1,"input":1,"output":1,"charged":1}]
  })")
                            .as_object());
  auto usage = await(eng->share_usage(a.id));
  ASSERT_TRUE(usage.ok()) << usage.message();
  EXPECT_EQ(json::parse(cloud.requests("/v1/shares/usage").back().body),
            json::parse(R"({"id":")" + a.id + R"(","days":35})"));
  using P = std::pair<std::string, share::ledger::Tally>;
  // The two Alphas add up to 3 requests, 30 in, 11 out and 150 charged. An id without a provider
  // goes under the label for deleted ones, and the larger charge, 500, comes first.
  EXPECT_EQ(usage->providers,
            (std::vector<P>{{"(已删除的服务商)", {1, 1, 1, 500}}, {"Alpha", {3, 30, 11, 150}}}));
  // Days come out in ascending order, although the reply has the later one first.
  EXPECT_EQ(usage->days,
            (std::vector<P>{{"2024-03-01", {1, 1, 1, 1}}, {"2024-03-02", {2, 2, 2, UINT64_MAX}}}));
  ASSERT_EQ(usage->devices.size(), 1u);
  // A name of only spaces counts as no name and gets a placeholder.
  EXPECT_EQ(usage->devices[0].name, "未命名设备");
  EXPECT_EQ(usage->devices[0].first_seen_at, 8);
  // Zero means there is no time and is left alone; taking the skew off would give a moment before
  // 1970.
  EXPECT_EQ(usage->devices[0].last_seen_at, 0);

  EXPECT_EQ(await(eng->share_usage("nope")).message(), "这个访问码已经不存在了");
}

TEST_F(SharesTest, SignInAndSignOutEmptyTheList) {
  start_shares();
  sign_in();
  create("a");
  ASSERT_EQ(eng->shares().rows.size(), 1u);
  // Signing out must clear `loaded` along with the rows, or the empty list would read as an
  // account that has no codes.
  ASSERT_TRUE(await(eng->account_logout(false)).ok());
  const auto list = eng->shares();
  EXPECT_TRUE(list.rows.empty());
  EXPECT_FALSE(list.loaded);
}

}  // namespace
