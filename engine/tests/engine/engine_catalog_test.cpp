/*
 * Lets the engine download a price catalog from a scripted local server and checks when it is
 * adopted. start_engine sets up one provider whose model has no price, so a price found for it can
 * only come from the download. A good catalog must reach the price lookup, catalog.json and the
 * event log, while a refused one must change none of them. The adopted prices outlive the engine
 * within the process, so TearDown clears them after each test.
 */
#include "net_support.hpp"

#include "catalog/overlay.hpp"

namespace engine_test {
namespace {

// The public catalog's shape with `n` priced models of one provider, padded with blanks to
// `size` bytes when given.
std::string catalog_doc(int n, std::size_t size = 0) {
  std::string models;
  for (int i = 0; i < n; ++i) {
    if (i) models += ',';
    // Doubled braces are literal ones for the formatter; i = 0 gives
    // "zz-catalog-model-0":{"cost":{"input":1.5,"output":3}}.
    models += fmt::format(R"("zz-catalog-model-{}":{{"cost":{{"input":1.5,"output":3}}}})", i);
  }
  std::string doc = R"({"openai":{"models":{)" + models + "}}}";
  // Blanks after the closing brace keep the JSON valid, so a padded document can be refused only
  // for its size.
  if (size > doc.size()) doc.append(size - doc.size(), ' ');
  return doc;
}

struct CatalogTest : EngineFixture {
  Scripted catalog_site;

  engine::Engine& start_engine(std::string upstream_proxy = {}) {
    model::Config c = config_with(false);
    c.settings.upstream_proxy = std::move(upstream_proxy);
    model::Provider p;
    p.id = "p1";
    p.name = "P";
    model::ModelCfg m;
    m.id = "zz-catalog-model-7";  // no price of its own
    p.models.push_back(m);
    c.providers.push_back(p);
    write_config(dir.path(), c);
    auto o = options();
    o.catalog_url = catalog_site.base() + "/api.json";
    return start(std::move(o));
  }

  void TearDown() override {
    EngineFixture::TearDown();
    // The overlay is process-wide: later tests start from the built-in prices only.
    TempDir scratch;
    // Saving an empty catalog replaces the prices held in memory; the scratch folder merely takes
    // the file that is written along the way.
    ASSERT_TRUE(catalog::save_overlay(scratch.path(), {}, 0));
  }
};

TEST_F(CatalogTest, ADownloadRepricesAtOnceAndIsLogged) {
  auto& e = start_engine();
  EXPECT_FALSE(inner().prices()->price("p1", "zz-catalog-model-7"));
  catalog_site.reply(json_reply(200, catalog_doc(50)));

  auto got = outcome(e.refresh_catalog());
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, 50u);
  // The prices are fetched anew after the download. The catalog lists the model under openai, yet
  // it is found for provider p1.
  const auto price = inner().prices()->price("p1", "zz-catalog-model-7");
  ASSERT_TRUE(price);
  EXPECT_EQ(price->input, 1.5);
  EXPECT_EQ(price->output, 3);
  EXPECT_TRUE(has_event("价格表已更新:50 个模型", common::EventLevel::info, "价格"));
  EXPECT_TRUE(fs::exists(dir / "catalog.json"));
  const auto seen = catalog_site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api.json");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
}

TEST_F(CatalogTest, RefusalsLeaveTheStoredCatalogAlone) {
  auto& e = start_engine();
  catalog_site.reply(json_reply(200, catalog_doc(60)));
  ASSERT_TRUE(outcome(e.refresh_catalog()));
  const std::string stored = read_file(dir / "catalog.json");
  const std::size_t events = e.events().size();

  struct Case {
    fake::Reply reply;
    std::string message;
  };
  // Each reply breaks a single rule: 49 models is one below the least accepted, the 503 carries a
  // good catalog, the page is not JSON, and the last is one byte over 32 MiB.
  for (const Case& c : {
           Case{json_reply(200, catalog_doc(49)), "价格表里的模型太少,像是不对的内容,没有采用"},
           Case{json_reply(503, catalog_doc(60)), "价格表服务返回 HTTP 503"},
           Case{json_reply(200, "<html>maintenance</html>"), "价格表的格式看不懂"},
           Case{json_reply(200, catalog_doc(60, 32 * 1024 * 1024 + 1)), "价格表太大了"},
       }) {
    catalog_site.reply(c.reply);
    auto got = outcome(e.refresh_catalog());
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.message(), c.message);
    EXPECT_EQ(read_file(dir / "catalog.json"), stored) << c.message;
    // The prices in memory must stay as well, not just the file.
    EXPECT_EQ(catalog::overlay_info().count, 60u) << c.message;
  }
  EXPECT_EQ(e.events().size(), events) << "only a successful download is logged";

  // A catalog of exactly 32 MiB is read.
  catalog_site.reply(json_reply(200, catalog_doc(55, 32 * 1024 * 1024)));
  auto at_limit = outcome(e.refresh_catalog());
  ASSERT_TRUE(at_limit) << at_limit.message();
  // 55 differs from the 60 stored before, so the count shows that this download was adopted.
  EXPECT_EQ(*at_limit, 55u);
}

TEST_F(CatalogTest, GoesThroughTheUpstreamProxy) {
  fake::Socks5 proxy;
  auto& e = start_engine(fmt::format("socks5://127.0.0.1:{}", proxy.port()));
  catalog_site.reply(json_reply(200, catalog_doc(50)));
  auto got = outcome(e.refresh_catalog());
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(proxy.tunnels(), 1);
}

}  // namespace
}  // namespace engine_test
