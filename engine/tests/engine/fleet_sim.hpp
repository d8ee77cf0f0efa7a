#pragma once

// A fleet of devices syncing through the fake cloud, in one thread and on simulated time, for the
// seeded simulation that hunts orders of events nobody thought of.
//
// Each running device is the engine's own cloud side: its state, and the engine's own steps run on
// it (start and save of the three state files, the background pass's round and share steps, sign-in,
// sign-out and deletion, the share list's refresh, publishing, republishing and revoking, the
// user's creation, change, pause, resume, revocation and deletion of a code), through the seams the engine runs them through (cloud_host.hpp,
// state_files.hpp): here a disk in memory that can fail a write or die after any of them, clocks the
// test moves, and a network that parks every call until the test lets the service do it and lets
// its answer through, late, lost, refused or never. The service is the fake cloud of the tests,
// reached without its socket.
//
// Every edit sets its members to values no other edit uses, so a value names the edit that made
// it, and each device knows which edits it has applied. After a sequence the fleet is healed: every
// device started and signed in to the account it last used, online and quiet. The checks then ask:
// do all devices and the service agree; has the service stopped moving; is every value (and every
// order of providers and routes) one that no later edit, made by a device that had applied it,
// should have replaced; with both clocks right, did the later edit win; did a device ever send a
// stamp ahead of the service's time; did anything of one account reach another; did the sync
// state's rules hold after every event; does every access code's holders' bundle equal what the
// owner's devices now hold, under the settings the user last gave the code, which no device's
// publication may take back; does a revoked code stay revoked and a deleted one gone.

#include "engine/account/sync.hpp"
#include "model/config.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

// What a sequence may do; the seed picks the rest.
struct Shape {
  int devices = 2;   // 2 to 4
  int accounts = 1;  // 1 or 2
  int steps = 120;
  bool clock_steps = true;  // wall clocks stepped by hours and days
  bool far_ahead = true;    // the service holds items stamped days ahead, or at the end of time
  bool crashes = true;      // kills, cut saves, failed writes, damaged or hand-edited files
  bool switches = true;     // sign-out, sign-in, account switches and deletion
  bool delays = true;       // answers late, lost, refused or never processed
  bool shares = true;       // access codes created, listed and republished
};

enum class EditKind : std::uint8_t {
  add_provider,
  remove_provider,
  rename_provider,
  rotate_key,
  provider_note,
  name_and_note,  // two members of one provider in one commit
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
  import_,  // two new providers, a route renamed and the fallback model, in one commit
  base_url,
  models,           // a model added first (three at most)
  switch_provider,  // switched off, or on again
  route_targets,
  route_strategy,
  timeouts,  // both time-outs of the settings
  oversize,  // a provider grown too large to sync, or back to a size that syncs
  count_
};

// What happens to a state file while the application is closed.
enum class Damage : std::uint8_t {
  remove,
  cut,
  unreadable,
  hand_edit,        // config.json: one edit typed into it by hand (its digest left as it was)
  hand_edit_older,  // the same (once: with the file's time kept, which nothing reads any more)
  restore_copy,     // config.json: a copy of it an earlier save replaced, put back as it was
};
enum class File : std::uint8_t { config, account, replica };

// How a sign-in's exchange ends.
enum class SignIn : std::uint8_t {
  done,
  wrong_code,  // the service refuses the code typed: nothing changes
  lost,        // the service signs the device in, its answer is lost: nothing changes here
};

// How the service answers a call instead of doing it.
enum class Refusal : std::uint8_t {
  busy,          // 503, nothing done
  retry_later,   // 500 with a Retry-After
  conflict,      // 409
  session_gone,  // 401: the session is refused until the user asks again
};

// A sequence of events kept as a text: a failing seed's history, kept as its events so that no
// later change to how seeds draw their events can lose it.
struct History {
  std::uint64_t seed = 0;
  Shape shape;
  std::vector<std::string> events;

  // "seed N", "shape …" and one event a line; lines starting with "#" are comments. None when the
  // text does not read.
  static std::optional<History> parse(const std::string& text);
};

