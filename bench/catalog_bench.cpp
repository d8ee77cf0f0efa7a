// Price catalog lookups and usage ledger recording: the two accounting steps on every request.

#include "catalog/catalog.hpp"
#include "usage/ledger.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// 10,000 names the way clients and providers write them: built-in keys as they are, with
// vendor prefixes, upper case, dots, date suffixes, ":free" tags, and names no source knows.
std::vector<std::string> mixed_names() {
  const auto& rows = catalog::builtin_table().rows();
  std::vector<std::string> names;
  names.reserve(10000);
  for (std::size_t i = 0; names.size() < 10000; ++i) {
    std::string key(rows[(i * 7919) % rows.size()].first);
    switch (i % 8) {
      case 0:
        names.push_back(key);
        break;
      case 1:
        names.push_back("vendor/" + key);
        break;
      case 2: {
        std::string upper = key;
        for (char& c : upper)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        names.push_back(upper);
        break;
      }
      case 3:
        names.push_back(key + "-2025-04-14");
        break;
      case 4:
        names.push_back("openrouter/" + key + ":free");
        break;
      case 5:
        names.push_back(key + "@20250929");
        break;
      case 6:
        names.push_back("unknown-model-" + std::to_string(i));
        break;
      default:
        names.push_back("  " + key + "_preview  ");
        break;
    }
  }
  return names;
}

void BM_CatalogLookup(benchmark::State& state) {
  const auto names = mixed_names();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& n : names) found += catalog::lookup(n).has_value();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.counters["lookups/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * names.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatalogLookup)->Unit(benchmark::kMillisecond);

void BM_LedgerRecord(benchmark::State& state) {
  // A day's traffic spread over 20 providers and 10 models each, one key in four.
  std::vector<gateway::RequestRecord> records(4096);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    r.ts = 1741996800000 + static_cast<std::int64_t>(i) * 1000;
    r.provider_id = "provider" + std::to_string(i % 20);
    r.upstream_model = "model-" + std::to_string(i % 10);
    r.status = i % 17 == 0 ? 502 : 200;
    r.input = 1200;
    r.output = 300;
    r.cached = 800;
    r.charged = 1500;
    r.ttfb_ms = 420;
    if (i % 4 == 0) r.key_id = "key" + std::to_string(i % 3);
  }
  usage::Ledger ledger;
  usage::KeyUsage keys;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& r = records[n++ % records.size()];
    ledger.add(r);
    keys.add(r);
  }
  benchmark::DoNotOptimize(ledger.days.size());
  state.SetItemsProcessed(state.iterations());
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LedgerRecord);

}  // namespace
