// The state files the version it is built with writes for the history an earlier version's
// parked-removal files come from, for check.sh to run that earlier version over (a downgrade):
//
//   zz_today_writer OUT_DIR
//
// writes OUT_DIR/parked-removal/{config.json, account.json}, as the engine's own save gives them
// at the history's end. Built against the simulation and sync state of its own version only.

#include "engine/account/items.hpp"
#include "engine/account/state.hpp"
#include "engine/account/sync.hpp"
#include "fleet_sim.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace acc = engine::account;
namespace fs = std::filesystem;
using fleet::EditKind;
using fleet::Sim;

void settle(Sim& sim, int d) {
  for (int i = 0; i < 2; ++i) {
    sim.advance(301'000);
    sim.round_trip(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  fleet::Shape shape;
  shape.devices = 1;
  shape.accounts = 2;
  Sim sim(7'101, shape);
  sim.start(0);
  sim.sign_in(0, 0);
  sim.edit(0, EditKind::add_provider);
  sim.edit(0, EditKind::add_provider);
  sim.round_trip(0);
  settle(sim, 0);
  // A removal and a note edit the account has not confirmed, parked by the switch.
  sim.edit(0, EditKind::remove_provider, 0);
  sim.edit(0, EditKind::provider_note, 0);
  sim.sign_in(0, 1);
  sim.round_trip(0);
  for (const auto& f : sim.failures()) {
    std::fprintf(stderr, "the simulation: %s\n", f.c_str());
    return 1;
  }
  if (!sim.sync(0).account().met) {
    std::fprintf(stderr, "the first round with account 1 did not meet it\n");
    return 1;
  }

  const fs::path dir = fs::path(argv[1]) / "parked-removal";
  fs::create_directories(dir);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  };
  for (const auto& f : sim.sync(0).save(sim.config(0)).writes())
    if (f.text) write(f.name, *f.text);
  write("config.json", acc::config_text(sim.config(0)));
  std::printf("%s\n", dir.c_str());
  return 0;
}
