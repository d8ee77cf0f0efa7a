#pragma once

// A fleet of devices syncing through the fake cloud, in one thread and on simulated time, for the
// seeded simulation that hunts orders of events nobody thought of.
//
// Each device is what the engine keeps of sync: an owner of the sync state, its configuration and
// its three state files as texts, read and written by the engine's own readers and writers. The
// service is the fake cloud of the tests, reached without its socket through the cloud client's own
// request bodies and reply readers. Time is one true clock; each device has its own wall clock
// (the true time plus an offset the test moves) and a monotonic clock counting from its boot.
// Requests go out, are processed by the service, and are answered as separate events, so answers
// can come late, be lost after the service did the work, or never be processed at all.
//
// Every edit sets its members to values no other edit uses, so a value names the edit that made
// it, and each device knows which edits it has applied. After a sequence the fleet is brought
// online and quiet, and the checks ask: do all devices and the service agree; has the service
// stopped moving; is every value one that no later edit (made by a device that had applied it)
// should have replaced; with every clock right, did the later edit win; did a device ever send a
// stamp ahead of the service's time; did anything of one account reach another; did the sync
// state's rules hold after every event; does every access code's holders' bundle equal what the
// owner's devices now hold.

#include "engine/account/sync.hpp"
#include "model/config.hpp"
#include "support/fake_cloud.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fleet {

// What a sequence may do; the seed picks the rest.
struct Shape {
  int devices = 2;   // 2 to 4
  int accounts = 1;  // 1 or 2
  int steps = 120;
  bool clock_steps = true;  // wall clocks stepped by hours and days
  bool far_ahead = true;    // the service holds an item stamped days ahead
  bool crashes = true;      // kills, cut saves, damaged or hand-edited config.json
  bool switches = true;     // sign-out, sign-in, account switches and deletion
  bool delays = true;       // answers late, lost, or never processed
  bool shares = false;      // access codes created, listed and republished
};

enum class EditKind : std::uint8_t {
  add_provider,
  remove_provider,
  rename_provider,
  rotate_key,
  provider_note,
  add_route,
  remove_route,
  rename_route,
  move_provider,
  move_route,
  fallback_model,
  upstream_proxy,
  attempts,
  system_text,
  mask_words,
  count_
};

enum class Damage : std::uint8_t { remove, cut, unreadable, hand_edit };

class Sim {
 public:
  explicit Sim(std::uint64_t seed, Shape shape = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // A random sequence from the seed, then heal and check. The failures, none when all held.
  std::vector<std::string> run();

  // ---- the events, for scripted sequences ------------------------------------------------
  void start(int d);
  void quit(int d);                   // a full save, then the application ends
  void kill(int d, int writes = -1);  // dies; with writes ≥ 0, in a save after that many files
  void save(int d);                   // a save pass
  // One edit of the configuration, as the pages commit it. `which` chooses the provider or route
  // the kinds that edit one act on (by its place in the list); -1 lets the seed choose.
  void edit(int d, EditKind kind, int which = -1);
  void sign_in(int d, int account);
  void sign_out(int d);
  void delete_account(int d);
  void ask(int d);                 // the user asks for a round
  void tick(int d);                // the background loop's round step
  void process(int d);             // the service does the request in flight
  void deliver(int d);             // its answer reaches the device
  void drop(int d);                // the request in flight fails; `processed` says whether
  void lose_answer(int d);         // the service did it first
  void orphan(int d);              // the device gives up; the service may still do it later
  void process_orphans();          // the service does the requests given up on
  void damage(int d, Damage how);  // to config.json while the application is closed
  void reboot(int d);              // the machine restarts: a new boot, the monotonic clock anew
  void step_clock(int d, std::int64_t ms);
  void set_clock(int d, std::int64_t offset_ms);
  // The service's copy of an item (`key`, or one the seed picks) jumps two days ahead.
  void far_ahead(int account, const std::string& key = {});
  void advance(std::int64_t ms);  // true time passes
  // Runs the device's rounds until it has nothing in flight and nothing due.
  void round_trip(int d);
  // Access codes, through the engine's share steps: a new code sharing every provider, created
  // as the share page does; the list's refresh; the republishing pass over the list last
  // refreshed (which refreshes it again when done).
  void share_create(int d);
  void share_list(int d);
  void share_publish(int d);

  // Brings every device up, online and signed in as it was, runs rounds until nothing moves, and
  // checks. The failures, none when all held.
  std::vector<std::string> heal_and_check();

  // The events so far, one a line: what a failing seed prints.
  const std::vector<std::string>& log() const { return log_; }
  // Failures found while the events ran (a broken rule, a stamp sent ahead of time).
  const std::vector<std::string>& failures() const { return failures_; }

  // Every device's journal, replica stamps and configuration, and the service's items: what a
  // failing seed shows when run alone.
  std::string dump() const;

  // Reading a device, for scripted checks.
  bool running(int d) const;
  const model::Config& config(int d) const;
  engine::account::Sync& sync(int d);
  std::string email(int account) const;
  std::int64_t now() const { return now_; }
  // The bundles the holders of the account's codes open now (revoked codes left out).
  std::vector<std::string> bundles(int account) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
  std::int64_t now_ = 0;
};

}  // namespace fleet