// The names the history lines give the kinds of events.
const char* edit_kind_name(EditKind kind);
std::optional<EditKind> edit_kind_of(const std::string& name);
const char* damage_name(Damage how);
const char* file_name(File file);
const char* refusal_name(Refusal how);
const char* sign_in_name(SignIn how);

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
  void quit(int d);  // a full save, then the application ends
  // Dies; with writes ≥ 0, in a save after that many files. `left` says, call by call in flight,
  // which the service may still do ("1") after the process died; empty: the seed draws.
  void kill(int d, int writes = -1, const std::string& left = {});
  void save(int d);                    // a save pass
  void fail_writes(int d, int count);  // the next `count` file writes fail (a full disk)
  // One edit of the configuration, as the pages commit it. `which` chooses the provider or route
  // the kinds that edit one act on (by its place in the list); -1 lets the seed choose.
  // `value` ≥ 0: the value a kind that draws one takes (the attempts, less one).
  void edit(int d, EditKind kind, int which = -1, int value = -1);
  // The user asks for a code and types it into the engine's own sign-in.
  void sign_in(int d, int account, SignIn how = SignIn::done);
  // This device, or every device of the account (whose sessions the service then refuses).
  void sign_out(int d, bool everywhere = false);
  void delete_account(int d);
  void ask(int d);         // the user asks for a round (and so renews a refused session)
  void foreground(int d);  // the window comes back to the front
  void tick(int d);        // a background pass's cloud steps, or the pause they wait on
  // The service does the oldest call in flight (or one the seed draws, or the one at `index` among
  // those not done); its answer waits.
  void process(int d, bool random = false, int index = -1);
  // The oldest processed answer (or as for process) reaches the device.
  void deliver(int d, bool random = false, int index = -1);
  // The oldest call is answered with an error; `retry_after` > 0: the seconds a retry-later
  // answer asks for (else drawn).
  void refuse(int d, Refusal how, int retry_after = 0);
  void drop(int d);         // the oldest call fails; the service may have done it
  void lose_answer(int d);  // the service does it, the answer is lost
  void orphan(int d);       // the device gives up; the service may still do it
  void process_orphans();   // the service does the calls given up on, in time
  // While the application is closed. A hand edit: of `kind` (an edit kind's name; empty: the seed
  // draws one), on the provider or route `which`; a copy put back: the `which`-th kept.
  void damage(int d, File file, Damage how, const std::string& kind = {}, int which = -1,
              int value = -1);
  void reboot(int d);  // the machine restarts: a new boot, the monotonic clock anew
  // While the application is closed, its sync files become what the previous version wrote of
  // the same state (the replica apart in "replica.json", naming its account): an upgrade at the
  // next start.
  void earlier_files(int d);
  void step_clock(int d, std::int64_t ms);
  void set_clock(int d, std::int64_t offset_ms);
  // The service's copy of an item (`key`, or one the seed picks) jumps two days ahead; with
  // `removal` it becomes a removal that far ahead; with `end_of_time` it is stamped at the last
  // time there is.
  void far_ahead(int account, const std::string& key = {}, bool removal = false,
                 bool end_of_time = false);
  void advance(std::int64_t ms);  // true time passes
  // Runs the device's cloud steps until it has nothing in flight and nothing due.
  void round_trip(int d);
  // Access codes, through the engine's share steps, as the share pages ask for them. `providers`
  // chooses what a code shares: -1 every provider, ≥ 0 a mask over the device's providers (by
  // their place in its list), -2 drawn. `row` is the code's place in the device's list (-1:
  // drawn); the user acts only on a list the device has loaded.
  void share_create(int d, long long providers = -1);
  void share_refresh(int d);
  // The user's change of a code's settings: its providers, quota, device limit and note.
  void share_update(int d, int row = -1, long long providers = -2);
  // Pause ("paused"), resume ("active") or revoke ("revoked") a code the list shows unrevoked.
  void share_state(int d, const std::string& state, int row = -1);
  void share_delete(int d, int row = -1);

  // Brings every device up and online, signs it in to every account it has edits parked for until
  // the account holds them, then to the account it last used, runs its steps until nothing moves,
  // and checks. The failures, none when all held.
  std::vector<std::string> heal_and_check();
  // A quiet point within a history: the devices running and signed in run their steps until
  // nothing moves (no one is started, signed in or out), and what must hold of them is checked.
  void settle();

  // The events so far, one a line ("@<ms since the start> <event> <arguments and choices>", then
  // "# " and what it did): what a failing seed prints, and what `play` runs again.
  const std::vector<std::string>& log() const { return log_; }
  // The history whole: the seed, the shape and the events, as `History::parse` reads it.
  std::string script() const;
  // Runs the events of a history, in order, each at its time; "heal" heals and checks. The
  // failures, none when all held.
  std::vector<std::string> play(const std::vector<std::string>& events);
  // Failures found while the events ran (a broken rule, a stamp sent ahead of time).
  const std::vector<std::string>& failures() const { return failures_; }

  // Every device's journal, replica stamps and configuration, and the service's items: what a
  // failing seed shows when run alone.
  std::string dump() const;

  // Reading a device, for scripted checks.
  bool running(int d) const;
  // A state file on its disk; empty when there is none.
  std::string file(int d, File f) const;
  const model::Config& config(int d) const;
  engine::account::Sync& sync(int d);
  // The texts a device logged for the user since it started.
  std::vector<std::string> events(int d) const;
  std::string email(int account) const;
  std::int64_t now() const { return now_; }
  // The bundles the holders of the account's codes open now (revoked codes left out).
  std::vector<std::string> bundles(int account) const;
  // The number of calls to `path` the service saw from device `d`.
  int calls(int d, const std::string& path) const;

  // The inside, opaque to the tests.
  struct Impl;

 private:
  // Runs every healthy device's steps, a period apart, until the service and every device have
  // been quiet twice running (or `cycles` ran out). True when they were.
  bool quiet_down(int cycles);
  // What must hold of every account's devices now: `final` once healed, else at a quiet point.
  void check_accounts(bool final);

  std::unique_ptr<Impl> impl_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
  std::int64_t now_ = 0;
};

}  // namespace fleet
