/*
 * Runs a real engine on a configuration written to disk, calls its key, policy, price and cost
 * operations, and compares their answers with what the engine now holds and what reached the
 * gateway, the price table or the saved files. Usage goes in through the sink as records stamped
 * relative to the fixture's clock, so the expected sums can be worked out by hand. Each test
 * starts its engine first and then works through the returned reference. Refusals are compared as
 * exact text, with "(accepted)" standing for success.
 */
#include "ops_support.hpp"

#include "usage/ledger.hpp"

#include <cmath>
#include <limits>

namespace engine_test {
namespace {

using OpsKeysTest = OpsFixture;

TEST_F(OpsKeysTest, SavingKeysKeepsSecretsAndNamesUnique) {
  model::Config c = config_with(false);
  c.keys = {client_key("k1", "laptop"), client_key("k2", "desk")};
  auto& e = start_on(c);

  // An empty id asks for a new key, and "Laptop" collides with k1's "laptop" because case is
  // ignored. The next call renames k2 and collides only after its spaces are trimmed.
  EXPECT_EQ(refusal(e.save_key(client_key("", "Laptop"))), "已经有一个叫「Laptop」的访问密钥了");
  EXPECT_EQ(refusal(e.save_key(client_key("k2", " LAPTOP "))), "已经有一个叫「LAPTOP」的访问密钥了")
      << "the cleaned name is compared and named";

  // An edit takes secret and creation time from the stored key, whatever the form sent.
  model::ClientKey edit = client_key("k1", "LAPTOP");
  edit.key = "qv-forged";
  edit.created_at = 5;
  edit.enabled = false;
  edit.models = {"gpt-*"};
  // Renaming k1 to "LAPTOP" is accepted because the one key with that name is k1 itself.
  EXPECT_EQ(*e.save_key(edit), "k1");
  model::ClientKey expected = edit;
  expected.key = c.keys[0].key;
  expected.created_at = c.keys[0].created_at;
  EXPECT_EQ(e.config().keys.front(), expected);

  // New keys, and keys under an id nobody has, get a fresh id, secret and creation time.
  for (std::string given : {"", "unknown-id"}) {
    // The names differ between the two rounds, otherwise the second save would be refused as a
    // duplicate.
    model::ClientKey k = client_key(given, "new " + given);
    k.key = "qv-chosen-by-caller";
    k.created_at = 7;
    auto id = e.save_key(k);
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(id->size(), 12u);
    EXPECT_NE(*id, given);
    const auto stored = e.config().keys.back();
    EXPECT_EQ(stored.id, *id);
    // "qv-" and 40 more characters. The caller's own text has 19, so the length also shows it was
    // not kept.
    EXPECT_EQ(stored.key.size(), 43u);
    EXPECT_TRUE(stored.key.starts_with("qv-"));
    // The clock counts milliseconds, while creation times are in seconds.
    EXPECT_EQ(stored.created_at, *clock / 1000);
  }
  // Two keys from the start and two new ones; the refused saves and the edit added none.
  EXPECT_EQ(e.config().keys.size(), 4u);
  EXPECT_EQ(inner().gateway->keys()->size(), 4u) << "pushed";
}

TEST_F(OpsKeysTest, RegeneratingAndListingKeys) {
  model::Config c = config_with(false);
  c.keys = {client_key("k1", "plain"), client_key("k2", "daily")};
  // The limit's period decides which span the key's view reports, so k2 is counted by day.
  c.keys[1].limit = model::KeyLimit{model::Period::day, 1000, 0.0};
  c.providers = {provider_named("p1")};
  c.providers[0].models = {model::ModelCfg{"m", 1.0, model::Price{1, 1, 0, 0}, 0, 0}};
  auto& e = start_on(c);
  const std::int64_t day = 24LL * 3600 * 1000;
  sink().record(record_at(*clock, "k1", 1'000'000, 0));
  // Three days back lies outside the clock's day but must still fall in its month for k1's totals
  // below to hold.
  sink().record(record_at(*clock - 3 * day, "k1", 1'000'000, 0));
  sink().record(record_at(*clock - 3 * day, "k2", 10, 0));

  const auto views = e.keys();
  ASSERT_EQ(views.size(), 2u);
  // Without limits a key shows its month.
  EXPECT_EQ(views[0].period, model::Period::month);
  EXPECT_EQ(views[0].spent.cell.requests, 2u);
  // Two records of 1,000,000 input tokens at price 1 make 2,000,000.
  EXPECT_EQ(views[0].spent.cost, 2'000'000u);
  EXPECT_EQ(views[0].key, c.keys[0]);
  EXPECT_EQ(views[1].period, model::Period::day);
  // The one record of k2 is three days old, so its day is empty.
  EXPECT_EQ(views[1].spent.cell.requests, 0u);
  EXPECT_EQ(views[1].reset_secs, 12u * 3600) << "noon to midnight";

  auto secret = e.regenerate_key("k2");
  ASSERT_TRUE(secret.ok()) << secret.message();
  EXPECT_NE(*secret, c.keys[1].key);
  EXPECT_EQ(e.config().keys[1].key, *secret);
  EXPECT_EQ(inner().gateway->keys()->at(1).key, *secret);
}

TEST_F(OpsKeysTest, DeletingAKeyDropsItsUsageFromKeysJson) {
  model::Config c = config_with(false);
  c.keys = {client_key("k1", "gone"), client_key("k2", "stays")};
  auto& e = start_on(c);
  sink().record(record_at(*clock, "k1"));
  sink().record(record_at(*clock, "k2"));
  // Puts both ledgers on disk before the deletion. Without this, k1 missing from the file later
  // could simply mean it was never written.
  inner().save(true);
  auto saved = usage::KeyUsage::from_text(read_file(dir / "keys.json"));
  ASSERT_TRUE(saved.ok()) << saved.message();
  ASSERT_EQ(saved->ledgers.size(), 2u);

  e.delete_key("k1");
  // Deleting an id nobody has must leave the remaining key alone.
  e.delete_key("never-there");
  EXPECT_EQ(ids(e.config().keys), std::vector<std::string>{"k2"});
  EXPECT_EQ(inner().gateway->keys()->size(), 1u);
  // The files are read again only after the shutdown, by which time the deletion must have reached
  // both of them.
  eng->shutdown();
  saved = usage::KeyUsage::from_text(read_file(dir / "keys.json"));
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_FALSE(saved->ledgers.contains("k1"));
  EXPECT_TRUE(saved->ledgers.contains("k2"));
  auto config = model::Config::from_json(read_file(dir / "config.json"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(ids(config->keys), std::vector<std::string>{"k2"});
}

TEST_F(OpsKeysTest, PoliciesAreCleanedReplacedAndPushed) {
  auto& e = start_on(config_with(false));
  model::Policies p;
  // A duplicate and a blank entry: cleaning leaves a single word.
  p.mask.words = {"机密", "机密", " "};
  p.system = model::SystemPrompt{true, "Answer in Chinese.", true};
  // The answer holds a value only when the call refuses, so empty means success.
  ASSERT_FALSE(e.set_policies(p));
  EXPECT_EQ(e.policies().mask.words, std::vector<std::string>{"机密"});
  EXPECT_EQ(e.policies().system, p.system);
  // Compared with the cleaned policies, not with p, so pushing the raw form to the gateway would
  // fail here.
  EXPECT_EQ(*inner().gateway->settings().policies, e.policies());
  // One call is one message, although it changed both the mask words and the system prompt.
  EXPECT_EQ(rx->sent(), 1u);
}

TEST_F(OpsKeysTest, ModelPricesAreCheckedAndLimitsCapped) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1")};
  // The model under test comes second, so an edit that simply took the first model would show.
  c.providers[0].models = {model::ModelCfg{"other", 1.0, std::nullopt, 0, 0},
                           model::ModelCfg{"gpt-4o", 1.0, std::nullopt, 0, 0}};
  auto& e = start_on(c);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Prices are in the order input, output, cache read, cache write. For input and output 100000 is
  // still accepted and 100000.5 is not, while a cache write price of 200000 passes. A negative
  // number, NaN or infinity is refused.
  struct Case {
    model::Price price;
    bool accepted;
  } cases[] = {
      {{0, 100000, 0, 0}, true},    {{100000, 0, 5, 200000}, true}, {{0, 100000.5, 0, 0}, false},
      {{100000.5, 0, 0, 0}, false}, {{1, 1, -0.01, 0}, false},      {{1, 1, 0, -1}, false},
      {{nan, 1, 0, 0}, false},      {{1, 1, inf, 0}, false},        {{-0.0, 1, 0, 0}, true},
  };
  for (const auto& k : cases) {
    // The model is stored as "gpt-4o", so this also checks that its name is found whatever the
    // case.
    auto got = e.set_model_price("p1", "GPT-4o", k.price, 0, 0);
    EXPECT_EQ(refusal(got), k.accepted ? "(accepted)" : "价格要是不小于 0 的数")
        << k.price.input << " " << k.price.output << " " << k.price.cache_read << " "
        << k.price.cache_write;
    if (k.accepted) {
      EXPECT_EQ(e.config().providers[0].models[1].price, k.price);
    }
  }
  // The comparison in the loop cannot see the sign, since -0.0 == 0.0. This works because the -0
  // case is the last one in the table and its price is still stored.
  EXPECT_FALSE(std::signbit(e.config().providers[0].models[1].price->input)) << "-0 stored as 0";

  // Limits that are too large are cut, not refused: 200,000,000 becomes 100,000,000 and 20,000,000
  // becomes 10,000,000.
  ASSERT_FALSE(
      e.set_model_price("p1", "gpt-4o", model::Price{3, 6, 1, 2}, 200'000'000, 20'000'000));
  auto m = e.config().providers[0].models[1];
  EXPECT_EQ(m.price, (model::Price{3, 6, 1, 2}));
  EXPECT_EQ(m.context, 100'000'000u);
  EXPECT_EQ(m.max_output, 10'000'000u);
  EXPECT_EQ(inner().prices()->price("p1", "gpt-4o"), (model::Price{3, 6, 1, 2})) << "pushed";

  // No price clears the model's own, and the catalog's applies again.
  ASSERT_FALSE(e.set_model_price("p1", "gpt-4o", std::nullopt, 5, 7));
  m = e.config().providers[0].models[1];
  EXPECT_FALSE(m.price);
  EXPECT_EQ(m.context, 5u);
  EXPECT_EQ(m.max_output, 7u);
  EXPECT_EQ(inner().prices()->price("p1", "gpt-4o"), (model::Price{2.5, 10, 1.25, 2.5}));
  EXPECT_EQ(refusal(e.set_model_price("p1", "gpt-4o-x", std::nullopt, 0, 0)),
            "这个模型已经不存在了");
}

TEST_F(OpsKeysTest, PriceRowsTellWhereEachPriceCameFrom) {
  model::Config c = config_with(false);
  auto p1 = provider_named("p1", "One");
  // The ratio scales catalog prices only: the own price below stays {1, 2, 3, 4}, while the
  // catalog's {2.5, 10, 1.25, 2.5} doubles to {5, 20, 2.5, 5}.
  p1.price_ratio = 2.0;
  p1.models = {model::ModelCfg{"own", 1.0, model::Price{1, 2, 3, 4}, 1000, 0},
               model::ModelCfg{"GPT-4o", 1.0, std::nullopt, 0, 0},
               model::ModelCfg{"zz-nobody-prices", 1.0, std::nullopt, 0, 0}};
  auto p2 = provider_named("p2", "Two");
  // The negative input price makes the whole own price unusable, not just that one number.
  p2.models = {model::ModelCfg{"gpt-4o", 1.0, model::Price{-1, 2, 0, 0}, 0, 0}};
  c.providers = {p1, p2};
  write_config(dir.path(), c);
  auto& e = start();
  // The file cannot hold a NaN ratio: put one in the state to see the fallback to 1.
  {
    // The state is shared with the engine's threads, so it is changed under its mutex. The block
    // ends before price_rows reads the state.
    std::lock_guard lock(inner().state_mu);
    inner().state.config.providers[1].price_ratio = std::numeric_limits<double>::quiet_NaN();
  }
  const auto rows = e.price_rows();
  ASSERT_EQ(rows.size(), 4u);
  using engine::extras::PriceRow;
  using engine::extras::PriceState;
  EXPECT_EQ(rows[0],
            (PriceRow{"p1", "One", "own", model::Price{1, 2, 3, 4}, 1000, 0, PriceState::own}));
  // The row keeps the configured spelling, and limits of 0 are filled from the catalog.
  EXPECT_EQ(rows[1], (PriceRow{"p1", "One", "GPT-4o", model::Price{5, 20, 2.5, 5}, 128000, 16384,
                               PriceState::catalog}));
  EXPECT_EQ(rows[2],
            (PriceRow{"p1", "One", "zz-nobody-prices", std::nullopt, 0, 0, PriceState::none}));
  // An unusable own price gives way to the catalog's, at ratio 1 when the ratio is unusable.
  EXPECT_EQ(rows[3], (PriceRow{"p2", "Two", "gpt-4o", model::Price{2.5, 10, 1.25, 2.5}, 128000,
                               16384, PriceState::catalog}));
}

TEST_F(OpsKeysTest, CostOfOneLoggedRequest) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1")};
  c.providers[0].models = {model::ModelCfg{"m", 1.0, model::Price{3, 5, 1, 2}, 0, 0},
                           model::ModelCfg{"half", 1.0, model::Price{0.5, 0, 0, 0}, 0, 0}};
  auto& e = start_on(c);
  // Cached tokens come off the input first, written ones take what is left, and the rest pays the
  // plain input price. The second row is 1000×3 + 10×5 = 3050. A status outside 200 to 299, or a
  // model without a price, gives no cost.
  struct Case {
    std::string model;
    std::uint16_t status;
    std::uint64_t input, cached, written, output;
    std::optional<std::uint64_t> cost;
  } cases[] = {
      // 400 cached, 600 of the 700 written fit, none plain: 400×1 + 600×2.
      {"m", 200, 1000, 400, 700, 0, 1600},
      {"m", 299, 1000, 0, 0, 10, 3050},
      {"m", 200, 100, 500, 0, 0, 100},  // cached is capped at the input
      {"m", 500, 1000, 0, 0, 10, std::nullopt},
      {"m", 199, 1000, 0, 0, 10, std::nullopt},
      {"m", 0, 1000, 0, 0, 10, std::nullopt},
      {"zz-nobody-prices", 200, 1000, 0, 0, 10, std::nullopt},
      {"half", 200, 1, 0, 0, 0, 1},  // 0.5 rounds away from zero
      {"half", 200, 0, 0, 0, 0, 0},  // a present 0
  };
  for (const auto& k : cases) {
    auto r = record_at(*clock, "", k.input, k.output);
    r.upstream_model = k.model;
    r.status = k.status;
    r.cached = k.cached;
    r.cache_write = k.written;
    EXPECT_EQ(e.request_cost(r), k.cost) << k.model << " " << k.status << " " << k.input;
  }
}

TEST_F(OpsKeysTest, ProviderSpendingAndBalances) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1"), provider_named("p2")};
  c.providers[0].models = {model::ModelCfg{"m", 1.0, model::Price{1, 1, 0, 0}, 0, 0}};
  auto& e = start_on(c);
  const std::int64_t day = 24LL * 3600 * 1000;
  sink().record(record_at(*clock, "", 1'000'000, 0));
  sink().record(record_at(*clock - 2 * day, "", 3'000'000, 0));
  // Moved to p2 and a model nobody prices, the record adds no cost but counts as one unpriced
  // request.
  auto other = record_at(*clock, "", 1'000'000, 0);
  other.provider_id = "p2";
  other.upstream_model = "zz-nobody-prices";
  sink().record(other);
  EXPECT_EQ(e.spent(model::Period::day, "p1"), (engine::CostSummary{1'000'000, 0}));
  // 1,000,000 from today and 3,000,000 from two days ago; the day's sum above leaves the older one
  // out.
  EXPECT_EQ(e.spent(model::Period::month, "p1"), (engine::CostSummary{4'000'000, 0}));
  EXPECT_EQ(e.spent(model::Period::month, "p2"), (engine::CostSummary{0, 1}));
  EXPECT_EQ(e.spent(model::Period::month, "P1"), (engine::CostSummary{0, 0})) << "exact ids";

  EXPECT_TRUE(e.balances().empty());
  {
    // Placed straight into the state, so no provider has to be asked for a balance.
    std::lock_guard lock(inner().state_mu);
    inner().state.balances["p1"] = engine::extras::BalanceEntry{"$12.50", "", 1700000000};
  }
  const auto balances = e.balances();
  ASSERT_EQ(balances.size(), 1u);
  EXPECT_EQ(balances.at("p1"), (engine::extras::BalanceEntry{"$12.50", "", 1700000000}));
}

}  // namespace
}  // namespace engine_test
