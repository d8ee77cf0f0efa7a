// The fake cloud speaks the protocol the client reads: the later cloud tests build on it.

#include "cloud_support.hpp"

namespace {

using cloud_test::CloudTest;

// The value is a plain integer, so comparing whole items also shows whose data survived a merge.
replica::WireItem item(std::string key, std::int64_t at, int value) {
  replica::WireItem w;
  w.key = std::move(key);
  w.edited_at = at;
  w.data = boost::json::value(value);
  return w;
}

// Both tokens belong to one account, so the two sessions sync into the same set of items.
TEST_F(CloudTest, FakeSyncMergesByKeyWithTheLaterEditWinning) {
  const std::string a = cloud.sign_in("a@b.co", "A");
  const std::string b = cloud.sign_in("a@b.co", "B");

  auto first =
      run(cloud::sync(direct(), site(), a, {item("x", 10, 1), item("y", 10, 1)}, "", "A2"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->version, "v1");
  // The stored items equal what was just sent, so same is true even though the caller named no
  // version.
  EXPECT_TRUE(first->same);
  EXPECT_EQ(first->items.size(), 2u);

  // An older edit loses, a newer one wins; the version moves only on a change.
  auto second = run(cloud::sync(direct(), site(), b, {item("x", 9, 2), item("y", 11, 3)}, "", ""));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->version, "v2");
  EXPECT_FALSE(second->same);
  ASSERT_EQ(second->items.size(), 2u);
  EXPECT_EQ(second->items[0], item("x", 10, 1));
  EXPECT_EQ(second->items[1], item("y", 11, 3));
  // Nothing is sent, but the version named is the current one, which is enough for same.
  auto again = run(cloud::sync(direct(), site(), a, {}, "v2", ""));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->version, "v2");
  EXPECT_TRUE(again->same);

  EXPECT_EQ(cloud.version("a@b.co"), "v2");
  // The first sync's device name replaced the A from sign-in, and the later sync with an empty
  // name left it alone.
  EXPECT_EQ(cloud.devices("a@b.co")[0].name, "A2");
  EXPECT_GT(again->time, 0);
}

// Follows one share from creation to deletion; each step relies on the revision and state left by
// the one before.
TEST_F(CloudTest, FakeSharesKeepRevisionsAndScriptedUsage) {
  const std::string t = cloud.sign_in("a@b.co", "A");
  auto created =
      run(cloud::put_share(direct(), site(), t, "s1", "enc1:o", "b1.x", 2, 0, std::nullopt));
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(*created, (cloud::Put{1, "active", true}));

  // The last argument is the revision the caller believes is stored. It is 1 by now, so 0 is
  // refused as stale, while 1 below is accepted and moves it to 2.
  auto stale = run(cloud::put_share(direct(), site(), t, "s1", "o", "b", 2, 0, 0));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().service()->code, "stale");
  auto updated = run(cloud::put_share(direct(), site(), t, "s1", "o2", "b2", 3, 0, 1));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, (cloud::Put{2, "active", false}));
  EXPECT_EQ(cloud.share("s1")->at("bundle").as_string(), "b2");

  ASSERT_TRUE(run(cloud::set_share_state(direct(), site(), t, "s1", "paused")).ok());
  // Scripted members are laid over the stored share, so the state, revision and owner_blob checked
  // below still come from the earlier calls.
  cloud.set_share("a@b.co", "s1", {{"total", {{"requests", 4}, {"charged", 40}}}});
  auto list = run(cloud::list_shares(direct(), site(), t));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->shares.size(), 1u);
  EXPECT_EQ(list->shares[0].state, "paused");
  // Creation gave 1, the update 2, and pausing counts as a change too, which gives 3.
  EXPECT_EQ(list->shares[0].rev, 3);
  EXPECT_EQ(list->shares[0].owner_blob, "o2");
  EXPECT_EQ(list->shares[0].max_devices, 3u);
  EXPECT_EQ(list->shares[0].total.charged, 40u);

  // The device has to be scripted before it is removed: removal marks its row and keeps it in the
  // usage.
  cloud.set_usage("s1", {{"devices", boost::json::array{{{"id", "h1"}, {"name", "手机"}}}},
                         {"total", boost::json::array{{{"sub", "p1"}, {"charged", 7}}}}});
  ASSERT_TRUE(run(cloud::remove_share_device(direct(), site(), t, "s1", "h1")).ok());
  auto usage = run(cloud::share_usage(direct(), site(), t, "s1"));
  ASSERT_TRUE(usage.ok()) << usage.error().text();
  ASSERT_EQ(usage->devices.size(), 1u);
  EXPECT_TRUE(usage->devices[0].removed);
  EXPECT_EQ(usage->total[0].charged, 7u);
  EXPECT_EQ(usage->state, "paused");

  ASSERT_TRUE(run(cloud::delete_share(direct(), site(), t, "s1")).ok());
  // Deleting again is an error and not a silent success.
  auto gone = run(cloud::delete_share(direct(), site(), t, "s1"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "这个访问码已经不存在了");
}

TEST_F(CloudTest, FakeSessionsEndByRevocationOrQueuedExpiry) {
  const std::string t = cloud.sign_in("a@b.co", "A");
  // This fault does more than answer once with 401: it ends the session. The next call has no
  // fault queued and is still refused.
  cloud.fail("/v1/devices", fake::Fault::expired());
  auto expired = run(cloud::list_devices(direct(), site(), t));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().service()->status, 401);
  auto after = run(cloud::list_devices(direct(), site(), t));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "登录已经失效,请重新登录");

  // 61 seconds round up to 2 minutes in the sentence.
  cloud.fail("/v1/auth/send_code", fake::Fault::too_many(61));
  auto busy = run(cloud::send_code(direct(), site(), "a@b.co"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "请求太频繁,请 2 分钟 后再试");

  cloud.refuse("x@y.co");
  auto refused = run(cloud::send_code(direct(), site(), "x@y.co"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().service()->code, "email_not_allowed");
  // Neither the throttled request nor the refused address led to a mail.
  EXPECT_TRUE(cloud.inbox().empty());
}

}  // namespace
