/*
 * Drives the engine's account calls (e-mailed sign-in, logout, deletion, sync requests, device
 * list) against an in-process fake service and checks replies, stored state and the requests that
 * arrived. A test starts the engine on the fake's address, usually signs in through the fixture,
 * then blocks on pending results one at a time. Faults armed on the fake exercise the failure
 * paths. The sync steps are stubbed out, so a sync request stays open until the session ends, and
 * tests that read the round itself lock the engine's state mutex first.
 */
#include "engine_support.hpp"

#include "engine/account/clean.hpp"
#include "support/fake_cloud.hpp"
#include "support/run.hpp"

namespace {

using engine::account::SyncTesting;

using namespace engine_test;

// Blocks until the pending call is answered, then turns the outcome into a plain Result, so a test
// reads as straight-line code.
template <class T>
common::Result<T> await(engine::Pending<T> p) {
  return engine::settle<T>(p.wait());
}

struct AccountTest : EngineFixture {
  // Proxy settings inherited from the host's environment could reroute the loopback calls and skew
  // the proxy test.
  AccountTest() { fake::clear_proxy_environment(); }

  fake::Cloud cloud;

  // Base options plus the fake's address, a 5 s limit on cloud calls, and steps that run no sync
  // round, which keeps the round's flags where a test puts them.
  engine::Options cloud_options() {
    auto o = options();
    o.cloud_base = cloud.base();
    o.cloud_timeout = 5s;
    o.cloud = std::make_shared<NoCloudSteps>();
    return o;
  }
  // The config file has to be on disk before the engine starts.
  engine::Engine& start_cloud() {
    write_config(dir.path(), config_with(false));
    return start(cloud_options());
  }

  // Signs in through the e-mailed code, typed with spaces between the pairs.
  common::Result<engine::account::LoggedIn> sign_in(const std::string& email) {
    auto sent = await(eng->account_send_code(email));
    if (!sent) return sent.error();
    const std::string code = cloud.code_for(engine::account::clean_email(email).value());
    return await(eng->account_verify(
        email, " " + code.substr(0, 2) + " " + code.substr(2, 2) + " " + code.substr(4) + " "));
  }

  // A reference into live engine state: hold state_mu for as long as it is used.
  engine::account::Round& round() { return SyncTesting::round(inner().state.sync); }
  // Events are listed newest first. At least one must exist.
  std::string last_event() { return eng->events().front().text; }
};

TEST_F(AccountTest, SignInByEmailedCode) {
  start_cloud();
  auto sent = await(eng->account_send_code(" A@B.CO "));
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(*sent, (cloud::CodeSent{600, 60}));
  ASSERT_EQ(cloud.requests("/v1/auth/send_code").size(), 1u);
  EXPECT_EQ(cloud.requests("/v1/auth/send_code")[0].body, R"({"email":"a@b.co"})");

  auto wrong = await(eng->account_verify("a@b.co", "000000"));
  // The guess could happen to equal the issued code, so the refusal is checked only when they
  // differ.
  if (cloud.code_for("a@b.co") != "000000") {
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.message(), "验证码不对,还可以试 4 次");
    EXPECT_FALSE(eng->account().signed_in);
  }

  const std::string code = cloud.code_for("a@b.co");
  // U+3000, the full-width space of East Asian keyboards, must be dropped from a typed code just
  // like an ASCII one.
  auto in = await(eng->account_verify(" A@b.co", code.substr(0, 3) + "\u3000" + code.substr(3)));
  ASSERT_TRUE(in.ok()) << in.message();
  EXPECT_EQ(*in, (engine::account::LoggedIn{"a@b.co", true}));

