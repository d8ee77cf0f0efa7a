// The shared state's snapshots as requests see them: a swap shows at once on every thread, and a
// handle taken before it keeps what it held.
#include "gateway/shared.hpp"

#include "mask/mask.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SilentSink : gateway::Sink {
  std::optional<gateway::Refusal> admit(const gateway::Caller&, std::string_view) override {
    return std::nullopt;
  }
  void record(gateway::RequestRecord) override {}
  std::optional<double> spent(const model::Provider&) override { return std::nullopt; }
  std::uint64_t used_today(std::string_view) override { return 0; }
};

std::shared_ptr<gateway::Shared> make_shared_state(boost::asio::io_context& io) {
  return gateway::Shared::create(std::make_shared<SilentSink>(), io.get_executor());
}

gateway::GatewaySettings settings_with_key(std::string key, bool masking = false) {
  gateway::GatewaySettings s;
  s.local_key = std::move(key);
  if (masking) {
    model::Policies p;
    p.mask.secrets = model::MaskMode::mask;
    s.policies = std::make_shared<const model::Policies>(std::move(p));
  }
  return s;
}

gateway::route::RouteTable table_with(std::string route) {
  model::Provider p;
  p.id = "p1";
  p.name = "p";
  p.kind = model::Kind::openai_chat;
  model::Route r;
  r.id = "r1";
  r.name = std::move(route);
  r.targets = {model::RouteTarget{"p1", "m", 1}};
  return gateway::route::RouteTable::build({p}, {r}, "");
}

// What one thread sees of every snapshot.
struct Seen {
  std::string key;
  std::vector<gateway::KeyAuth> keys;
  bool routes = false;
  bool masks = false;
};

Seen seen(const gateway::Shared& shared, const std::string& route) {
  return Seen{shared.settings_now()->local_key, *shared.keys(),
              shared.table()->resolve(route).has_value(), shared.masker()->has_rules()};
}

Seen seen_on_another_thread(const gateway::Shared& shared, const std::string& route) {
  Seen out;
  std::thread([&] { out = seen(shared, route); }).join();
  return out;
}

TEST(SharedState, ASwapShowsOnEveryThreadAndEarlierHandlesKeepTheirs) {
  boost::asio::io_context io;
  auto shared = make_shared_state(io);
  shared->set_settings(settings_with_key("first"));
  const auto settings_before = shared->settings_now();
  const auto keys_before = shared->keys();
  const auto table_before = shared->table();
  const auto masker_before = shared->masker();

  // Swapped here: this thread and another one see the new ones at once.
  shared->set_settings(settings_with_key("second", true));
  shared->set_keys({gateway::KeyAuth{"k1", "one", "sk-one"}});
  shared->set_table(table_with("routed"));
  for (const Seen& s : {seen(*shared, "routed"), seen_on_another_thread(*shared, "routed")}) {
    EXPECT_EQ(s.key, "second");
    ASSERT_EQ(s.keys.size(), 1u);
    EXPECT_EQ(s.keys[0].id, "k1");
    EXPECT_TRUE(s.routes);
    EXPECT_TRUE(s.masks);
  }
  // Swapped on another thread: this one, which took handles just now, sees them too.
  std::thread([&] {
    shared->set_settings(settings_with_key("third"));
    shared->set_keys({});
    shared->set_table(table_with("other"));
  }).join();
  const Seen now = seen(*shared, "routed");
  EXPECT_EQ(now.key, "third");
  EXPECT_TRUE(now.keys.empty());
  EXPECT_FALSE(now.routes);
  EXPECT_FALSE(now.masks);
  EXPECT_TRUE(shared->table()->resolve("other").has_value());

  // The handles taken first still hold what they held.
  EXPECT_EQ(settings_before->local_key, "first");
  EXPECT_TRUE(keys_before->empty());
  EXPECT_FALSE(table_before->resolve("routed").has_value());
  EXPECT_FALSE(masker_before->has_rules());
}

TEST(SharedState, EachSharedStateGivesItsOwnSnapshotsOnOneThread) {
  boost::asio::io_context io;
  auto a = make_shared_state(io);
  auto b = make_shared_state(io);
  a->set_settings(settings_with_key("a"));
  b->set_settings(settings_with_key("b"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->settings_now()->local_key, "a");
    EXPECT_EQ(b->settings_now()->local_key, "b");
  }
  // One made after another is gone (perhaps where it stood) starts from its own defaults.
  for (int i = 0; i < 3; ++i) {
    auto gone = make_shared_state(io);
    gone->set_settings(settings_with_key("gone"));
    EXPECT_EQ(gone->settings_now()->local_key, "gone");
    gone.reset();
    auto fresh = make_shared_state(io);
    EXPECT_EQ(fresh->settings_now()->local_key, "");
  }
}

}  // namespace
