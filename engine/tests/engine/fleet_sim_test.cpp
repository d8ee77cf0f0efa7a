// The seeded fleet simulation: random sequences of edits, rounds, late and lost answers, crashes,
// damaged files, clock steps, sign-ins and account switches on 2 to 4 devices, each checked once
// the fleet is quiet (fleet_sim.hpp says what is checked).
//
// CI runs a fixed set of seeds. ZZ_FLEET_SEEDS=N runs N seeds per shard instead, from
// ZZ_FLEET_BASE (0 unless set); ZZ_FLEET_SEED=S runs the one seed S and prints its events. A
// failing seed prints its events and how to run it again.

#include "fleet_sim.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kShards = 8;
constexpr std::uint64_t kSeedsPerShard = 40;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The shape a seed runs with: how many devices and accounts, and which kinds of trouble.
fleet::Shape shape_of(std::uint64_t seed) {
  fleet::Shape shape;
  shape.devices = 2 + static_cast<int>(seed % 3);
  shape.accounts = 1 + static_cast<int>((seed / 3) % 2);
  // One seed in four keeps every clock right, so that the later edit must win.
  shape.clock_steps = seed % 4 != 0;
  shape.far_ahead = seed % 4 != 0;
  shape.steps = 80 + static_cast<int>((seed * 7) % 120);
  return shape;
}

std::string report(std::uint64_t seed, const fleet::Sim& sim,
                   const std::vector<std::string>& failures) {
  std::string out = "seed " + std::to_string(seed) +
                    " failed (ZZ_FLEET_SEED=" + std::to_string(seed) + " runs it again):\n";
  for (const auto& f : failures) out += "  " + f + "\n";
  out += "events:\n";
  int i = 0;
  for (const auto& line : sim.log()) out += "  " + std::to_string(++i) + " " + line + "\n";
  return out;
}

class FleetSeeds : public ::testing::TestWithParam<int> {};

TEST_P(FleetSeeds, EverySeedEndsAgreedWithNothingLost) {
  if (std::getenv("ZZ_FLEET_SEED")) GTEST_SKIP() << "one seed runs in FleetSim.OneSeed";
  const std::uint64_t per_shard = env_number("ZZ_FLEET_SEEDS", kSeedsPerShard);
  const std::uint64_t base = env_number("ZZ_FLEET_BASE", 0);
  const std::uint64_t first = base + static_cast<std::uint64_t>(GetParam()) * per_shard;
  int failed = 0;
  for (std::uint64_t seed = first; seed < first + per_shard && failed < 3; ++seed) {
    fleet::Sim sim(seed, shape_of(seed));
    const auto failures = sim.run();
    if (failures.empty()) continue;
    ++failed;
    ADD_FAILURE() << report(seed, sim, failures);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FleetSeeds, ::testing::Range(0, kShards));

TEST(FleetSim, OneSeed) {
  const char* v = std::getenv("ZZ_FLEET_SEED");
  if (!v) GTEST_SKIP() << "set ZZ_FLEET_SEED to run one seed";
  const std::uint64_t seed = std::strtoull(v, nullptr, 10);
  fleet::Sim sim(seed, shape_of(seed));
  const auto failures = sim.run();
  if (failures.empty()) {
    std::string events;
    for (const auto& line : sim.log()) events += line + "\n";
    std::printf("seed %llu held; events:\n%s", static_cast<unsigned long long>(seed),
                events.c_str());
    return;
  }
  ADD_FAILURE() << report(seed, sim, failures) << sim.dump();
}

}  // namespace
