/*
 * Checks how a resolved route becomes an ordered list of attempts, one per provider and usable
 * key. Each test builds providers and a route with the helpers, prepares a `Health` with failures,
 * latencies or cursor moves, and compares the order `expand` returns. `Health` carries state from
 * one call to the next: expanding advances the rotating cursors, so repeated calls with equal
 * arguments can differ and the order of the calls within a test matters. The clock stands still,
 * so cool-downs keep their full length.
 */
#include "gateway/route/expand.hpp"

#include "fake_clock.hpp"
#include "gateway/route/keys.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using gateway::chat::FailureClass;
using gateway::chat::Hints;
using gateway::route::Attempt;
using gateway::route::expand;
using gateway::route::Health;
using gateway::route::Resolved;
using gateway::route::Target;

gateway::route::ProviderRef provider_ref(std::string id, std::vector<std::string> keys = {"k"}) {
  auto p = std::make_shared<model::Provider>();
  p->id = id;
  p->api_keys = std::move(keys);
  return p;
}

// Each target asks for model "m-" plus the provider's id, with weight 1, in the order given.
Resolved resolve_route(std::vector<gateway::route::ProviderRef> providers,
                       model::Strategy strategy = model::Strategy::priority) {
  Resolved r;
  r.name = "r";
  r.strategy = strategy;
  for (auto& p : providers) r.targets.push_back(Target{"m-" + p->id, p, 1});
  return r;
}

// "provider id/key index" of each attempt.
std::vector<std::string> order(const std::vector<Attempt>& attempts) {
  std::vector<std::string> out;
  for (const auto& a : attempts) out.push_back(a.provider->id + "/" + std::to_string(a.key_index));
  return out;
}

// Joins the provider ids without a separator, so tests with one-letter ids and one key each can
// compare against a string such as "BCA".
std::string providers_of(const std::vector<Attempt>& attempts) {
  std::string out;
  for (const auto& a : attempts) out += a.provider->id;
  return out;
}

using V = std::vector<std::string>;

TEST(Expand, OneAttemptPerKeyStartingAtTheRotatingCursor) {
  Health h(fake::make_clock());
  auto p = provider_ref("p", {" a ", "", "b", "c"});
  // Blank keys are dropped, leaving a, b and c as indexes 0 to 2. Four steps on a ring of three
  // leave the cursor at 4 mod 3 = 1, so the first expansion starts at key 1 and the next at key 2.
  // The cursor name must match the one `expand` uses.
  for (int i = 0; i < 4; ++i) h.next("keys:p", 3);
  auto first = expand(resolve_route({p}), "asked", h, {});
  EXPECT_EQ(order(first), (V{"p/1", "p/2", "p/0"}));
  EXPECT_EQ(first[0].key, "b");
  EXPECT_EQ(first[2].key, "a");
  EXPECT_EQ(first[0].model, "m-p");
  EXPECT_EQ(order(expand(resolve_route({p}), "asked", h, {})), (V{"p/2", "p/0", "p/1"}));

  // A provider without a usable key still yields one attempt, with an empty key at index 0.
  auto none = expand(resolve_route({provider_ref("n", {" ", ""})}), "asked", h, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].key_index, 0u);
  EXPECT_EQ(none[0].key, "");
}

TEST(UsableKeys, CountedAndFoundInPlaceAsListed) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {" ", ""}, {"x"}, {" a ", "", "b", "\tc\n", "  "}};
  for (const auto& keys : lists) {
    model::Provider p;
    p.api_keys = keys;
    const auto listed = gateway::route::usable_keys(p);
    ASSERT_EQ(gateway::route::usable_key_count(p), listed.size());
    // The loop goes one past the end on purpose: an index equal to the count must give an empty
    // key.
    for (std::size_t i = 0; i <= listed.size(); ++i)
      EXPECT_EQ(gateway::route::usable_key(p, i), i < listed.size() ? listed[i] : "");
  }
}

TEST(Expand, RoundRobinRotatesTheTargets) {
  Health h(fake::make_clock());
  auto r = resolve_route({provider_ref("A"), provider_ref("B"), provider_ref("C")},
                         model::Strategy::round_robin);
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "ABC");
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "BCA");
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "CAB");
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "ABC");
}

TEST(Expand, WeightedDrawsTheFirstTargetByWeight) {
  Health h(fake::make_clock());
  auto r = resolve_route({provider_ref("A"), provider_ref("B")}, model::Strategy::weighted);
  r.targets[0].weight = 3;
  r.targets[1].weight = 1;
  std::string firsts;
  // The weights add up to 4, and the draw is taken modulo that sum: 0 to 2 pick A, 3 picks B, 4
  // wraps to 0 (A) and 7 to 3 (B). The target not drawn follows.
  for (std::uint64_t draw : {0, 1, 2, 3, 4, 7}) {
    auto got = expand(r, "x", h, {}, [draw] { return draw; });
    firsts += providers_of(got) + " ";
  }
  EXPECT_EQ(firsts, "AB AB AB BA AB BA ");
  r.targets[0].weight = 0;  // counts as 1
  EXPECT_EQ(providers_of(expand(r, "x", h, {}, [] { return std::uint64_t{1}; })), "BA");
}

