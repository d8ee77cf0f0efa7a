// This version's start over a folder of state files, and its rule checks over what start made of
// them: what this version would say of files another version wrote (a downgrade).
//
//   zz_earlier_reader DIR
//
// Reads DIR/config.json, account.json and replica.json as the engine's start does, hands them to
// the sync state's start with this machine's clocks, and prints what each file was taken for, what
// the sync state holds then, the notes start made for the event log, and every rule it finds
// broken: the first-broken rule the engine itself checks after every event, and each rule of the
// journal and of every parked record on its own, so that one broken record does not hide another.
// Exits 0 when every file was understood and every rule holds, 1 otherwise.

#include "engine/account/items.hpp"
#include "engine/account/journal.hpp"
#include "engine/account/state.hpp"
#include "engine/account/sync.hpp"
#include "model/config.hpp"
#include "util/clock.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace acc = engine::account;
namespace fs = std::filesystem;

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string short_key(const std::string& key) { return key.substr(0, 8); }

// A journal's marks, one item a line.
void print_journal(const acc::Journal& journal, const char* indent) {
  for (const auto& [key, j] : journal) {
    std::printf("%s%s:", indent, short_key(key).c_str());
    for (const auto& [m, at] : j.members) {
      std::printf(" %s@%lld", m.c_str(), static_cast<long long>(at));
      if (j.sent.contains(m)) std::printf("(sent)");
      if (j.provisional.contains(m)) std::printf("(provisional)");
    }
    if (j.removed) {
      std::printf(" removed@%lld", static_cast<long long>(*j.removed));
      if (j.sent.contains(std::string())) std::printf("(sent)");
      if (j.provisional.contains(std::string())) std::printf("(provisional)");
    }
    if (j.value) std::printf(" +value");
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  bool bad = false;
  acc::Loaded files;
  model::Config config = model::Config::make_default();

  // What start makes of each file, in the engine's words.
  const auto state = [&](const char* name, const std::optional<std::string>& text,
                         const common::Status& read, acc::FileState& out) {
    if (!text) {
      std::printf("%s: missing\n", name);
      out = acc::FileState::missing;
    } else if (!read) {
      std::printf("%s: NOT UNDERSTOOD (%s): start sets it aside as .bad and goes on without it\n",
                  name, read.message().c_str());
      out = acc::FileState::set_aside;
      bad = true;
    } else {
      std::printf("%s: read\n", name);
      out = acc::FileState::read;
    }
  };

  const auto config_text = slurp(dir / "config.json");
  common::Status config_read;
  if (config_text) {
    auto read = model::Config::from_json(*config_text);
    if (read) {
      config = std::move(read).value();
      files.config_digest = acc::digest_member(*config_text);
      std::error_code ec;
      const auto modified = fs::last_write_time(dir / "config.json", ec);
      if (!ec)
        files.config_modified = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::file_clock::to_sys(modified).time_since_epoch())
                                    .count();
    } else {
      config_read = read.error();
    }
  }
  state("config.json", config_text, config_read, files.config);
  if (config.settings.local_key.empty()) config.settings.local_key = "qv-reader";
  config.settings.sanitize();

  const auto account_text = slurp(dir / "account.json");
  common::Status account_read;
  if (account_text) {
    auto read = acc::AccountFile::from_json(*account_text);
    if (read)
      files.account = std::move(read).value();
    else
      account_read = read.error();
  }
  state("account.json", account_text, account_read, files.account_file);

  const auto replica_text = slurp(dir / "replica.json");
  common::Status replica_read;
  if (replica_text) {
    auto read = acc::ReplicaFile::from_json(*replica_text);
    if (read)
      files.replica = std::move(read).value();
    else
      replica_read = read.error();
  }
  state("replica.json", replica_text, replica_read, files.replica_file);

  const std::int64_t wall = util::now_ms();
  const std::int64_t mono =
      std::chrono::duration_cast<std::chrono::milliseconds>(util::boot_clock().time_since_epoch())
          .count();
  acc::Setup setup;
  setup.boot = util::boot_id();
  acc::Sync sync;
  const std::uint64_t before = acc::Sync::violations();
  const bool changed = sync.start(std::move(files), config, {wall, mono}, std::move(setup));
  const bool start_broke = acc::Sync::violations() != before;

  const auto& account = sync.account();
  std::printf("\nafter start: %s%s, config.json %s\n",
              sync.signed_in() ? ("signed in to " + account.email).c_str() : "signed out",
              sync.signed_in() ? (account.met ? " (met)" : " (not met)") : "",
              changed ? "to be written again" : "unchanged");
  if (!account.seen_shares.empty())
    std::printf("  seen access codes: %zu\n", account.seen_shares.size());
  const auto& journal = acc::SyncTesting::journal(sync);
  if (!journal.empty()) {
    std::printf("  journal:\n");
    print_journal(journal, "    ");
  }
  const auto& replica = acc::SyncTesting::replica(sync);
  if (!replica.entries.empty()) std::printf("  replica: %zu entries\n", replica.entries.size());
  for (const auto& [key, parked] : acc::SyncTesting::parked(sync)) {
    std::printf("  parked %s: %zu edited items, %zu values, %zu seen access codes\n",
                short_key(key).c_str(), parked.edits.size(), parked.values.size(),
                parked.seen_shares.size());
    print_journal(parked.edits, "    ");
    for (const auto& [item, v] : parked.values)
      std::printf("    value %s%s\n", short_key(item).c_str(), v.deleted ? " (a removal)" : "");
  }
  for (const auto& note : sync.take_notes()) std::printf("  note: %s\n", note.text.c_str());

  // Every rule on its own, then the engine's own first-broken one (which holds writes back).
  std::vector<std::string> broken;
  std::set<std::string> told;
  const auto tell = [&](const std::string& where, const std::optional<std::string>& rule) {
    if (!rule || !told.insert(*rule).second) return;
    broken.push_back(where + ": " + *rule);
  };
  if (sync.signed_in() && account.met) tell("journal and replica", acc::check(journal, replica));
  tell("journal", acc::check_marks(journal));
  for (const auto& [key, parked] : acc::SyncTesting::parked(sync)) {
    tell("parked " + short_key(key), acc::check_parked(parked));
    if (parked.empty()) tell("parked " + short_key(key), "an empty parked record");
  }
  tell("the engine's check after start", acc::SyncTesting::broken_rule(sync, {wall, mono}));

  std::printf("\nrules:\n");
  if (broken.empty() && !start_broke) std::printf("  every rule holds\n");
  for (const auto& b : broken) std::printf("  BROKEN %s\n", b.c_str());
  if (start_broke)
    std::printf("  start logged a broken rule: every write to the service is held back\n");
  return bad || !broken.empty() || start_broke ? 1 : 0;
}