  const auto verify = cloud.requests("/v1/auth/verify").back();
  EXPECT_FALSE(verify.has("authorization"));
  EXPECT_NE(verify.body.find(R"("code":")" + code + R"(","device":"Mac)"), std::string::npos)
      << verify.body;

  const auto view = eng->account();
  EXPECT_TRUE(view.signed_in);
  EXPECT_FALSE(view.syncing);
  EXPECT_FALSE(view.expired);
  EXPECT_EQ(view.synced_at, 0);
  EXPECT_EQ(view.email, "a@b.co");
  EXPECT_EQ(last_event(), "已登录 a@b.co");
  EXPECT_TRUE(has_event("已登录 a@b.co", common::EventLevel::info, "账号"));
  {
    std::lock_guard lock(inner().state_mu);
    // Signing in asks for a first sync by itself.
    EXPECT_TRUE(round().requested);
  }
  // Saves now, so that the session token can be looked for in the file.
  inner().save(true);
  EXPECT_NE(read_file(dir / "account.json").find(cloud.devices("a@b.co").at(0).token),
            std::string::npos);

  EXPECT_FALSE(eng->account().pending);
  // edit_settings returns an error on failure, so a false value means the edit was accepted. That
  // edit alone makes the account pending.
  ASSERT_FALSE(eng->edit_settings([](model::Settings& s) { s.max_attempts = 3; }));
  EXPECT_TRUE(eng->account().pending);
}

TEST_F(AccountTest, TypingMistakesSendNothing) {
  start_cloud();
  for (const char* bad : {"ab@", "a@b", "a@.b", "@b.co", "a b@c.co", "a@b.co."}) {
    auto r = await(eng->account_send_code(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), "邮箱地址写得不对") << bad;
  }
  // The last entry holds six full-width digits, which look right but are not ASCII.
  for (const char* bad : {"12345", "1234567", "12a456", "１２３４５６"}) {
    auto r = await(eng->account_verify("a@b.co", bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), "验证码是 6 位数字") << bad;
  }
  // Spaces are removed before counting, so this is five digits. Nobody is signed in, yet the reply
  // is about the code: its format is checked before the session.
  auto remove = await(eng->account_device_remove("d", "12 345"));
  EXPECT_EQ(remove.message(), "验证码是 6 位数字");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AccountTest, SignedOutOperationsAskNothingOfTheService) {
  start_cloud();
  // Logging out while signed out succeeds, in both forms, whereas the calls below are refused.
  EXPECT_TRUE(await(eng->account_logout(false)).ok());
  EXPECT_TRUE(await(eng->account_logout(true)).ok());
  for (auto r : {await(eng->account_delete()), await(eng->account_sync()),
                 await(eng->account_device_remove("d", "123456"))})
    EXPECT_EQ(r.message(), "还没有登录账号");
  EXPECT_EQ(await(eng->account_devices()).message(), "还没有登录账号");
  EXPECT_EQ(await(eng->account_device_code("d")).message(), "还没有登录账号");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AccountTest, LogoutOfThisDeviceNeedsNoServiceButLogoutEverywhereDoes) {
  start_cloud();
  ASSERT_TRUE(sign_in("a@b.co").ok());

  cloud.fail("/v1/auth/logout", fake::Fault::reset());
  auto everywhere = await(eng->account_logout(true));
  ASSERT_FALSE(everywhere.ok());
  // Compares the prefix only, as the rest of the message depends on the network error.
  EXPECT_EQ(everywhere.message().rfind("连不上云端服务:", 0), 0u) << everywhere.message();
  EXPECT_TRUE(eng->account().signed_in);

  // Armed again because the first fault was spent on the call above. This time the local sign-out
  // goes through regardless.
  cloud.fail("/v1/auth/logout", fake::Fault::reset());
  ASSERT_TRUE(await(eng->account_logout(false)).ok());
  EXPECT_FALSE(eng->account().signed_in);
  EXPECT_EQ(eng->account().email, "");
  EXPECT_EQ(last_event(), "已退出登录");
  inner().save(true);
  // Saving after a logout leaves no account file, so the old token does not stay on disk.
  EXPECT_FALSE(fs::exists(dir / "account.json"));

  ASSERT_TRUE(sign_in("a@b.co").ok());
  ASSERT_TRUE(await(eng->account_logout(true)).ok());
  EXPECT_FALSE(eng->account().signed_in);
  EXPECT_TRUE(cloud.devices("a@b.co").empty());
}

TEST_F(AccountTest, DeleteSignsOutOnlyWhenTheServiceAgreed) {
  start_cloud();
  ASSERT_TRUE(sign_in("a@b.co").ok());
  // A fault hits a single request, so the second deletion below succeeds without disarming
  // anything.
  cloud.fail("/v1/account/delete", fake::Fault::html(500));
  EXPECT_EQ(await(eng->account_delete()).message(), "这个地址返回了 HTTP 500,不像是云端服务");
  EXPECT_TRUE(eng->account().signed_in);

  ASSERT_TRUE(await(eng->account_delete()).ok());
  EXPECT_FALSE(eng->account().signed_in);
  EXPECT_FALSE(cloud.has_account("a@b.co"));
  EXPECT_TRUE(has_event("账号已删除", common::EventLevel::info, "账号"));
}

TEST_F(AccountTest, PendingSyncRequestsAreAnsweredWhenTheSessionEnds) {
  start_cloud();  // no cloud steps: no round ever serves a request here
  ASSERT_TRUE(sign_in("a@b.co").ok());
  {
    std::lock_guard lock(inner().state_mu);
    // Sign-in already set requested. Both flags are put in the opposite state to show that
    // account_sync changes them.
    round().requested = false;
    round().expired = true;
  }
  auto first = eng->account_sync();
  EXPECT_FALSE(first.ready());
  {
    std::lock_guard lock(inner().state_mu);
    EXPECT_TRUE(round().requested);
    EXPECT_FALSE(round().expired);
    EXPECT_EQ(inner().state.next_waiters.size(), 1u);
  }
  // A new sign-in replaces the session: the request is not left hanging (nor closed).
  ASSERT_TRUE(sign_in("c@d.co").ok());
  EXPECT_EQ(await(std::move(first)).message(), "已退出账号登录");

  auto second = eng->account_sync();
  ASSERT_TRUE(await(eng->account_logout(false)).ok());
  EXPECT_EQ(await(std::move(second)).message(), "已退出账号登录");
}

TEST_F(AccountTest, RefusedSessionMarksTheSignInExpired) {
  start_cloud();
  ASSERT_TRUE(sign_in("a@b.co").ok());
  cloud.fail("/v1/devices", fake::Fault::expired());
  // A refused session only marks the sign-in as expired; the account stays signed in so the user
  // can see which one needs renewing.
  EXPECT_EQ(await(eng->account_devices()).message(), "登录已经失效,请重新登录");
  EXPECT_TRUE(eng->account().expired);
  EXPECT_TRUE(eng->account().signed_in);

  (void)eng->account_sync();
  // Asking for a sync clears the mark straight away, before any round has run.
  EXPECT_FALSE(eng->account().expired);

  // A 403 counts as expiry only with this error name; the "forbidden" one further down does not.
  cloud.fail("/v1/devices", fake::Fault::error(403, {{"error", "email_not_allowed"}}));
  EXPECT_EQ(await(eng->account_devices()).message(), "这个邮箱没有使用这个云端服务的权限");
  EXPECT_TRUE(eng->account().expired);

  // Other failures, and any failure while signed out, leave the mark alone.
  (void)eng->account_sync();
  cloud.fail("/v1/devices", fake::Fault::error(403, {{"error", "forbidden"}}));
  (void)await(eng->account_devices());
  EXPECT_FALSE(eng->account().expired);
  ASSERT_TRUE(await(eng->account_logout(false)).ok());
  cloud::ServiceError e;
  e.status = 401;
  // Passed in directly, since a signed-out engine sends no device request that could fail.
  EXPECT_EQ(inner().failed(cloud::Failure::service(e)), "这个地址返回了 HTTP 401,不像是云端服务");
  EXPECT_FALSE(eng->account().expired);
}

TEST_F(AccountTest, DeviceListOnThisDevicesClockAndItsRemoval) {
  start_cloud();
  const std::int64_t now = *clock;
  cloud.set_clock([now] { return now + 5000; });  // the service runs 5 s ahead
  ASSERT_TRUE(sign_in("a@b.co").ok());
  // Offsets are in milliseconds on the engine's clock, and the 5 s lead is subtracted: 12000 -
  // 5000 gives 7 s, while 4500 - 5000 is negative and becomes 0. A blank name gets a placeholder.
  cloud.add_device("a@b.co", {"old", "  ", "", 12000, 4500});
  cloud.add_device("a@b.co", {"new", " Work PC ", "", -3000, 12000});

  auto list = await(eng->account_devices());
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].current);
  EXPECT_EQ((*list)[0].last_seen_at, now / 1000);
  // Here -3000 - 5000 becomes 0 and 12000 - 5000 gives 7. A name that is not blank keeps its outer
  // spaces.
  EXPECT_EQ((*list)[1], (engine::account::DeviceView{"new", " Work PC ", 0, 7, false}));
  EXPECT_EQ((*list)[2], (engine::account::DeviceView{"old", "未命名设备", 7, 0, false}));

  EXPECT_EQ(await(eng->account_device_code((*list)[0].id)).message(),
            "这就是当前设备,要下线它请用「退出登录」");
  auto sent = await(eng->account_device_code("old"));
  ASSERT_TRUE(sent.ok()) << sent.message();
  const auto mail = cloud.inbox().back();
  // The code is issued for removing this one device id.
  EXPECT_EQ(mail.purpose, "remove:old");
  ASSERT_TRUE(
      await(eng->account_device_remove("old", mail.code.substr(0, 3) + " " + mail.code.substr(3)))
          .ok());
  ASSERT_EQ(cloud.devices("a@b.co").size(), 2u);
  EXPECT_TRUE(eng->account().signed_in);
}

TEST_F(AccountTest, CloudCallsFallBackToTheUpstreamProxy) {
  // Nothing listens on this port, so a direct connection fails. The proxy maps it to the fake's
  // real port, making the tunnel the only way through.
  const std::uint16_t closed = free_port();
  fake::Socks5 proxy(std::map<std::uint16_t, std::uint16_t>{{closed, cloud.port()}});
  auto o = cloud_options();
  o.cloud_base = "http://127.0.0.1:" + std::to_string(closed);
  write_config(dir.path(), config_with(false));
  start(std::move(o));
  // Set after start, so the running engine has to pick up the proxy without a restart.
  ASSERT_FALSE(eng->edit_settings([&](model::Settings& s) {
    s.upstream_proxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  }));
  auto sent = await(eng->account_send_code("a@b.co"));
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(proxy.tunnels(), 1);
}

}  // namespace