TEST(Expand, FastestPutsUnmeasuredFirstThenQuickest) {
  Health h(fake::make_clock());
  // B has no latency on record and so leads; C with 300 then goes before A with 900.
  h.success("A", 0, 900);
  h.success("C", 0, 300);
  auto r = resolve_route({provider_ref("A"), provider_ref("B"), provider_ref("C")},
                         model::Strategy::fastest);
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "BCA");
}

TEST(Expand, LeastUsedSortsByUseAndKeepsOrderOnTies) {
  Health h(fake::make_clock());
  auto r = resolve_route({provider_ref("A"), provider_ref("B"), provider_ref("C")},
                         model::Strategy::least_used);
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "ABC");
  Hints hints;
  // C has the least use and leads. A and B tie at 50 and keep their route order.
  hints.used = {{"A", 50}, {"B", 50}, {"C", 10}};
  EXPECT_EQ(providers_of(expand(r, "x", h, hints)), "CAB");
}

TEST(Expand, CoolingAttemptsGoLastSortedByTimeLeft) {
  auto clock = fake::make_clock();
  Health h(clock);
  auto r = resolve_route({provider_ref("A"), provider_ref("B"), provider_ref("C")});
  h.failure("A", 0, FailureClass::Rejected, std::nullopt, "x");   // 3600 s
  h.failure("B", 0, FailureClass::Transient, std::nullopt, "x");  // 5 s
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "CBA");
  // Two failures in a row double C's cool-down from 5 to 10 seconds, which puts it between B (5)
  // and A (3600). With every target cooling, all three are still returned.
  h.failure("C", 0, FailureClass::Transient, std::nullopt, "x");
  h.failure("C", 0, FailureClass::Transient, std::nullopt, "x");  // 10 s
  EXPECT_EQ(providers_of(expand(r, "x", h, {})), "BCA");
}

TEST(Expand, HealthyStickyKeyGoesFirstButACoolingOneStaysPut) {
  auto clock = fake::make_clock();
  Health h(clock);
  auto r = resolve_route({provider_ref("A"), provider_ref("B", {"b0", "b1"})});
  Hints hints;
  hints.sticky = std::pair{std::string("B"), std::size_t{1}};
  // Only the sticky key moves to the front; the provider's other key keeps its place in the route.
  EXPECT_EQ(order(expand(r, "x", h, hints)), (V{"B/1", "A/0", "B/0"}));
  // A sticky provider that is not in the route changes nothing. B now starts at key 1 because the
  // call before advanced its cursor.
  hints.sticky = std::pair{std::string("Z"), std::size_t{0}};
  EXPECT_EQ(order(expand(r, "x", h, hints)), (V{"A/0", "B/1", "B/0"}));
  h.failure("B", 0, FailureClass::Transient, std::nullopt, "x");
  // B's cursor is back at key 0, but that key is cooling, so it goes last and being sticky does
  // not bring it forward.
  hints.sticky = std::pair{std::string("B"), std::size_t{0}};
  EXPECT_EQ(order(expand(r, "x", h, hints)), (V{"A/0", "B/1", "B/0"}));
}

TEST(Expand, ModelAndRateComeFromTheTargetAndTheProviderEntry) {
  Health h(fake::make_clock());
  auto p = std::make_shared<model::Provider>();
  p->id = "p";
  // "Asked" must match the requested "asked", so ids compare without regard to case. Negative and
  // NaN rates fall back to 1.0, as does a model with no entry.
  for (auto [id, rate] : {std::pair{"Asked", 2.5}, {"neg", -1.0}, {"nan", std::nan("")}}) {
    model::ModelCfg m;
    m.id = id;
    m.rate = rate;
    p->models.push_back(m);
  }
  Resolved r;
  r.name = "*";
  // An empty target model takes the name the client asked for.
  r.targets = {Target{"", p, 1}, Target{"NEG", p, 1}, Target{"nan", p, 1}, Target{"other", p, 1}};
  auto got = expand(r, "asked", h, {});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].model, "asked");
  EXPECT_EQ(got[0].rate, 2.5);
  EXPECT_EQ(got[1].rate, 1.0);
  EXPECT_EQ(got[2].rate, 1.0);
  EXPECT_EQ(got[3].rate, 1.0);
}

}  // namespace
