#include "fleet_sim.hpp"

#include "cloud/client.hpp"
#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/items.hpp"
#include "engine/account/secrets.hpp"
#include "engine/cloud_host.hpp"
#include "engine/cloud_steps.hpp"
#include "engine/state_files.hpp"
#include "model/config_json.hpp"
#include "model/synced_settings.hpp"
#include "share/sealed.hpp"
#include "share/token.hpp"
#include "support/fake_cloud.hpp"
#include "support/holder.hpp"

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

namespace fleet {

namespace acc = engine::account;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::int64_t kStart = 1'750'000'000'000;
constexpr std::int64_t kTimeout = 15'000;
constexpr std::int64_t kDay = 24LL * 3600 * 1000;
// How far a device's account clock may trail the service's after a reply: the time its answer
// travelled, at most the time-out.
constexpr std::int64_t kClockSlack = kTimeout + 1'000;
// Members whose values many edits make alike (a switch, a strategy, a small number): a value
// names no edit.
bool few_values(const std::string& member) {
  return member == "enabled" || member == "strategy" || member == "max_attempts";
}

const std::string kConfig(engine::kConfigFile);
const std::string kAccount(engine::kAccountFile);
const std::string kReplica(engine::kReplicaFile);

}  // namespace

namespace parts {

// A parked coroutine's way back: its completion handler, type-erased and move-only.
class Resume {
 public:
  Resume() = default;
  template <class H>
  explicit Resume(H h) : p_(std::make_unique<Held<H>>(std::move(h))) {}
  explicit operator bool() const { return p_ != nullptr; }
  void operator()() {
    auto p = std::move(p_);
    p->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class H>
  struct Held final : Base {
    H h;
    explicit Held(H x) : h(std::move(x)) {}
    void call() override { std::move(h)(); }
  };
  std::unique_ptr<Base> p_;
};

// Parks the calling coroutine; `park` receives what resumes it.
template <class Token>
auto parked(std::function<void(Resume)> park, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [park = std::move(park)](auto handler) { park(Resume(std::move(handler))); }, token);
}

// One state file on a device's disk.
struct Stored {
  std::optional<std::string> text;  // none: not there
  bool unreadable = false;
};

// A device's data directory: every write replaces a file whole, or fails and leaves it.
class SimDisk final : public engine::StateDisk {
 public:
  std::map<std::string, Stored> files;
  std::function<std::int64_t()> wall;
  int writes_left = -1;  // ≥ 0: the process dies once that many more files are written
  int failing = 0;       // the next writes fail as on a full disk
  int written = 0;       // files written or removed so far

  Read read(std::string_view name) override {
    Read out;
    const auto it = files.find(std::string(name));
    if (it == files.end() || (!it->second.text && !it->second.unreadable)) return out;
    if (it->second.unreadable) {
      out.state = acc::FileState::unreadable;
      out.detail = "Permission denied";
      return out;
    }
    out.state = acc::FileState::read;
    out.bytes = *it->second.text;
    return out;
  }
  common::Status set_aside(std::string_view name, std::string_view) override {
    auto it = files.find(std::string(name));
    if (it == files.end()) return {};
    files[std::string(name) + ".bad"] = it->second;
    files.erase(std::string(name));
    return {};
  }
  common::Status write(std::string_view name, std::string_view bytes) override {
    if (auto refused = refuse()) return *refused;
    Stored& f = files[std::string(name)];
    f.text = std::string(bytes);
    f.unreadable = false;
    ++written;
    return {};
  }
  common::Status remove(std::string_view name) override {
    if (auto refused = refuse()) return *refused;
    files.erase(std::string(name));
    ++written;
    return {};
  }

 private:
  std::optional<common::Status> refuse() {
    if (writes_left == 0) return common::err("进程已经结束");
    if (failing > 0) {
      --failing;
      return common::err("No space left on device");
    }
    if (writes_left > 0) --writes_left;
    return std::nullopt;
  }
};

// One exchange a device started, from its sending to its answer.
struct Call {
  std::string path;
  std::optional<std::string> token;
  json::object body;
  int account = -1;
  int device = -1;
  std::int64_t sent_at = 0;          // true time: it carries the edits made until then
  std::int64_t deadline = 0;         // true time: the device gives up then
  bool pause = false;                // not an exchange: the round loop's pause before a follow-up
  std::optional<fake::Reply> reply;  // the service did it
  std::optional<cloud::Outcome<json::value>> answer;  // what the device gets
  Resume resume;
};

// A call the device gave up on, which the service may still do before its deadline.
struct Orphan {
  std::shared_ptr<Call> call;
};

// One edit of one member (or the item's removal, member "@removed"; its addition, "@added"; the
// order of providers or routes, member "provider_order" or "route_order").
struct Record {
  int id = 0;
  int device = 0;
  int account = -1;  // -1: made signed out, for whichever account the device signs in to next
  // Accounts that took it in before a crash (or a quit whose save failed) undid the sign-in that
  // booked it there: the user signed in to them with it, so they keep it, whichever account the
  // device then takes it to.
  std::set<int> sent_to;
  std::string key;
  std::string member;
  std::string value;
  std::int64_t at = 0;  // true time
  bool clock_right = true;
  std::set<int> past;
  // Not sure to outlive what followed (a crash, a damaged file): it may be gone, and then it
  // never happened.
  bool optional = false;
  // Its value reached the service at some point.
  bool reached = false;
  // True time a write of its device that carried it was first done: before then, no other device
  // can have had its value from it (the same value, made earlier, may have come there).
  std::int64_t up_at = 0;
  // Not a device's: the service's own (a removal stamped days ahead, as a broken service keeps it).
  bool by_service = false;
  // A removal of an item the service held stamped days ahead: it went up above that copy, and
  // stands against every copy alike while it is ahead, whatever came to know of it.
  bool stands = false;
  // Its stamp was lost to a copy of the service stamped days ahead: it counts as the earliest
  // edit there is, and a device's copy of what it replaced, which still has its stamp, beats it.
  bool stamp_lost = false;
  // Made in config.json by hand: each start takes it in as an edit of that moment until a save
  // holds it.
  bool by_hand = false;
};

}  // namespace parts

using namespace parts;

class Host;

struct Device {
  std::string name;
  SimDisk disk;
  std::unique_ptr<Host> app;
  std::int64_t wall_offset = 0;
  std::int64_t boot_at = 0;  // true time of the boot
  int boots = 0;
  int last_account = -1;  // the account it was last signed in to
  // Edits this device has applied, by the values it holds (and what those edits had applied).
  std::set<int> seen;
  // Each value it holds and since when: an edit made later that makes the same value again (a
  // copy put back, an item sent up again whole) is not one it learned by holding it.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::int64_t>> holding;
  // Its sync file was lost: it holds values without the stamps they were edited at.
  bool stampless = false;
  // What it held of the account it has met, as it stood after the last event; leaving the
  // account, it keeps the stamps of those items (`aged`, and of those what its sync file on the
  // disk holds), and a first sync later brings back none of them that an account removed after.
  std::set<std::string> met_items;
  std::string met_email;
  std::set<std::string> aged;
  std::set<std::string> aged_saved;
  // Edits made since the last save whose first file reached the disk.
  std::vector<int> unsaved;
  // Edits made signed out that a sign-in since that save booked to its account: a crash that
  // takes the sign-in with it leaves them for the next one.
  std::vector<int> booked;
  // Copies of "config.json" as saves replaced it, the latest last: what a user may put back.
  std::vector<std::string> config_copies;
  // What was changed in "config.json" while the application was closed: the values before the
  // first change and after the last, for the next start to take in.
  struct HandChange;
  std::shared_ptr<HandChange> hand_change;
  // What the last start took in of such a change, until a save holds it: a crash before then
  // leaves it in "config.json" for the next start to take in again, at its own moment.
  std::shared_ptr<HandChange> hand_taken;
};

struct Sim::Impl {
  Shape shape;
  std::mt19937_64 rng;
  fake::Cloud cloud;
  std::vector<Device> devices;
  std::vector<Record> records;
  // The latest edit that made a value, and every one that did (an item too large to sync goes up
  // again whole with the values it had).
  std::map<std::tuple<std::string, std::string, std::string>, int> by_value;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<int>> all_by_value;
  // Per account: when a device met it, which keys the account held live then, and which items the
  // device's configuration held (a meeting brings back an item the account removed that the
  // device still has, by design).
  struct Meeting {
    std::int64_t at = 0;
    std::set<std::string> live;
    std::set<std::string> local;
    std::set<std::string> removed;  // what the account held removed
    std::set<std::string> aged;     // of `local`, those the device had from an account before
  };
  std::map<int, std::vector<Meeting>> meetings;
  std::set<int> deleted_accounts;
  // The items the service ever held stamped days ahead, by account.
  std::set<std::pair<int, std::string>> far_keys;
  std::vector<Orphan> orphans;
  // Every access code made, with the keys its holders open its bundle with.
  struct Code {
    int account = -1;
    std::string id;
    share::token::Keys keys;
    // The user's choices for it the service took (as `choice_of` gives them), the latest last.
    std::vector<std::string> choices;
    bool deleted = false;
  };
  std::vector<Code> codes;
  std::map<std::string, share::token::Keys> drawn;  // codes drawn, by id
  std::map<std::pair<int, std::string>, int> calls_seen;
  int next_id = 1;
  std::int64_t* now = nullptr;
  std::vector<std::string>* log = nullptr;
  std::vector<std::string>* failures = nullptr;
  std::uint64_t violations_at_start = 0;
  std::function<void(std::size_t, const std::string&)> trace;
  Sim* sim = nullptr;

  Impl(std::uint64_t seed, Shape s, std::int64_t* now_ptr);
  std::uint64_t seed = 0;

  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string email(int account) const { return "account" + std::to_string(account) + "@sim.test"; }
  int account_of(const Device& d) const;
  acc::Now clock(const Device& d) const { return {*now + d.wall_offset, *now - d.boot_at}; }
  std::string boot_id(const Device& d) const { return d.name + "-boot-" + std::to_string(d.boots); }

  // One event, as its history line: the outermost event of a call writes its line, with every
  // choice it draws appended as it draws it, so that the line replays it whatever draws a later
  // version of the sequence makes; the events it runs on its way write none.
  int depth = 0;
  std::size_t line = 0;
  struct Event {
    Impl* s;
    ~Event() { --s->depth; }
  };
  [[nodiscard]] Event begin(std::string text) {
    if (depth++ == 0) {
      log->push_back(fmt::format("@{} {}", *now - kStart, text));
      line = log->size() - 1;
      if (trace) trace(log->size(), log->back());
    } else if (trace) {
      trace(log->size(), fmt::format("{}@{} {}", std::string(depth * 2, ' '), *now - kStart, text));
    }
    return Event{this};
  }
  // A choice the event drew; `depth` is the event's own.
  void choice(const std::string& token, int at_depth = 1) {
    if (depth == at_depth) (*log)[line] += " " + token;
  }
  // Which of `size` things the event takes: `which` when its history names one, else drawn; a
  // choice of the event either way.
  std::size_t take(int which, std::size_t size) {
    const std::size_t i =
        which >= 0 ? std::min(static_cast<std::size_t>(which), size - 1) : pick(size);
    choice(std::to_string(i));
    return i;
  }
  std::string describe(int id) const {
    const Record& r = records[id];
    return fmt::format("#{} ({} {} {}=\"{}\" in account {} at +{} ms{})", id,
                       r.by_service ? std::string("service") : devices[r.device].name,
                       r.key.substr(0, 6), r.member, r.value, r.account, r.at - kStart,
                       r.optional ? ", may be lost" : "");
  }
  void fail(std::string what) {
    failures->push_back(fmt::format("after event {}: {}", log->size(), std::move(what)));
  }
  void check_rules(int d);
  // Whether a start takes in what was changed in "config.json" while the application was closed,
  // as the files on the disk tell: a sync file that holds what the file held when written (the
  // account's items once met, else the file's outline), and a file no crash may have left behind
  // it (they carry one digest, or the run before quit with both on the disk).
  bool takes_hand_edits(const Device& dev, const acc::AccountFile& file, bool met) const;
  // Whether the sync file on the disk holds the items of an account the device met, against which
  // a start weighs what was changed in "config.json".
  bool starts_met(const Device& dev, const acc::AccountFile& file) const;
  // "account.json" as the disk holds it, when there and readable.
  std::optional<acc::AccountFile> account_file(const Device& dev) const;
  // What a process that ends leaves: whatever it did not save may be gone.
  void ended(Device& dev);
  // Whether "replica.json" holds the replica of the met account an earlier version's
  // "account.json" names.
  bool holds_replica_apart(const Device& dev, const acc::AccountFile& file) const;
  // An earlier version's files of a met device keep the values of its unconfirmed edits in
  // "replica.json" and "config.json" alone: with both lost (or the configuration older than the
  // sync file, or the member typed over by hand in it), those edits may be gone.
  void earlier_values_lost(int d);

  // ---- running the device's coroutines -------------------------------------------------------
  void poll(Device& dev);
  void resume(Device& dev, const std::shared_ptr<Call>& call);
  void drain(Device& dev);
  // The oldest call in flight that the service has (or has not) done; with `random`, one the seed
  // draws; `index` ≥ 0: the one at that place among them.
  std::shared_ptr<Call> oldest(Device& dev, bool processed, bool random, int index = -1);
  void take_in(int d, const std::shared_ptr<Call>& call);
  fake::Reply serve(const Call& call);

  // ---- what a configuration holds, as the checks see it ----------------------------------
  struct Held {
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::set<std::string> items;
    std::set<std::string> too_large;  // items too large to sync
  };
  static Held held(const model::Config& c);
  // Applies one edit of `kind` to a configuration, as a page commits it or a user types it into the
  // file: what it did, in words; none when the kind does not apply to it. `n` makes its values
  // unique; `choose` picks the provider or route it acts on.
  std::optional<std::string> apply_edit(model::Config& c, EditKind kind, int n,
                                        const std::function<std::size_t(std::size_t)>& choose,
                                        int value);
  // Records every tracked value that differs between two configurations as an edit of device `d`.
  // `against_account`: changed in the file while closed, on a device that met its account.
  void record_changes(Device& dev, int d, const Held& was, const Held& is,
                      bool against_account = false);
  static std::string order_of(const std::vector<std::string>& ids);
  void refresh_seen(Device& d);
  int record(Device& d, int device, std::string key, std::string member, std::string value);
  static std::map<std::string, std::string> decoded(const std::string& key, const json::value& data,
                                                    const std::string& mail);
  void scan(int account);
  // A crash or a quit whose saves did not hold the sign-in: what it booked is for the next one.
  void unbook(Device& dev);
  void after_event(int d);
  // Running, signed in to an account that still exists, and not refused by the service.
  bool healthy(int d) const;
  // The provider the service holds for `account` under `key`, secrets opened; none when it holds
  // none (or it does not read).
  std::optional<model::Provider> account_copy(int account, const std::string& key) const;
  // The revision and state of every code of the account, as one text.
  std::string share_revisions(int account) const;
  // What the user chose for a code, as the oracles compare it: what it shares and its limits.
  static std::string choice_of(const share::bundle::ShareConfig& c);
  // The user's choice of providers on device `d`: every one (-1), or the mask's (bit i: the i-th
  // provider of its list); -2 draws one. Logged as the event's choice.
  long long choose_providers(Device& dev, long long mask);
  // The place in the device's loaded list of the code the user acts on; none without a list.
  std::optional<std::size_t> choose_row(
      Device& dev, int row,
      const std::function<bool(const engine::shares::ShareView&)>& fits = nullptr);
};

struct Device::HandChange {
  Sim::Impl::Held was;
  Sim::Impl::Held is;
};

// ---- the host: the engine's cloud side of one running device ----------------------------------

class Host final : public engine::CloudHost {
 public:
  Host(Sim::Impl& sim, int d) : sim_(sim), d_(d) {}

  std::mutex mu;
  engine::CloudState st;
  asio::io_context io;
  std::deque<std::shared_ptr<Call>> calls;  // in flight, oldest first
  std::vector<std::string> notes;           // what it logged for the user
  bool pass_running = false;

  std::mutex& state_lock() override { return mu; }
  engine::CloudState& cloud_state() override { return st; }
  acc::Now sync_now() const override { return sim_.clock(sim_.devices[d_]); }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(sync_now().mono));
  }
  std::int64_t now_ms() const override { return sync_now().wall; }
  std::string device_name() override { return sim_.devices[d_].name; }
  share::token::Token new_code() override {
    // Drawn from the seed, so that a run is the same every time.
    for (;;) {
      std::uint8_t payload[24];
      std::string text;
      for (auto& v : payload) {
        v = static_cast<std::uint8_t>(sim_.pick(share::token::kAlphabet.size()));
        text += share::token::kAlphabet[v];
      }
      text += share::token::kAlphabet[share::token::check_value(payload)];
      if (auto token = share::token::Token::parse(text)) {
        sim_.drawn[token->keys().id] = token->keys();
        return *token;
      }
    }
  }
  asio::awaitable<cloud::Outcome<json::value>> post(const engine::CloudCall& sent) override {
    auto call = std::make_shared<Call>();
    call->path = sent.path;
    call->token = sent.token;
    call->body = sent.body;
    call->account = sim_.account_of(sim_.devices[d_]);
    call->device = d_;
    call->sent_at = *sim_.now;
    call->deadline = *sim_.now + kTimeout;
    calls.push_back(call);
    // Named: GCC 12 destroys a temporary made inside a co_await expression twice.
    std::function<void(Resume)> park = [call](Resume r) { call->resume = std::move(r); };
    co_await parked(std::move(park), asio::use_awaitable);
    co_return std::move(*call->answer);
  }
  asio::awaitable<void> pause(std::chrono::milliseconds) override {
    auto call = std::make_shared<Call>();
    call->pause = true;
    calls.push_back(call);
    std::function<void(Resume)> park = [call](Resume r) { call->resume = std::move(r); };
    co_await parked(std::move(park), asio::use_awaitable);
  }
  void note(engine::CloudState&, common::EventLevel, std::string_view, std::string text) override {
    notes.push_back(std::move(text));
  }
  // What the gateway routes with: handed over at start, at every commit, and by the cloud steps
  // whenever a round changes the configuration.
  model::Config gateway;
  void config_taken(engine::CloudState& s) override { gateway = s.config; }
  bool save_now() override;
  void changed() override {}
  void wake_loop() override {}

 private:
  Sim::Impl& sim_;
  int d_;
};

bool Host::save_now() {
  sim_.sim->save(d_);
  std::lock_guard lock(mu);
  return engine::sync_on_disk(st);
}

namespace {

// Rethrows what a device's coroutine ended with: a test fails on it instead of going on.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

asio::awaitable<void> background_pass(Host& h) {
  co_await engine::round_step(h);
  co_await engine::share_step(h);
  h.pass_running = false;
}

template <class T>
asio::awaitable<void> ignore(asio::awaitable<T> task) {
  (void)co_await std::move(task);
}

}  // namespace

Sim::Impl::Impl(std::uint64_t seed, Shape s, std::int64_t* now_ptr)
    : shape(s), rng(seed), cloud(fake::Cloud::InProcess{seed}), now(now_ptr) {
  this->seed = seed;
  cloud.set_clock([now_ptr] { return *now_ptr; });
  devices.resize(static_cast<std::size_t>(shape.devices));
  for (int i = 0; i < shape.devices; ++i) {
    Device& d = devices[static_cast<std::size_t>(i)];
    d.name = "device-" + std::to_string(i);
    d.boot_at = *now - 3'600'000;
    d.disk.wall = [this, i] { return *now + devices[static_cast<std::size_t>(i)].wall_offset; };
  }
}

int Sim::Impl::account_of(const Device& d) const {
  if (!d.app || !d.app->st.sync.signed_in()) return -1;
  const std::string& e = d.app->st.sync.account().email;
  for (int a = 0; a < shape.accounts; ++a)
    if (email(a) == e) return a;
  return -1;
}

void Sim::Impl::check_rules(int d) {
  const auto v = acc::Sync::violations();
  if (v != violations_at_start) {
    fail(fmt::format("the sync state of {} broke a rule (see the log)", devices[d].name));
    violations_at_start = v;
  }
  const Device& dev = devices[d];
  if (!dev.app) return;
  if (auto broken = acc::SyncTesting::broken_rule(dev.app->st.sync))
    fail(dev.name + ": " + *broken);
}

void Sim::Impl::poll(Device& dev) {
  if (!dev.app) return;
  dev.app->io.restart();
  dev.app->io.poll();
}

void Sim::Impl::resume(Device& dev, const std::shared_ptr<Call>& call) {
  auto& calls = dev.app->calls;
  std::erase(calls, call);
  asio::post(dev.app->io, std::move(call->resume));
  poll(dev);
}

// The process ends: whatever waits on the network or a pause gets nowhere, and every coroutine
// runs to its end (nothing it does reaches the disk, which is no longer written).
void Sim::Impl::drain(Device& dev) {
  for (int guard = 0; guard < 10'000 && dev.app && !dev.app->calls.empty(); ++guard) {
    auto call = dev.app->calls.front();
    if (!call->pause) call->answer = cloud::Failure::transport("进程已经结束");
    resume(dev, call);
  }
}

std::shared_ptr<Call> Sim::Impl::oldest(Device& dev, bool processed, bool random, int index) {
  if (!dev.app) return nullptr;
  std::vector<std::shared_ptr<Call>> fit;
  for (const auto& c : dev.app->calls)
    if (!c->pause && c->reply.has_value() == processed) fit.push_back(c);
  if (fit.empty()) return nullptr;
  if (index >= 0) return fit[std::min(static_cast<std::size_t>(index), fit.size() - 1)];
  if (!random) return fit.front();
  const std::size_t i = pick(fit.size());
  choice(std::to_string(i));
  return fit[i];
}

fake::Reply Sim::Impl::serve(const Call& call) {
  fake::Seen seen;
  seen.method = "POST";
  seen.target = call.path;
  seen.headers.emplace_back("content-type", "application/json");
  if (call.token) seen.headers.emplace_back("authorization", "Bearer " + *call.token);
  seen.body = common::json::write(json::value(call.body));
  // A stamp is taken from the account's clock, which is never ahead of the service's.
  if (call.path == "/v1/sync")
    if (const auto* items = call.body.if_contains("items"); items && items->is_array())
      for (const auto& item : replica::entries_from_values(items->get_array()))
        for (const auto& [member, at] : item.stamps)
          if (at > *now)
            fail(fmt::format("a device sent {} of {} stamped {} ms ahead of the service", member,
                             item.key.substr(0, 6), at - *now));
  const auto* id_field = call.body.if_contains("id");
  const std::string id =
      id_field && id_field->is_string() ? std::string(id_field->get_string()) : std::string();
  const auto state_of = [&] {
    const auto r = cloud.share(id);
    if (!r) return std::string("gone");
    const auto* st = r->if_contains("state");
    return st && st->is_string() ? std::string(st->get_string()) : std::string();
  };
  const std::string state_before = id.empty() ? std::string() : state_of();
  fake::Reply reply = cloud.call(seen);
  const bool done = reply.status == 200;
  if (call.path == "/v1/sync" && done && call.device >= 0)
    if (const auto* items = call.body.if_contains("items"); items && items->is_array())
      for (const auto& item : replica::entries_from_values(items->get_array())) {
        if (!item.data) continue;
        for (const auto& [member, value] : decoded(item.key, *item.data, email(call.account)))
          for (auto& r : records)
            if (r.up_at == 0 && r.device == call.device && r.at <= call.sent_at &&
                r.key == item.key && r.member == member && r.value == value)
              r.up_at = *now;
      }
  if (call.path == "/v1/shares/put" && done && !call.body.contains("base_rev")) {
    if (auto keys = drawn.find(id); keys != drawn.end())
      codes.push_back(Code{call.account, keys->first, keys->second, {}, false});
  }
  Code* code = nullptr;
  for (auto& c : codes)
    if (c.id == id) code = &c;
  if (code && call.path.starts_with("/v1/shares/")) {
    const std::string state_after = state_of();
    if (code->deleted && state_after != "gone")
      fail(fmt::format("code {} came back after its deletion ({})", id.substr(0, 6), call.path));
    // A revoked code may still be deleted, never made anything else.
    if (state_before == "revoked" && state_after != "revoked" &&
        !(call.path == "/v1/shares/delete" && state_after == "gone"))
      fail(fmt::format("code {} was revoked and is {} after {}", id.substr(0, 6), state_after,
                       call.path));
    if (call.path == "/v1/shares/delete" && done) code->deleted = true;
    if (call.path == "/v1/shares/put" && done) {
      // A publication carries the user's choice it was made from: a new one is the user's
      // change, which the revision check let through; one taken before and since replaced is a
      // device undoing it.
      const auto* blob = call.body.if_contains("owner_blob");
      const auto settings = share::bundle::open_config(
          email(code->account), blob && blob->is_string() ? std::string(blob->get_string()) : "");
      const std::string choice = settings ? choice_of(*settings) : std::string("unreadable");
      auto& taken = code->choices;
      if (taken.empty() || std::find(taken.begin(), taken.end(), choice) == taken.end())
        taken.push_back(choice);
      else if (choice != taken.back())
        fail(fmt::format(
            "a publication of code {} brought back the user's earlier choice {} over the latest {}",
            id.substr(0, 6), choice, taken.back()));
    }
  }
  if (call.path == "/v1/sync") scan(call.account);
  return reply;
}

// The answer of `call` reaches device `d`, which takes it in.
void Sim::Impl::take_in(int d, const std::shared_ptr<Call>& call) {
  Device& dev = devices[d];
  const bool met_before = dev.app->st.sync.account().met;
  const int account = account_of(dev);
  std::set<std::string> live;
  std::set<std::string> removed;
  if (call->path == "/v1/sync" && call->reply && call->reply->status == 200) {
    boost::system::error_code ec;
    const json::value v = json::parse(call->reply->body, ec);
    if (!ec && v.is_object())
      if (const auto* items = v.as_object().if_contains("items"); items && items->is_array())
        for (const auto& item : replica::entries_from_values(items->get_array())) {
          if (!item.deleted && item.data) live.insert(item.key);
          if (item.deleted) removed.insert(item.key);
        }
  }
  const std::set<std::string> local = held(dev.app->st.config).items;
  std::set<std::string> aged;
  for (const auto& key : local)
    if (dev.aged.contains(key)) aged.insert(key);
  resume(dev, call);
  if (dev.app && !met_before && account >= 0 && account_of(dev) == account &&
      dev.app->st.sync.account().met)
    meetings[account].push_back(
        {*now, std::move(live), local, std::move(removed), std::move(aged)});
}

// ---- what a configuration holds ------------------------------------------------------------

std::string Sim::Impl::order_of(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += id + ",";
  return out;
}

Sim::Impl::Held Sim::Impl::held(const model::Config& c) {
  Held h;
  std::vector<std::string> providers;
  std::vector<std::string> routes;
  for (const auto& p : c.providers) {
    const std::string key = acc::item_key("provider:" + p.id);
    h.items.insert(key);
    h.values[{key, "name"}] = p.name;
    h.values[{key, "note"}] = p.note;
    h.values[{key, "api_keys"}] = p.api_keys.empty() ? std::string() : p.api_keys.front();
    h.values[{key, "base_url"}] = p.base_url;
    h.values[{key, "models"}] = p.models.empty() ? std::string() : p.models.front().id;
    h.values[{key, "enabled"}] = p.enabled ? "on" : "off";
    providers.push_back(p.id);
  }
  for (const auto& r : c.routes) {
    const std::string key = acc::item_key("route:" + r.id);
    h.items.insert(key);
    h.values[{key, "name"}] = r.name;
    h.values[{key, "targets"}] = r.targets.empty() ? std::string() : r.targets.front().model;
    h.values[{key, "strategy"}] = common::json::write(codec::to_value(r.strategy));
    routes.push_back(r.id);
  }
  const std::string& s = acc::settings_key();
  h.too_large = acc::snapshot(c, {}).oversize;
  h.values[{s, "fallback_model"}] = c.settings.fallback_model;
  h.values[{s, "upstream_proxy"}] = c.settings.upstream_proxy;
  h.values[{s, "max_attempts"}] = std::to_string(c.settings.max_attempts);
  h.values[{s, "first_byte_timeout_secs"}] = std::to_string(c.settings.first_byte_timeout_secs);
  h.values[{s, "stream_idle_timeout_secs"}] = std::to_string(c.settings.stream_idle_timeout_secs);
  h.values[{s, "provider_order"}] = order_of(providers);
  h.values[{s, "route_order"}] = order_of(routes);
  const std::string& p = acc::policies_key();
  h.values[{p, "system.text"}] = c.policies.system.text;
  std::string words;
  for (const auto& w : c.policies.mask.words) words += w + ",";
  h.values[{p, "mask.words"}] = words;
  return h;
}

// The edits whose values the device holds become its own knowledge.
void Sim::Impl::refresh_seen(Device& d) {
  if (!d.app) return;
  const Held h = held(d.app->st.config);
  const int self = static_cast<int>(&d - devices.data());
  // Of the edits that made a value, the latest that can have come here. An edit another device
  // made signed out, and no sign-in has booked to an account yet, never left that device, though
  // it may restate a value (a restored copy, a default) this one holds from elsewhere.
  // Nor can one made after the device came to hold the value: it held it from an earlier edit.
  const auto learn = [&](const std::tuple<std::string, std::string, std::string>& made,
                         std::int64_t held_since) {
    const auto it = all_by_value.find(made);
    if (it == all_by_value.end()) return;
    for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
      const Record& r = records[*m];
      if (r.account == -1 && !r.by_service && r.device != self) continue;
      if (r.at > held_since) continue;
      // Another device's edit comes here only through the service, once a write carried it: one
      // still on its maker restating a value this one took in (an item sent whole again) is not
      // where that value came from.
      if (r.device != self && !r.by_service && (r.up_at == 0 || r.up_at > held_since)) continue;
      if (d.seen.insert(r.id).second) d.seen.insert(r.past.begin(), r.past.end());
      return;
    }
  };
  for (const auto& [km, value] : h.values) {
    auto& since = d.holding[km];
    if (since.first != value || since.second == 0) since = {value, *now};
    if (km.second == "provider_order" || km.second == "route_order") continue;
    learn({km.first, km.second, value}, since.second);
  }
  for (const auto& key : h.items)
    learn({key, "@added", key}, std::numeric_limits<std::int64_t>::max());
}

int Sim::Impl::record(Device& d, int device, std::string key, std::string member,
                      std::string value) {
  Record r;
  r.id = static_cast<int>(records.size());
  r.device = device;
  r.account = account_of(d);
  r.key = std::move(key);
  r.member = std::move(member);
  r.value = std::move(value);
  r.at = *now;
  // Stamped right: on the service's time (a reply of this run), or on a wall clock that is right
  // with the skew of the last reply.
  const acc::Sync& sync = d.app->st.sync;
  r.clock_right = acc::SyncTesting::clock(sync).anchored ||
                  std::llabs(d.wall_offset + sync.account().skew_ms) <= kClockSlack;
  // The removal of an item the service holds stamped days ahead goes up above it: its time is
  // lost with its copy's.
  if (r.member == "@removed" && r.account >= 0) {
    const json::object items = cloud.items(email(r.account));
    if (far_keys.contains({r.account, r.key})) {
      r.clock_right = false;
      r.stands = true;
    }
    if (const auto it = items.find(r.key); it != items.end())
      if (const auto item = replica::WireItem::from_value(it->value());
          item && item->edited_at > *now + kDay)
        r.clock_right = false;
  }
  if (sync.account().met) d.stampless = false;
  if (!d.stampless) r.past = d.seen;
  records.push_back(r);
  if (r.member != "@removed" && r.member != "provider_order" && r.member != "route_order" &&
      !few_values(r.member)) {
    by_value[{r.key, r.member, r.value}] = r.id;
    all_by_value[{r.key, r.member, r.value}].push_back(r.id);
  }
  d.seen.insert(r.id);
  d.unsaved.push_back(r.id);
  if (trace) trace(log->size(), std::string(depth * 2 + 2, ' ') + "edit " + describe(r.id));
  return r.id;
}

// The tracked members of one item value, secrets opened with `mail`; "@added" when live.
std::map<std::string, std::string> Sim::Impl::decoded(const std::string& key,
                                                      const json::value& data,
                                                      const std::string& mail) {
  std::map<std::string, std::string> out;
  const auto opened = [&](const json::value* v) -> std::string {
    if (!v || !v->is_string()) return {};
    return acc::open_secret(mail, v->get_string()).value_or(std::string());
  };
  if (!data.is_object()) return out;
  const json::object& o = data.get_object();
  const auto text = [&](std::string_view name) {
    const auto* v = o.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const std::string type = text("type");
  if (type == "provider" || type == "route") {
    out["@added"] = key;
    out["name"] = text("name");
  }
  // The first element of a list member, or its member `name`.
  const auto first = [&](std::string_view list, std::string_view name) -> std::string {
    const auto* v = o.if_contains(list);
    if (!v || !v->is_array() || v->get_array().empty()) return {};
    const auto* e = v->get_array()[0].if_object();
    const auto* m = e ? e->if_contains(name) : nullptr;
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  const auto number = [&](std::string_view name) {
    const auto* v = o.if_contains(name);
    return v && v->is_number() ? common::json::write(*v) : std::string();
  };
  if (type == "provider") {
    out["note"] = text("note");
    const auto* keys = o.if_contains("api_keys");
    if (keys && keys->is_array() && !keys->get_array().empty())
      out["api_keys"] = opened(&keys->get_array()[0]);
    out["base_url"] = text("base_url");
    out["models"] = first("models", "id");
    const auto* enabled = o.if_contains("enabled");
    out["enabled"] = !enabled || !enabled->is_bool() || enabled->get_bool() ? "on" : "off";
  } else if (type == "route") {
    out["targets"] = first("targets", "model");
    if (const auto* st = o.if_contains("strategy")) out["strategy"] = common::json::write(*st);
  } else if (type == "settings") {
    out["fallback_model"] = text("fallback_model");
    out["upstream_proxy"] = opened(o.if_contains("upstream_proxy"));
    out["max_attempts"] = number("max_attempts");
    out["first_byte_timeout_secs"] = number("first_byte_timeout_secs");
    out["stream_idle_timeout_secs"] = number("stream_idle_timeout_secs");
  } else if (type == "policies") {
    const auto* sys = o.if_contains("system");
    if (sys && sys->is_object()) out["system.text"] = opened(sys->get_object().if_contains("text"));
    const auto* mask = o.if_contains("mask");
    const auto* words =
        mask && mask->is_object() ? mask->get_object().if_contains("words") : nullptr;
    std::string joined;
    if (words && words->is_array())
      for (const auto& w : words->get_array()) joined += opened(&w) + ",";
    out["mask.words"] = joined;
  }
  return out;
}

// Notes which edits' values the service holds now for `account`.
void Sim::Impl::scan(int account) {
  if (account < 0) return;
  const std::string mail = email(account);
  for (const auto& kv : cloud.items(mail)) {
    auto item = replica::WireItem::from_value(kv.value());
    if (!item) continue;
    if (item->deleted) {
      // A removal the service holds from well before another was made is not that one: a device
      // that never heard of it removed the item again, and until that removal goes up it has not
      // reached the service (at a quiet point it does not count while its device is away).
      for (auto& r : records)
        if (r.key == item->key && r.member == "@removed" && r.account == account &&
            (!r.clock_right || item->edited_at + kClockSlack >= r.at))
          r.reached = true;
      continue;
    }
    if (!item->data) continue;
    for (const auto& [member, value] : decoded(item->key, *item->data, mail))
      if (auto it = by_value.find({item->key, member, value}); it != by_value.end())
        if (Record& r = records[it->second]; r.account == account || r.account == -1)
          r.reached = true;
  }
}

void Sim::Impl::unbook(Device& dev) {
  for (int id : dev.booked) {
    Record& r = records[static_cast<std::size_t>(id)];
    if (r.account < 0) continue;
    const json::object items = cloud.items(email(r.account));
    if (const auto it = items.find(r.key); it != items.end())
      if (const auto item = replica::WireItem::from_value(it->value())) {
        bool holds = false;
        if (r.member == "@removed") {
          holds = item->deleted;
        } else if (!item->deleted && item->data) {
          const auto values = decoded(item->key, *item->data, email(r.account));
          const auto v = values.find(r.member);
          holds = v != values.end() && v->second == r.value;
        }
        if (holds) r.sent_to.insert(r.account);
      }
    r.account = -1;
  }
  dev.booked.clear();
}

void Sim::Impl::after_event(int d) {
  Device& dev = devices[d];
  if (dev.app) {
    const acc::Sync& sync = dev.app->st.sync;
    const bool met = sync.signed_in() && sync.account().met;
    if (!met || sync.account().email != dev.met_email) {
      dev.aged.insert(dev.met_items.begin(), dev.met_items.end());
      dev.met_items.clear();
      dev.met_email.clear();
    }
    if (met) {
      const Held h = held(dev.app->st.config);
      dev.met_items.clear();
      for (const auto& key : h.items)
        if (!h.too_large.contains(key)) dev.met_items.insert(key);
      dev.met_email = sync.account().email;
    }
  }
  refresh_seen(devices[d]);
  check_rules(d);
}

// ---- the simulation --------------------------------------------------------------------------

Sim::Sim(std::uint64_t seed, Shape shape) : now_(kStart) {
  impl_ = std::make_unique<Impl>(seed, shape, &now_);
  impl_->log = &log_;
  impl_->failures = &failures_;
  impl_->sim = this;
  impl_->violations_at_start = acc::Sync::violations();
  // ZZ_FLEET_TRACE=1 prints every event, those that events run on their way included, with the
  // whole fleet's state before it; ZZ_FLEET_TRACE=2 the events alone. ZZ_FLEET_DUMP=N beside it
  // prints, before event N, each device's event log and every file on its disk.
  if (const char* t = std::getenv("ZZ_FLEET_TRACE"); t && (*t == '1' || *t == '2')) {
    const bool states = *t == '1';
    impl_->trace = [this, states](std::size_t n, const std::string& line) {
      std::printf("%s---- %zu %s\n", states ? dump().c_str() : "", n, line.c_str());
      const char* at = std::getenv("ZZ_FLEET_DUMP");
      if (!at || std::to_string(n) != at) return;
      for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
        const Device& dev = impl_->devices[i];
        if (dev.app)
          for (const auto& note : dev.app->notes)
            std::printf("==== device %zu: %s\n", i, note.c_str());
        for (const auto& [name, f] : dev.disk.files)
          std::printf("==== device %zu %s%s\n%s\n", i, name.c_str(),
                      f.unreadable ? " (unreadable)" : "", f.text ? f.text->c_str() : "(none)");
      }
    };
  }
}

Sim::~Sim() {
  for (auto& dev : impl_->devices) {
    impl_->drain(dev);
    dev.app.reset();
  }
}

bool Sim::running(int d) const { return impl_->devices[d].app != nullptr; }
std::string Sim::file(int d, File f) const {
  const auto& files = impl_->devices[d].disk.files;
  const auto it = files.find(f == File::config    ? kConfig
                             : f == File::account ? kAccount
                                                  : kReplica);
  return it == files.end() || !it->second.text ? std::string() : *it->second.text;
}
const model::Config& Sim::config(int d) const { return impl_->devices[d].app->st.config; }
acc::Sync& Sim::sync(int d) { return impl_->devices[d].app->st.sync; }
std::string Sim::email(int account) const { return impl_->email(account); }
std::vector<std::string> Sim::events(int d) const {
  const auto& dev = impl_->devices[d];
  return dev.app ? dev.app->notes : std::vector<std::string>{};
}
int Sim::calls(int d, const std::string& path) const {
  const auto it = impl_->calls_seen.find({d, path});
  return it == impl_->calls_seen.end() ? 0 : it->second;
}

// ---- the events ------------------------------------------------------------------------------

void Sim::start(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("start {}", d));
  Device& dev = s.devices[d];
  if (dev.app) return;
  dev.disk.writes_left = -1;
  dev.app = std::make_unique<Host>(s, d);
  Host& app = *dev.app;
  const std::string key = "qv-" + std::string(40, static_cast<char>('a' + d));
  const acc::Setup setup{s.boot_id(dev), kTimeout};
  const auto file = dev.hand_change ? s.account_file(dev) : std::nullopt;
  const bool met = file && s.starts_met(dev, *file);
  const bool takes = file && s.takes_hand_edits(dev, *file, met);
  (void)engine::start_files(dev.disk, app.st, s.clock(dev), setup, [&] { return key; });
  app.gateway = app.st.config;
  // What the file was changed to is the user's edit of this moment, for the account signed in
  // now, when the start can tell it from what the application wrote; else it goes.
  if (const auto change = std::exchange(dev.hand_change, nullptr); change && takes) {
    dev.hand_taken = change;
    const std::size_t first = s.records.size();
    s.record_changes(dev, d, change->was, change->is, met);
    for (std::size_t id = first; id < s.records.size(); ++id) {
      Record& r = s.records[id];
      // Stamped when taken in, provisional, whatever the clocks say.
      r.clock_right = false;
      r.by_hand = true;
    }
  }
  s.after_event(d);
}

void Sim::save(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("save {}", d));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  Host& app = *dev.app;
  engine::SyncSave copy;
  {
    std::lock_guard lock(app.mu);
    copy = engine::take_sync_save(app.st);
  }
  const int before = dev.disk.written;
  const std::optional<std::string> replaced = dev.disk.files[kConfig].text;
  const engine::SyncWritten written = engine::write_sync_save(dev.disk, copy);
  // A copy of the file the save replaced, as a user may have kept one.
  if (copy.config && !written.config_failed && replaced) {
    dev.config_copies.push_back(*replaced);
    if (dev.config_copies.size() > 3) dev.config_copies.erase(dev.config_copies.begin());
  }
  // The first file a save writes carries its edits; from then on they outlive a crash.
  if (copy.account && dev.disk.written > before) {
    dev.aged_saved = dev.aged;
    dev.unsaved.clear();
    dev.booked.clear();
    dev.hand_taken.reset();
  }
  {
    std::lock_guard lock(app.mu);
    engine::finish_sync_save(app.st, written);
  }
  s.after_event(d);
}

void Sim::fail_writes(int d, int count) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("fail_writes {} {}", d, count));
  s.devices[d].disk.failing = count;
}

void Sim::quit(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("quit {}", d));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  // What left the machine may still be done by the service.
  for (const auto& call : dev.app->calls)
    if (!call->pause && !call->reply) s.orphans.push_back(Orphan{call});
  s.drain(dev);
  save(d);
  // The quit's last step, as the engine's: the sync file says both files are on the disk.
  {
    std::optional<acc::Saved> closing;
    {
      std::lock_guard lock(dev.app->mu);
      closing = engine::take_closing(dev.app->st);
    }
    if (closing) (void)engine::write_closing(dev.disk, *closing);
  }
  // A save that failed (a full disk) loses what it did not write.
  s.ended(dev);
}

void Sim::kill(int d, int writes, const std::string& left) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("kill {} {}", d, writes));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  if (writes >= 0) {
    dev.disk.writes_left = writes;
    save(d);
  }
  dev.disk.writes_left = 0;
  // A request that left the machine before the process died may still be done: one a line of
  // the history marks "1", or, drawn, one in two.
  std::string drawn;
  for (const auto& call : dev.app->calls) {
    if (call->pause || call->reply) continue;
    const std::size_t i = drawn.size();
    const bool done = i < left.size() ? left[i] == '1' : left.empty() && s.chance(50);
    drawn += done ? '1' : '0';
    if (done) s.orphans.push_back(Orphan{call});
  }
  if (!drawn.empty()) s.choice(drawn);
  s.drain(dev);
  // What was not saved may be gone.
  s.ended(dev);
}

void Sim::Impl::ended(Device& dev) {
  for (int id : dev.unsaved) records[id].optional = true;
  dev.aged = dev.aged_saved;
  dev.met_items.clear();
  dev.met_email.clear();
  unbook(dev);
  dev.unsaved.clear();
  // A change of the file a start took in is still there to take at the next start.
  if (dev.hand_taken) dev.hand_change = std::move(dev.hand_taken);
  dev.app.reset();
}

std::optional<std::string> Sim::Impl::apply_edit(
    model::Config& c, EditKind kind, int n, const std::function<std::size_t(std::size_t)>& choose,
    int value) {
  const std::string num = std::to_string(n);
  const auto add_provider = [&](std::string id) {
    model::Provider p;
    p.id = std::move(id);
    p.name = "provider " + p.id;
    p.base_url = "https://" + p.id + ".example.test/v1";
    p.api_keys = {"sk-" + p.id};
    p.note = "note " + p.id;
    // A model, so that access codes share it.
    p.models.emplace_back();
    p.models.back().id = "m";
    c.providers.push_back(std::move(p));
  };
  const auto provider = [&]() -> model::Provider* {
    return c.providers.empty() ? nullptr : &c.providers[choose(c.providers.size())];
  };
  const auto route = [&]() -> model::Route* {
    return c.routes.empty() ? nullptr : &c.routes[choose(c.routes.size())];
  };
  switch (kind) {
    case EditKind::add_provider:
      if (c.providers.size() >= 6) return std::nullopt;
      add_provider("p" + num);
      return "add provider p" + num;
    case EditKind::remove_provider: {
      if (c.providers.empty()) return std::nullopt;
      const auto i = choose(c.providers.size());
      const std::string id = c.providers[i].id;
      c.providers.erase(c.providers.begin() + static_cast<std::ptrdiff_t>(i));
      return "remove provider " + id;
    }
    case EditKind::rename_provider:
    case EditKind::rotate_key:
    case EditKind::provider_note:
    case EditKind::name_and_note: {
      model::Provider* p = provider();
      if (!p) return std::nullopt;
      std::string first;
      if (kind == EditKind::rename_provider || kind == EditKind::name_and_note) {
        p->name = "provider " + num;
        first = "name";
      }
      if (kind == EditKind::rotate_key) {
        p->api_keys = {"sk-" + num};
        first = "api_keys";
      }
      if (kind == EditKind::provider_note || kind == EditKind::name_and_note) {
        p->note = "note " + num;
        if (first.empty()) first = "note";
      }
      return fmt::format("edit provider {} {}", p->id, first);
    }
    case EditKind::add_route: {
      if (c.routes.size() >= 4) return std::nullopt;
      model::Route r;
      r.id = "r" + num;
      r.name = "route-" + num;
      r.targets = {model::RouteTarget{
          c.providers.empty() ? std::string("p0") : c.providers.front().id, "m", 1}};
      c.routes.push_back(std::move(r));
      return "add route r" + num;
    }
    case EditKind::remove_route: {
      if (c.routes.empty()) return std::nullopt;
      const auto i = choose(c.routes.size());
      const std::string id = c.routes[i].id;
      c.routes.erase(c.routes.begin() + static_cast<std::ptrdiff_t>(i));
      return "remove route " + id;
    }
    case EditKind::rename_route: {
      model::Route* r = route();
      if (!r) return std::nullopt;
      r->name = "route-" + num;
      return "rename route " + r->id;
    }
    case EditKind::move_provider: {
      if (c.providers.size() < 2) return std::nullopt;
      const auto i = choose(c.providers.size() - 1);
      std::swap(c.providers[i], c.providers[i + 1]);
      return "move provider " + c.providers[i + 1].id;
    }
    case EditKind::move_route: {
      if (c.routes.size() < 2) return std::nullopt;
      const auto i = choose(c.routes.size() - 1);
      std::swap(c.routes[i], c.routes[i + 1]);
      return "move route " + c.routes[i + 1].id;
    }
    case EditKind::fallback_model:
      c.settings.fallback_model = "model-" + num;
      return "fallback model";
    case EditKind::upstream_proxy:
      c.settings.upstream_proxy = "http://127.0.0.1:" + std::to_string(2000 + n);
      return "upstream proxy";
    case EditKind::attempts: {
      const std::uint64_t v = value >= 0 ? static_cast<std::uint64_t>(value) : pick(5);
      choice("v" + std::to_string(v));
      c.settings.max_attempts = 1 + static_cast<std::uint32_t>(v);
      return "attempts";
    }
    case EditKind::system_text:
      c.policies.system.text = "be brief " + num;
      return "system text";
    case EditKind::mask_words:
      c.policies.mask.words = {"w" + num};
      return "mask words";
    case EditKind::import_: {
      if (c.providers.size() >= 5) return std::nullopt;
      add_provider("p" + num + "a");
      add_provider("p" + num + "b");
      if (model::Route* r = route()) r->name = "route-" + num;
      c.settings.fallback_model = "model-" + num;
      return "import";
    }
    case EditKind::base_url: {
      model::Provider* p = provider();
      if (!p) return std::nullopt;
      p->base_url = "https://base-" + num + ".example.test/v1";
      return fmt::format("edit provider {} base_url", p->id);
    }
    case EditKind::models: {
      model::Provider* p = provider();
      if (!p) return std::nullopt;
      model::ModelCfg m;
      m.id = "model-" + num;
      p->models.insert(p->models.begin(), std::move(m));
      if (p->models.size() > 3) p->models.pop_back();
      return fmt::format("edit provider {} models", p->id);
    }
    case EditKind::switch_provider: {
      model::Provider* p = provider();
      if (!p) return std::nullopt;
      p->enabled = !p->enabled;
      return fmt::format("switch provider {} {}", p->id, p->enabled ? "on" : "off");
    }
    case EditKind::route_targets: {
      model::Route* r = route();
      if (!r) return std::nullopt;
      const std::string target =
          c.providers.empty() ? std::string("p0") : c.providers[n % c.providers.size()].id;
      r->targets = {model::RouteTarget{target, "upstream-" + num, 1}};
      return fmt::format("edit route {} targets", r->id);
    }
    case EditKind::route_strategy: {
      model::Route* r = route();
      if (!r) return std::nullopt;
      static constexpr model::Strategy kinds[] = {
          model::Strategy::priority, model::Strategy::round_robin, model::Strategy::weighted,
          model::Strategy::fastest, model::Strategy::least_used};
      r->strategy = kinds[static_cast<std::size_t>(n) % std::size(kinds)];
      return fmt::format("edit route {} strategy", r->id);
    }
    case EditKind::timeouts:
      c.settings.first_byte_timeout_secs = 5 + static_cast<std::uint64_t>(n) % 895;
      c.settings.stream_idle_timeout_secs = 10 + static_cast<std::uint64_t>(n) % 1790;
      return "timeouts";
    case EditKind::oversize: {
      model::Provider* p = provider();
      if (!p) return std::nullopt;
      // Too large to sync, or back to a size that syncs.
      if (acc::oversize(acc::provider_item(*p, {}))) {
        p->models.resize(1);
        return fmt::format("shrink provider {}", p->id);
      }
      // As many as a provider may have, named at length: far more than an item may hold.
      while (p->models.size() < 1000) {
        model::ModelCfg m;
        m.id = fmt::format("a-model-with-a-rather-long-name-{}-{:04}", num, p->models.size());
        p->models.push_back(std::move(m));
      }
      return fmt::format("grow provider {} too large to sync", p->id);
    }
    case EditKind::count_:
      break;
  }
  return std::nullopt;
}

void Sim::Impl::record_changes(Device& dev, int d, const Held& was, const Held& is,
                               bool against_account) {
  // An item too large to sync lives in "config.json" alone: an edit of it may go with that file.
  // Once small enough again, the whole of it goes up as an edit of that moment. Made small by a
  // change of the file while the application was closed, on a device that met its account, the
  // start has nothing but the account's copy to tell it from: a member the change left as it was
  // is an edit only where that copy differs, which the checks do not follow.
  const auto recorded = [&](const std::string& key, const std::string& member,
                            const std::string& value, bool kept = false) {
    const int id = record(dev, d, key, member, value);
    if (is.too_large.contains(key) || (kept && against_account)) records[id].optional = true;
  };
  for (const auto& key : is.items)
    if (!was.items.contains(key)) recorded(key, "@added", key);
  for (const auto& key : was.items)
    if (!is.items.contains(key)) recorded(key, "@removed", "");
  for (const auto& [km, v] : is.values) {
    const auto before = was.values.find(km);
    const bool shrunk = was.too_large.contains(km.first) && !is.too_large.contains(km.first);
    const bool kept = before != was.values.end() && before->second == v;
    if (shrunk || !kept) recorded(km.first, km.second, v, kept);
  }
}

void Sim::edit(int d, EditKind kind, int which, int value) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("edit {} {}", d, edit_kind_name(kind)));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  Host& app = *dev.app;
  std::unique_lock lock(app.mu);
  model::Config& c = app.st.config;
  const model::Config before = c;
  const int n = s.next_id++;
  const auto choose = [&](std::size_t size) { return s.take(which, size); };
  const auto what = s.apply_edit(c, kind, n, choose, value);
  if (!what) return;
  s.choice("# " + *what);
  engine::config_committed(app.st, before, s.clock(dev));
  app.gateway = c;
  lock.unlock();
  s.record_changes(dev, d, Impl::held(before), Impl::held(c));
  s.after_event(d);
}

void Sim::sign_in(int d, int account, SignIn how) {
  Impl& s = *impl_;
  const auto ev =
      s.begin(how == SignIn::done ? fmt::format("sign_in {} {}", d, account)
                                  : fmt::format("sign_in {} {} {}", d, account, sign_in_name(how)));
  Device& dev = s.devices[d];
  if (!dev.app || s.deleted_accounts.contains(account)) return;
  const bool was_signed_in = dev.app->st.sync.signed_in();
  // The user asks for a code, and types it (or another) into the engine's sign-in.
  const std::string mail = s.email(account);
  {
    fake::Seen asked;
    asked.method = "POST";
    asked.target = "/v1/auth/send_code";
    asked.headers.emplace_back("content-type", "application/json");
    asked.body = common::json::write(json::value(json::object{{"email", mail}}));
    (void)s.cloud.call(asked);
  }
  const std::string code = how == SignIn::wrong_code ? "000000x" : s.cloud.code_for(mail);
  asio::co_spawn(dev.app->io, ignore(engine::account_verify(*dev.app, mail, code)), rethrow);
  s.poll(dev);
  for (const auto& call : std::vector(dev.app->calls.begin(), dev.app->calls.end()))
    if (call->path == "/v1/auth/verify") {
      call->reply = s.serve(*call);
      call->answer =
          how == SignIn::lost
              ? cloud::Outcome<json::value>(cloud::Failure::transport("connection reset"))
              : cloud::read_reply(static_cast<std::uint16_t>(call->reply->status),
                                  call->reply->body);
      s.resume(dev, call);
    }
  if (!dev.app->st.sync.signed_in() || dev.app->st.sync.account().email != mail ||
      how != SignIn::done) {
    s.after_event(d);
    return;
  }
  // What it edited signed out is for the account it signs in to next.
  if (!was_signed_in)
    for (auto& r : s.records)
      if (r.device == d && r.account == -1 && !r.by_service) {
        r.account = account;
        dev.booked.push_back(r.id);
        // A removal of an item the account holds stamped days ahead goes up above that copy.
        if (r.member == "@removed" && s.far_keys.contains({account, r.key})) {
          r.clock_right = false;
          r.stands = true;
        }
      }
  dev.last_account = account;
  s.poll(dev);
  s.after_event(d);
}

void Sim::sign_out(int d, bool everywhere) {
  Impl& s = *impl_;
  const auto ev = s.begin(everywhere ? fmt::format("sign_out {} everywhere", d)
                                     : fmt::format("sign_out {}", d));
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->st.sync.signed_in()) return;
  asio::co_spawn(dev.app->io, ignore(engine::account_log_out(*dev.app, everywhere)), rethrow);
  s.poll(dev);
  // Leaving this device needs no answer: whatever the service says, it signs out.
  for (const auto& call : std::vector(dev.app->calls.begin(), dev.app->calls.end()))
    if (call->path == "/v1/auth/logout") {
      call->reply = s.serve(*call);
      call->answer =
          cloud::read_reply(static_cast<std::uint16_t>(call->reply->status), call->reply->body);
      s.resume(dev, call);
    }
  s.after_event(d);
}

void Sim::delete_account(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("delete_account {}", d));
  Device& dev = s.devices[d];
  const int account = s.account_of(dev);
  if (account < 0) return;
  asio::co_spawn(dev.app->io, ignore(engine::account_delete(*dev.app)), rethrow);
  s.poll(dev);
  for (const auto& call : std::vector(dev.app->calls.begin(), dev.app->calls.end()))
    if (call->path == "/v1/account/delete") {
      call->reply = s.serve(*call);
      if (call->reply->status == 200) s.deleted_accounts.insert(account);
      call->answer =
          cloud::read_reply(static_cast<std::uint16_t>(call->reply->status), call->reply->body);
      s.resume(dev, call);
    }
  s.after_event(d);
}

void Sim::ask(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("ask {}", d));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  {
    std::lock_guard lock(dev.app->mu);
    dev.app->st.sync.ask();
  }
  s.after_event(d);
}

void Sim::foreground(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("foreground {}", d));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  {
    std::lock_guard lock(dev.app->mu);
    dev.app->st.sync.foreground(s.clock(dev));
  }
  s.after_event(d);
}

void Sim::tick(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("tick {}", d));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  Host& app = *dev.app;
  // The pause before a follow-up round is over.
  for (const auto& call : std::vector(app.calls.begin(), app.calls.end()))
    if (call->pause) {
      s.choice("# follow-up");
      s.resume(dev, call);
      s.after_event(d);
      return;
    }
  if (app.pass_running) return;
  app.pass_running = true;
  asio::co_spawn(app.io, background_pass(app), rethrow);
  s.poll(dev);
  s.after_event(d);
}

void Sim::process(int d, bool random, int index) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("process {}", d));
  Device& dev = s.devices[d];
  auto call = s.oldest(dev, false, random, index);
  if (!call) return;
  const auto* items = call->body.if_contains("items");
  const bool write = items && items->is_array() && !items->get_array().empty();
  s.choice(fmt::format("# {}{}", call->path, write ? " write" : ""));
  ++s.calls_seen[{d, call->path}];
  call->reply = s.serve(*call);
}

void Sim::deliver(int d, bool random, int index) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("deliver {}", d));
  Device& dev = s.devices[d];
  auto call = s.oldest(dev, true, random, index);
  if (!call) return;
  s.choice("# " + call->path);
  call->answer =
      cloud::read_reply(static_cast<std::uint16_t>(call->reply->status), call->reply->body);
  s.take_in(d, call);
  s.after_event(d);
}

void Sim::refuse(int d, Refusal how, int retry_after) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("refuse {} {}", d, refusal_name(how)));
  Device& dev = s.devices[d];
  auto call = s.oldest(dev, false, false);
  if (!call) return;
  fake::Reply r;
  switch (how) {
    case Refusal::busy:
      r.status = 503;
      r.body = R"({"error":"busy"})";
      break;
    case Refusal::retry_later:
      r.status = 500;
      {
        const std::uint64_t after =
            retry_after > 0 ? static_cast<std::uint64_t>(retry_after) : 1 + s.pick(120);
        s.choice(std::to_string(after));
        r.body = R"({"error":"server_error","retry_after":)" + std::to_string(after) + "}";
      }
      break;
    case Refusal::conflict:
      r.status = 409;
      r.body = R"({"error":"conflict"})";
      break;
    case Refusal::session_gone:
      r.status = 401;
      r.body = R"({"error":"unauthorized"})";
      break;
  }
  s.choice("# " + call->path);
  call->reply = r;
  call->answer = cloud::read_reply(static_cast<std::uint16_t>(r.status), r.body);
  s.take_in(d, call);
  s.after_event(d);
}

void Sim::drop(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("drop {}", d));
  Device& dev = s.devices[d];
  if (!dev.app) return;
  std::shared_ptr<Call> call;
  for (const auto& c : dev.app->calls)
    if (!c->pause) {
      call = c;
      break;
    }
  if (!call) return;
  s.choice(fmt::format("# {}{}", call->path, call->reply ? " after the service did it" : ""));
  call->answer = cloud::Failure::transport("connection reset");
  s.take_in(d, call);
  s.after_event(d);
}

void Sim::lose_answer(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("lose_answer {}", d));
  Device& dev = s.devices[d];
  auto call = s.oldest(dev, false, false);
  if (!call) return;
  s.choice("# " + call->path);
  ++s.calls_seen[{d, call->path}];
  call->reply = s.serve(*call);
  call->answer = cloud::Failure::transport("connection reset");
  s.take_in(d, call);
  s.after_event(d);
}

void Sim::orphan(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("orphan {}", d));
  Device& dev = s.devices[d];
  auto call = s.oldest(dev, false, false);
  if (!call) return;
  s.choice("# " + call->path);
  // The device gives up on it as on a time-out; the service may still do it.
  s.orphans.push_back(Orphan{call});
  call->answer = cloud::Failure::transport("timed out");
  s.take_in(d, call);
  s.after_event(d);
}

void Sim::process_orphans() {
  Impl& s = *impl_;
  const auto ev = s.begin("process_orphans");
  if (s.orphans.empty()) return;
  for (auto& o : std::exchange(s.orphans, {}))
    if (!o.call->reply && o.call->deadline > now_) (void)s.serve(*o.call);
}

void Sim::damage(int d, File file, Damage how, const std::string& kind, int which, int value) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("damage {} {} {}", d, file_name(file), damage_name(how)));
  Device& dev = s.devices[d];
  if (dev.app) return;
  const std::string& name = file == File::config    ? kConfig
                            : file == File::account ? kAccount
                                                    : kReplica;
  Stored& f = dev.disk.files[name];
  if (!f.text && !f.unreadable) {
    dev.disk.files.erase(name);
    return;
  }
  const bool by_user =
      how == Damage::hand_edit || how == Damage::hand_edit_older || how == Damage::restore_copy;
  if (by_user && (file != File::config || !f.text)) return;
  if (!by_user && how != Damage::remove && !f.text) return;
  if (!by_user) {
    // What was changed in config.json by hand goes with it.
    if (file == File::config) dev.hand_change.reset();
    if (file == File::account) {
      // Without "account.json" the device no longer knows its account, nor which of its edits
      // the account has not confirmed: those may be lost. The rest the account holds.
      std::set<std::pair<std::string, std::string>> marked;
      if (const auto held = acc::AccountFile::from_json(*f.text)) {
        const auto take = [&](const acc::Ledger& l) {
          for (const auto& [key, marks] : l.journal) {
            if (marks.removal) marked.insert({key, "@removed"});
            for (const auto& [member, mark] : marks.members) marked.insert({key, member});
            if (!marks.members.empty()) marked.insert({key, "@added"});
          }
        };
        take(held->ledger);
        for (const auto& [k, l] : held->parked) take(l);
      }
      // A removal the service held is done though the device never heard so: the service keeps
      // the item removed for every device, whatever the device's files say since (and that the
      // edits it undid stay undone is the checks' part, once a later edit brings the item back).
      for (auto& r : s.records)
        if (r.device == d &&
            (!r.reached || (marked.contains({r.key, r.member}) && r.member != "@removed")))
          r.optional = true;
      // Nor the stamps of what it held: until it meets an account again, an edit it makes on a
      // clock that is behind may be stamped below them, as any edit of a device that knows none.
      dev.stampless = true;
      dev.aged.clear();
      dev.aged_saved.clear();
    }
    switch (how) {
      case Damage::remove:
        dev.disk.files.erase(name);
        break;
      case Damage::cut:
        f.text = f.text->substr(0, f.text->size() / 2);
        break;
      default:
        f.unreadable = true;
        break;
    }
    if (file != File::account) s.earlier_values_lost(d);
    return;
  }
  auto config = model::Config::from_json(*f.text);
  if (!config) return;
  const std::optional<std::string> digest = acc::digest_member(*f.text);
  const Impl::Held before = Impl::held(*config);
  if (how == Damage::restore_copy) {
    // A copy the application wrote before, put back as it was (its digest with it).
    if (dev.config_copies.empty()) return;
    const std::size_t i = s.take(which, dev.config_copies.size());
    const auto copy = model::Config::from_json(dev.config_copies[i]);
    if (!copy) return;
    f.text = dev.config_copies[i];
    *config = *copy;
  } else {
    // The user's edit, typed into the file as it stands: its digest stays as it was.
    static constexpr EditKind typed[] = {
        EditKind::add_provider,   EditKind::remove_provider, EditKind::rename_provider,
        EditKind::rotate_key,     EditKind::provider_note,   EditKind::add_route,
        EditKind::remove_route,   EditKind::rename_route,    EditKind::move_provider,
        EditKind::fallback_model, EditKind::upstream_proxy,  EditKind::attempts,
        EditKind::system_text,    EditKind::mask_words,      EditKind::base_url,
        EditKind::models,         EditKind::switch_provider, EditKind::route_targets,
        EditKind::timeouts};
    EditKind k = EditKind::fallback_model;
    if (const auto named = kind.empty() ? std::nullopt : edit_kind_of(kind))
      k = *named;
    else if (kind.empty())
      k = typed[s.pick(std::size(typed))];
    s.choice(std::string("k=") + edit_kind_name(k));
    const int n = s.next_id++;
    const auto choose = [&](std::size_t size) { return s.take(which, size); };
    if (!s.apply_edit(*config, k, n, choose, value)) return;
    json::value v = codec::to_value(*config);
    if (digest) v.as_object()["synced_digest"] = *digest;
    f.text = common::json::write(v);
  }
  const Impl::Held after = Impl::held(*config);
  if (!dev.hand_change)
    dev.hand_change = std::make_shared<Device::HandChange>(Device::HandChange{before, after});
  else
    dev.hand_change->is = after;
  s.earlier_values_lost(d);
}

void Sim::earlier_files(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("earlier_files {}", d));
  Device& dev = s.devices[d];
  if (dev.app) return;
  const auto it = dev.disk.files.find(kAccount);
  if (it == dev.disk.files.end() || !it->second.text || it->second.unreadable) return;
  const auto file = acc::AccountFile::from_json(*it->second.text);
  if (!file || file->old_edits) return;
  const bool signed_in = !file->account.token.empty();
  const bool met = signed_in && file->account.met;
  // The previous version wrote a signed-in device's edits before its first merge with their plain
  // values, which this one seals: no such file is made here.
  if (signed_in && !met) return;
  json::value v = json::parse(*it->second.text);
  json::object& o = v.as_object();
  // What the previous version did not keep: the replica lived in "replica.json", and the rest
  // did not exist.
  o.erase("replica");
  o.erase("known");
  o.erase("config_outline");
  o.erase("closed");
  o.erase("stale_config_digest");
  if (!met) {
    // Signed out, it kept each edited item's value with its marks.
    if (auto* edits = o.if_contains("edits"); edits && edits->is_object())
      for (auto& [key, e] : edits->as_object()) {
        const auto entry = file->ledger.replica.entries.find(std::string(key));
        if (entry != file->ledger.replica.entries.end() && entry->second.live())
          e.as_object()["value"] = *entry->second.data;
      }
  }
  it->second.text = common::json::write(v);
  if (met) {
    json::value rep = json::parse(file->ledger.replica.to_pretty());
    json::object marker;
    marker["edited_at"] = 0;
    marker["deleted"] = true;
    marker["account"] = acc::parked_key(file->account.email);
    if (file->config_digest) marker["config_digest"] = *file->config_digest;
    rep.as_object()["account"] = std::move(marker);
    dev.disk.files[kReplica].text = common::json::write(rep);
    dev.disk.files[kReplica].unreadable = false;
  }
  // It kept no stamps of the items of an account it left.
  if (!file->known.empty()) dev.stampless = true;
  dev.aged.clear();
  dev.aged_saved.clear();
}

std::optional<acc::AccountFile> Sim::Impl::account_file(const Device& dev) const {
  const auto account = dev.disk.files.find(kAccount);
  if (account == dev.disk.files.end() || !account->second.text || account->second.unreadable)
    return std::nullopt;
  auto file = acc::AccountFile::from_json(*account->second.text);
  if (!file) return std::nullopt;
  return std::move(file).value();
}

bool Sim::Impl::starts_met(const Device& dev, const acc::AccountFile& file) const {
  // An earlier version's files of a met device: its replica is "replica.json".
  if (file.old_edits) return holds_replica_apart(dev, file);
  return !file.account.token.empty() && file.account.met && !file.ledger.replica.entries.empty();
}

bool Sim::Impl::takes_hand_edits(const Device& dev, const acc::AccountFile& file, bool met) const {
  const auto config = dev.disk.files.find(kConfig);
  if (config == dev.disk.files.end() || !config->second.text || config->second.unreadable)
    return false;
  const auto typed = model::Config::from_json(*config->second.text);
  if (!typed) return false;
  if (!met && !file.config_outline) return false;
  const auto written = acc::digest_member(*config->second.text);
  if (file.closed || !file.config_digest || !written) return true;
  if (*written != *file.config_digest) return false;
  // The account file was written while a file typed over with this digest was on the disk: a
  // crash may have left that one behind after a save that gave both files the digest again, and a
  // later hand edit of the file the save wrote cannot be told from it.
  return file.stale_config_digest != written || acc::synced_digest(*typed) == *written;
}

bool Sim::Impl::holds_replica_apart(const Device& dev, const acc::AccountFile& file) const {
  if (file.account.token.empty() || !file.account.met) return false;
  const auto rep = dev.disk.files.find(kReplica);
  if (rep == dev.disk.files.end() || !rep->second.text || rep->second.unreadable) return false;
  const auto apart = acc::ReplicaFile::from_json(*rep->second.text);
  return apart && !apart->replica.entries.empty() &&
         (!apart->account || *apart->account == acc::parked_key(file.account.email));
}

void Sim::Impl::earlier_values_lost(int d) {
  Device& dev = devices[d];
  const auto file = account_file(dev);
  if (!file || !file->old_edits || file->account.token.empty() || !file->account.met) return;
  if (holds_replica_apart(dev, *file)) return;
  // "config.json" holds them when readable and not older than the sync file: a copy with another
  // digest (put back, or left by a save a crash cut short) is not taken for them. Nor are the
  // members typed over by hand since the application wrote it: the start cannot tell those from
  // its own values, and the typed value is the one left.
  bool config_holds = false;
  const auto config = dev.disk.files.find(kConfig);
  if (config != dev.disk.files.end() && config->second.text && !config->second.unreadable &&
      model::Config::from_json(*config->second.text)) {
    const auto written = acc::digest_member(*config->second.text);
    config_holds = !file->config_digest || !written || *written == *file->config_digest;
  }
  if (config_holds && !dev.hand_change) return;
  const auto typed_over = [&](const Record& r) {
    if (!config_holds) return true;
    const Held& was = dev.hand_change->was;
    const Held& is = dev.hand_change->is;
    if (was.items.contains(r.key) != is.items.contains(r.key)) return true;
    if (r.member[0] == '@') return false;
    const auto a = was.values.find({r.key, r.member});
    const auto b = is.values.find({r.key, r.member});
    if (a == was.values.end() || b == is.values.end())
      return (a == was.values.end()) != (b == is.values.end());
    return a->second != b->second;
  };
  int of = -1;
  for (int a = 0; a < shape.accounts; ++a)
    if (email(a) == file->account.email) of = a;
  std::set<std::pair<std::string, std::string>> marked;
  for (const auto& [key, marks] : file->ledger.journal) {
    if (marks.removal) marked.insert({key, "@removed"});
    for (const auto& [member, mark] : marks.members) marked.insert({key, member});
    if (!marks.members.empty()) marked.insert({key, "@added"});
  }
  for (auto& r : records)
    if (r.device == d && r.account == of && (!r.reached || marked.contains({r.key, r.member})) &&
        typed_over(r))
      r.optional = true;
}

void Sim::reboot(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("reboot {}", d));
  Device& dev = s.devices[d];
  if (dev.app) return;
  ++dev.boots;
  dev.boot_at = now_ - 20'000;
}

void Sim::step_clock(int d, std::int64_t ms) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("step_clock {} {}", d, ms));
  s.devices[d].wall_offset += ms;
}

void Sim::set_clock(int d, std::int64_t offset_ms) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("set_clock {} {}", d, offset_ms));
  s.devices[d].wall_offset = offset_ms;
}

void Sim::far_ahead(int account, const std::string& key, bool removal, bool end_of_time) {
  Impl& s = *impl_;
  const auto ev =
      s.begin(fmt::format("far_ahead {} {} {}", account, removal ? 1 : 0, end_of_time ? 1 : 0));
  const json::object items = s.cloud.items(s.email(account));
  if (items.empty()) return;
  auto it = items.begin();
  if (key.empty())
    std::advance(it, static_cast<std::ptrdiff_t>(s.pick(items.size())));
  else
    it = items.find(key);
  if (it == items.end()) return;
  s.choice(std::string(it->key()));
  json::object item = it->value().as_object();
  if (item.contains("deleted")) return;
  // An item at the last time there is stays there: nothing moves it back.
  if (const auto* at = item.if_contains("edited_at");
      at && at->is_int64() && at->as_int64() == std::numeric_limits<std::int64_t>::max())
    return;
  // The settings and the policies are never removed.
  const bool fixed = it->key() == acc::settings_key() || it->key() == acc::policies_key();
  if (removal && fixed) return;
  const std::int64_t ahead =
      end_of_time ? std::numeric_limits<std::int64_t>::max() : now_ + 2 * kDay;
  item["edited_at"] = ahead;
  if (removal) {
    item["deleted"] = true;
    item.erase("data");
  } else if (auto* data = item.if_contains("data"); data && data->is_object()) {
    if (auto* stamps = data->get_object().if_contains("stamps"); stamps && stamps->is_object())
      for (auto& kv : stamps->get_object()) kv.value() = ahead;
  }
  s.cloud.set_item(s.email(account), std::move(item));
  // The stamps of what the item held are gone: which of its edits was the later no longer shows.
  for (auto& r : s.records)
    if (r.key == it->key() && (r.account == account || r.account == -1)) {
      r.clock_right = false;
      r.stamp_lost = true;
      if (r.member == "@removed") r.stands = true;
    }
  s.far_keys.insert({account, it->key()});
  if (removal) {
    // A removal nobody made on a device: it stands, by design, against every copy alike.
    Record r;
    r.id = static_cast<int>(s.records.size());
    r.account = account;
    r.key = it->key();
    r.member = "@removed";
    r.at = now_;
    r.clock_right = false;
    r.by_service = true;
    r.reached = true;
    s.records.push_back(std::move(r));
  }
}

std::string Sim::Impl::choice_of(const share::bundle::ShareConfig& c) {
  std::string providers;
  for (const auto& p : c.providers) providers += p.substr(0, 6) + ",";
  return fmt::format("[{} {} q{} d{} {}]", c.note.empty() ? "-" : c.note,
                     c.all ? std::string("all") : "{" + providers + "}", c.quota, c.max_devices,
                     c.include + "/" + c.exclude);
}

long long Sim::Impl::choose_providers(Device& dev, long long mask) {
  const std::size_t n = std::min<std::size_t>(dev.app->st.config.providers.size(), 8);
  if (mask == -2) mask = n == 0 || chance(30) ? -1 : static_cast<long long>(pick(1ULL << n));
  choice(mask < 0 ? std::string("all") : fmt::format("m{}", mask));
  return mask;
}

std::optional<std::size_t> Sim::Impl::choose_row(
    Device& dev, int row, const std::function<bool(const engine::shares::ShareView&)>& fits) {
  const auto& sh = dev.app->st.shares;
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < sh.rows.size(); ++i)
    if (!fits || fits(sh.rows[i])) places.push_back(i);
  if (!sh.loaded || places.empty()) return std::nullopt;
  const std::size_t i = row >= 0 ? std::min(static_cast<std::size_t>(row), places.size() - 1)
                                 : static_cast<std::size_t>(pick(places.size()));
  choice(fmt::format("r{}", i));
  return places[i];
}

namespace {

// The share form's choice of providers: every one, or those of the mask.
void choose(share::bundle::ShareConfig& form, const model::Config& c, long long mask) {
  form.all = mask < 0;
  form.providers.clear();
  if (form.all) return;
  for (std::size_t i = 0; i < c.providers.size() && i < 8; ++i)
    if ((mask >> i) & 1) form.providers.push_back(c.providers[i].id);
}

}  // namespace

void Sim::share_create(int d, long long providers) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("share_create {}", d));
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->st.sync.signed_in()) return;
  share::bundle::ShareConfig form;
  form.name = "code " + std::to_string(s.codes.size());
  choose(form, dev.app->st.config, s.choose_providers(dev, providers));
  asio::co_spawn(dev.app->io, ignore(engine::create_share(*dev.app, std::move(form))), rethrow);
  s.poll(dev);
  s.after_event(d);
}

void Sim::share_refresh(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("share_refresh {}", d));
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->st.sync.signed_in()) return;
  asio::co_spawn(dev.app->io, ignore(engine::refresh_shares(*dev.app)), rethrow);
  s.poll(dev);
  s.after_event(d);
}

void Sim::share_update(int d, int row, long long providers) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("share_update {}", d));
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->st.sync.signed_in()) return;
  const auto at = s.choose_row(dev, row);
  if (!at) return;
  const auto& listed = dev.app->st.shares.rows[*at];
  // The form opens with the code's settings as listed; the user changes what it shares and its
  // limits, and a note no other change uses names this one.
  share::bundle::ShareConfig form = listed.config;
  const std::string id = listed.id;
  choose(form, dev.app->st.config, s.choose_providers(dev, providers));
  const int n = s.next_id++;
  form.note = fmt::format("change {}", n);
  form.quota = static_cast<std::uint64_t>(n % 3) * 1'000'000;
  form.max_devices = 1 + static_cast<std::uint32_t>(n % 4);
  s.choice("# " + id.substr(0, 6) + " " + Impl::choice_of(form));
  asio::co_spawn(dev.app->io, ignore(engine::update_share(*dev.app, id, std::move(form))), rethrow);
  s.poll(dev);
  s.after_event(d);
}

void Sim::share_state(int d, const std::string& state, int row) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("share_state {} {}", d, state));
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->st.sync.signed_in()) return;
  // The page offers pause, resume and revoke only on a code it does not show revoked.
  const auto at = s.choose_row(dev, row, [](const auto& r) { return r.state != "revoked"; });
  if (!at) return;
  const std::string id = dev.app->st.shares.rows[*at].id;
  s.choice("# " + id.substr(0, 6));
  asio::co_spawn(dev.app->io, ignore(engine::set_share_state(*dev.app, id, state)), rethrow);
  s.poll(dev);
  s.after_event(d);
}

void Sim::share_delete(int d, int row) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("share_delete {}", d));
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->st.sync.signed_in()) return;
  const auto at = s.choose_row(dev, row);
  if (!at) return;
  const std::string id = dev.app->st.shares.rows[*at].id;
  s.choice("# " + id.substr(0, 6));
  asio::co_spawn(dev.app->io, ignore(engine::delete_share(*dev.app, id)), rethrow);
  s.poll(dev);
  s.after_event(d);
}

std::vector<std::string> Sim::bundles(int account) const {
  const Impl& s = *impl_;
  std::vector<std::string> out;
  for (const auto& code : s.codes) {
    if (code.account != account) continue;
    const auto record = s.cloud.share(code.id);
    if (!record) continue;
    const auto* state = record->if_contains("state");
    if (state && state->is_string() && state->get_string() == "revoked") continue;
    const auto* bundle = record->if_contains("bundle");
    if (!bundle || !bundle->is_string()) continue;
    if (auto opened = fake::open_bundle(code.keys.seal, bundle->get_string()))
      out.push_back(std::move(*opened));
  }
  return out;
}

void Sim::advance(std::int64_t ms) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("advance {}", ms));
  now_ += ms;
  // Whatever outlived its time-out is given up on by its device, or never done by the service.
  for (std::size_t d = 0; d < s.devices.size(); ++d) {
    Device& dev = s.devices[d];
    for (int guard = 0; guard < 100 && dev.app; ++guard) {
      std::shared_ptr<Call> late;
      for (const auto& c : dev.app->calls)
        if (!c->pause && c->deadline <= now_) {
          late = c;
          break;
        }
      if (!late) break;
      late->answer = cloud::Failure::transport("timed out");
      s.take_in(static_cast<int>(d), late);
      s.after_event(static_cast<int>(d));
    }
  }
  std::erase_if(s.orphans, [&](const Orphan& o) { return o.call->deadline <= now_; });
}

void Sim::round_trip(int d) {
  Impl& s = *impl_;
  const auto ev = s.begin(fmt::format("round_trip {}", d));
  Device& dev = s.devices[d];
  for (int i = 0; i < 80 && dev.app; ++i) {
    const bool waiting = std::any_of(dev.app->calls.begin(), dev.app->calls.end(),
                                     [](const auto& c) { return !c->pause; });
    if (waiting) {
      process(d);
      deliver(d);
      continue;
    }
    const std::size_t before = dev.app->calls.size();
    const bool paused = before > 0;
    tick(d);
    if (!paused && dev.app && dev.app->calls.size() == before) return;
  }
}

}  // namespace fleet

namespace fleet {

std::vector<std::string> Sim::run() {
  Impl& s = *impl_;
  const int n = s.shape.devices;
  for (int d = 0; d < n; ++d) {
    start(d);
    if (s.chance(85)) sign_in(d, static_cast<int>(s.pick(s.shape.accounts)));
  }
  const auto device = [&] { return static_cast<int>(s.pick(n)); };
  const auto running_device = [&]() -> int {
    for (int tries = 0; tries < 8; ++tries)
      if (int d = device(); running(d)) return d;
    return -1;
  };
  for (int step = 0; step < s.shape.steps; ++step) {
    // Nothing a person or a network does takes no time at all.
    now_ += 1 + static_cast<std::int64_t>(s.pick(20));
    const int roll = static_cast<int>(s.pick(1000));
    int d = running_device();
    if (roll < 250) {
      if (d >= 0)
        edit(d, static_cast<EditKind>(s.pick(static_cast<std::uint64_t>(EditKind::count_))));
    } else if (roll < 390) {
      if (d >= 0) tick(d);
    } else if (roll < 500) {
      if (d >= 0) process(d, s.chance(20));
    } else if (roll < 610) {
      if (d >= 0) deliver(d, s.chance(20));
    } else if (roll < 680) {
      if (d >= 0) save(d);
    } else if (roll < 780) {
      static constexpr std::int64_t steps[] = {50,     400,    2'500,   10'000,
                                               12'000, 61'000, 301'000, 3'600'000};
      advance(steps[s.pick(std::size(steps))]);
    } else if (roll < 795) {
      if (d >= 0) ask(d);
    } else if (roll < 800) {
      if (d >= 0) foreground(d);
    } else if (roll < 835) {
      if (!s.shape.delays || d < 0) continue;
      switch (s.pick(5)) {
        case 0:
          drop(d);
          break;
        case 1:
          lose_answer(d);
          break;
        case 2:
          orphan(d);
          break;
        default:
          refuse(d, static_cast<Refusal>(s.pick(4)));
          break;
      }
    } else if (roll < 845) {
      if (s.shape.delays) process_orphans();
    } else if (roll < 875) {
      const int any = device();
      if (running(any))
        quit(any);
      else
        start(any);
    } else if (roll < 890) {
      if (!s.shape.crashes || d < 0) continue;
      if (s.chance(20))
        fail_writes(d, 1 + static_cast<int>(s.pick(3)));
      else
        kill(d, s.chance(50) ? -1 : static_cast<int>(s.pick(4)));
    } else if (roll < 905) {
      const int any = device();
      if (!s.shape.crashes || running(any)) continue;
      static constexpr Damage hows[] = {Damage::remove,    Damage::cut,       Damage::unreadable,
                                        Damage::hand_edit, Damage::hand_edit, Damage::restore_copy};
      const Damage how = hows[s.pick(std::size(hows))];
      const bool hand = how == Damage::hand_edit || how == Damage::restore_copy;
      const File file = hand || s.chance(60) ? File::config
                        : s.chance(50)       ? File::account
                                             : File::replica;
      damage(any, file, how);
    } else if (roll < 910) {
      const int any = device();
      if (running(any))
        continue;
      else if (s.shape.crashes && s.chance(20))
        earlier_files(any);
      else
        reboot(any);
    } else if (roll < 920) {
      if (!s.shape.clock_steps) continue;
      // Seconds and minutes (a clock a little off, or set by hand), hours (time zones), days.
      static constexpr std::int64_t jumps[] = {3'000,    -3'000,    45'000,    -45'000,
                                               600'000,  -600'000,  3'600'000, -3'600'000,
                                               2 * kDay, -2 * kDay, 0};
      const std::int64_t j = jumps[s.pick(std::size(jumps))];
      if (j == 0)
        set_clock(device(), 0);
      else
        step_clock(device(), j);
    } else if (roll < 945) {
      if (!s.shape.switches || d < 0) continue;
      const int r = static_cast<int>(s.pick(10));
      if (r < 4)
        sign_out(d, s.chance(15));
      else if (r < 9)
        sign_in(d, static_cast<int>(s.pick(s.shape.accounts)),
                s.chance(85)   ? SignIn::done
                : s.chance(50) ? SignIn::wrong_code
                               : SignIn::lost);
      else if (s.chance(30))
        delete_account(d);
    } else if (roll < 955) {
      if (!s.shape.far_ahead) continue;
      const int r = static_cast<int>(s.pick(10));
      far_ahead(static_cast<int>(s.pick(s.shape.accounts)), {}, r == 0, r == 1);
    } else if (roll < 970) {
      if (s.shape.shares && d >= 0) share_create(d, -2);
    } else if (roll < 975) {
      if (s.shape.shares && d >= 0) share_refresh(d);
    } else if (roll < 990) {
      if (!s.shape.shares) continue;
      // The user acts on a code where the share page shows it: a device whose list is loaded;
      // else the page opens on a device whose account has codes, and loads the list; else the
      // user makes a code where there is something to share.
      d = -1;
      int opens = -1;
      int makes = -1;
      for (int i = 0, from = device(); i < n && d < 0; ++i) {
        const int e = (from + i) % n;
        const Device& dev = s.devices[e];
        if (!dev.app || !dev.app->st.sync.signed_in()) continue;
        if (dev.app->st.shares.loaded && !dev.app->st.shares.rows.empty())
          d = e;
        else if (opens < 0 && std::any_of(s.codes.begin(), s.codes.end(), [&](const auto& c) {
                   return c.account == s.account_of(dev) && !c.deleted;
                 }))
          opens = e;
        else if (makes < 0 && !dev.app->st.config.providers.empty())
          makes = e;
      }
      if (d < 0) {
        if (opens >= 0)
          share_refresh(opens);
        else if (makes >= 0)
          share_create(makes, -2);
        continue;
      }
      // The user's own acts on a code; revocation and deletion end it, so they come less often.
      const int r = static_cast<int>(s.pick(20));
      if (r < 10)
        share_update(d);
      else if (r < 14)
        share_state(d, "paused");
      else if (r < 17)
        share_state(d, "active");
      else if (r < 19)
        share_state(d, "revoked");
      else
        share_delete(d);
    } else {
      settle();
    }
  }
  return heal_and_check();
}

namespace {

// A value as a failure names it: its start.
std::string brief(std::string text) {
  if (text.size() > 160) text = text.substr(0, 160) + "…";
  return text;
}

// The items of a configuration as the checks compare them: every synced item, the settings item
// without its orders (compared apart, as the configuration's own orders).
replica::Items comparable(const model::Config& c, const std::string& email) {
  replica::Items items = acc::snapshot(c, email).items;
  auto& s = items[acc::settings_key()];
  if (auto* o = s.if_object()) {
    o->erase("provider_order");
    o->erase("route_order");
  }
  return items;
}

// The ids of an order text ("a,b,") that are also in `other`, in order.
std::vector<std::string> common_ids(const std::string& order, const std::string& other) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t comma = text.find(','); comma != std::string::npos;
         from = comma + 1, comma = text.find(',', from))
      out.push_back(text.substr(from, comma - from));
    return out;
  };
  const auto theirs = split(other);
  const std::set<std::string> in_other(theirs.begin(), theirs.end());
  std::vector<std::string> out;
  for (auto& id : split(order))
    if (in_other.contains(id)) out.push_back(std::move(id));
  return out;
}

}  // namespace

std::optional<model::Provider> Sim::Impl::account_copy(int account, const std::string& key) const {
  const json::object items = cloud.items(email(account));
  const auto it = items.find(key);
  if (it == items.end()) return std::nullopt;
  const auto item = replica::WireItem::from_value(it->value());
  if (!item || item->deleted || !item->data || !item->data->is_object()) return std::nullopt;
  json::value data = *item->data;
  data.as_object().erase("type");
  auto p = codec::from_value<model::Provider>(data);
  if (!p) return std::nullopt;
  for (auto& k : p->api_keys)
    if (auto plain = acc::open_secret(email(account), k)) k = *plain;
  return std::move(p).value();
}

bool Sim::Impl::healthy(int d) const {
  const Device& dev = devices[d];
  return dev.app && dev.app->st.sync.signed_in() && !dev.app->st.sync.round().expired &&
         !deleted_accounts.contains(account_of(dev));
}

std::string Sim::Impl::share_revisions(int account) const {
  std::string out;
  for (const auto& code : codes)
    if (code.account == account)
      if (const auto r = cloud.share(code.id))
        out += common::json::write(r->at("rev")) + common::json::write(r->at("state")) + " ";
  return out;
}

bool Sim::quiet_down(int cycles) {
  Impl& s = *impl_;
  std::map<int, std::string> versions;
  int quiet = 0;
  for (int cycle = 0; cycle < cycles && quiet < 2; ++cycle) {
    // A session the service refused: the user signs in again, as the account page asks.
    for (int d = 0; d < s.shape.devices; ++d) {
      const Device& dev = s.devices[d];
      const int account = s.account_of(dev);
      if (account >= 0 && !s.deleted_accounts.contains(account) && dev.app->st.sync.round().expired)
        sign_in(d, account);
    }
    advance(301'000);
    for (int d = 0; d < s.shape.devices; ++d)
      if (s.healthy(d)) round_trip(d);
    for (int d = 0; d < s.shape.devices; ++d)
      if (running(d)) save(d);
    std::map<int, std::string> now_versions;
    for (int a = 0; a < s.shape.accounts; ++a)
      now_versions[a] = s.cloud.version(s.email(a)) + " " + s.share_revisions(a);
    bool settled = now_versions == versions;
    for (int d = 0; d < s.shape.devices; ++d)
      if (s.healthy(d) && s.devices[d].app->st.sync.pending()) settled = false;
    quiet = settled ? quiet + 1 : 0;
    versions = std::move(now_versions);
  }
  return quiet >= 2;
}

std::vector<std::string> Sim::heal_and_check() {
  Impl& s = *impl_;
  const auto ev = s.begin("heal");
  process_orphans();
  for (int d = 0; d < s.shape.devices; ++d) start(d);
  // Into every account a device has edits parked for, until the account holds them; then back
  // into the account it last used.
  for (int d = 0; d < s.shape.devices; ++d) {
    Device& dev = s.devices[d];
    // Until the account signed in holds what this device has for it.
    const auto deliver = [&] {
      for (int i = 0; i < 12; ++i) {
        // A session the service refused: the user signs in again, as the account page asks.
        if (const int now_in = s.account_of(dev); now_in >= 0 && dev.app->st.sync.round().expired)
          sign_in(d, now_in);
        if (!s.healthy(d)) break;
        advance(301'000);
        round_trip(d);
        if (acc::SyncTesting::ledger(dev.app->st.sync).journal.empty()) break;
      }
    };
    // Signing in elsewhere on the way changes which account it last used.
    const int last = dev.last_account;
    if (const int now_in = s.account_of(dev); now_in >= 0 && now_in != last) deliver();
    for (int a = 0; a < s.shape.accounts; ++a) {
      if (a == last || s.deleted_accounts.contains(a)) continue;
      const auto& parked = acc::SyncTesting::parked(dev.app->st.sync);
      if (!parked.contains(acc::parked_key(s.email(a)))) continue;
      sign_in(d, a);
      deliver();
    }
    if (last >= 0 && !s.deleted_accounts.contains(last) && s.account_of(dev) != last)
      sign_in(d, last);
    if (dev.app->st.sync.round().expired) ask(d);
  }
  if (!quiet_down(40)) s.fail("the fleet did not settle: the service's version kept moving");
  for (int d = 0; d < s.shape.devices; ++d) {
    const Device& dev = s.devices[d];
    for (int a = 0; a < s.shape.accounts; ++a)
      if (!s.deleted_accounts.contains(a) && a != s.account_of(dev) &&
          acc::SyncTesting::parked(dev.app->st.sync).contains(acc::parked_key(s.email(a))))
        s.fail(fmt::format("{} still holds edits parked for account {} after signing in to it",
                           dev.name, a));
  }
  check_accounts(true);
  return failures_;
}

void Sim::settle() {
  Impl& s = *impl_;
  const auto ev = s.begin("settle");
  if (quiet_down(12)) check_accounts(false);
}

void Sim::check_accounts(bool final) {
  Impl& s = *impl_;
  // Every running device's gateway routes with the configuration the device holds.
  for (const auto& dev : s.devices) {
    if (!dev.app) continue;
    const auto synced = [](const model::Config& c) {
      return std::make_tuple(c.providers, c.routes, c.policies,
                             model::SyncedSettings::of(c.settings));
    };
    if (synced(dev.app->gateway) != synced(dev.app->st.config))
      s.fail(dev.name + "'s gateway routes with a configuration the device no longer holds");
  }
  for (int a = 0; a < s.shape.accounts; ++a) {
    if (s.deleted_accounts.contains(a)) continue;
    std::vector<int> members;
    for (int d = 0; d < s.shape.devices; ++d)
      if (s.healthy(d) && s.account_of(s.devices[d]) == a &&
          s.devices[d].app->st.sync.account().met)
        members.push_back(d);
    if (members.empty()) continue;
    const std::string mail = s.email(a);
    // An item the service holds at the last time there is (a broken service) no device can
    // replace: each keeps its own copy, as the README says.
    std::set<std::string> frozen;
    for (const auto& kv : s.cloud.items(mail))
      if (const auto item = replica::WireItem::from_value(kv.value());
          item && item->edited_at == std::numeric_limits<std::int64_t>::max())
        frozen.insert(item->key);
    // A provider or route too large to sync stays on its device, beside the copy the account
    // keeps: the checks of what devices hold alike leave it out, as the items above.
    std::set<std::string> too_large;
    for (int d : members)
      for (const auto& key : acc::snapshot(s.devices[d].app->st.config, {}).oversize)
        too_large.insert(key);
    const auto thaw = [&](replica::Items items) {
      for (const auto& key : frozen) items.erase(key);
      for (const auto& key : too_large) items.erase(key);
      return items;
    };

    // Every device of the account holds what the others hold, in the same order, and what the
    // service holds.
    const model::Config& first = s.devices[members.front()].app->st.config;
    const replica::Items want = thaw(comparable(first, mail));
    const Impl::Held held = Impl::held(first);
    for (int d : members) {
      const model::Config& c = s.devices[d].app->st.config;
      if (const replica::Items have = thaw(comparable(c, mail)); have != want) {
        std::string diff;
        for (const auto& [k, v] : want)
          if (!have.contains(k) || have.at(k) != v)
            diff += " " + k.substr(0, 6) +
                    (have.contains(k) ? ":" + brief(common::json::write(v)) + " vs " +
                                            brief(common::json::write(have.at(k)))
                                      : std::string(" missing"));
        for (const auto& [k, v] : have)
          if (!want.contains(k)) diff += " " + k.substr(0, 6) + " extra";
        s.fail(fmt::format("{} and {} disagree on account {}:{}", s.devices[members.front()].name,
                           s.devices[d].name, a, diff));
      }
      const Impl::Held theirs = Impl::held(c);
      const auto order = [&](const Impl::Held& h, const char* member, std::string_view prefix) {
        std::string out;
        for (const auto& id : common_ids(h.values.at({acc::settings_key(), member}),
                                         h.values.at({acc::settings_key(), member})))
          if (const std::string k = acc::item_key(std::string(prefix) + id);
              !frozen.contains(k) && !too_large.contains(k))
            out += id + ",";
        return out;
      };
      for (const char* member : {"provider_order", "route_order"}) {
        const std::string_view prefix = member[0] == 'p' ? "provider:" : "route:";
        if (!frozen.contains(acc::settings_key()) &&
            order(theirs, member, prefix) != order(held, member, prefix))
          s.fail(fmt::format("{} and {} order their {} otherwise: {} vs {}",
                             s.devices[members.front()].name, s.devices[d].name, member,
                             order(held, member, prefix), order(theirs, member, prefix)));
      }
    }
    replica::Items service;
    for (const auto& kv : s.cloud.items(mail)) {
      auto item = replica::WireItem::from_value(kv.value());
      if (!item || item->deleted || !item->data) continue;
      service[item->key] = replica::canonical(*item->data);
    }
    if (auto it = service.find(acc::settings_key()); it != service.end())
      if (auto* o = it->second.if_object()) {
        o->erase("provider_order");
        o->erase("route_order");
      }
    service = thaw(std::move(service));
    if (service != want) {
      std::string diff;
      for (const auto& [k, v] : want)
        if (!service.contains(k) || service.at(k) != v) diff += " device-only:" + k.substr(0, 6);
      for (const auto& [k, v] : service)
        if (!want.contains(k)) diff += " service-only:" + k.substr(0, 6);
      s.fail(fmt::format("the service's items of account {} differ from its devices':{}", a, diff));
    }

    // Every value held is one no edit made after applying it should have replaced, and every item
    // held or gone was kept or removed by an edit nobody replaced knowingly.
    std::map<std::pair<std::string, std::string>, std::vector<int>> by_member;
    std::map<std::string, std::vector<int>> by_item;
    for (const auto& r : s.records) {
      if (r.account != a || frozen.contains(r.key) || too_large.contains(r.key)) continue;
      // An edit that may be gone (a crash, a damaged file) counts only when it is there. Once
      // healed, every other edit has reached its account (its maker signed in to it); at a quiet
      // point within a history, those of the devices settled in the account have, and so has a
      // removal the service held, whatever became of its maker since: it undid the edits it was
      // later than, also once another device's later edit brings the item back as that device
      // held it. (A value the service held may have been made again since, by another edit.)
      const bool stays = final || r.by_service || (r.reached && r.member == "@removed") ||
                         std::find(members.begin(), members.end(), r.device) != members.end();
      if (r.optional || !stays) {
        if (r.member == "@removed") {
          if (held.items.contains(r.key)) continue;
        } else if (r.member == "@added") {
          if (!held.items.contains(r.key)) continue;
        } else if (r.member == "provider_order" || r.member == "route_order") {
          // An order is there as far as the ids it shares with the order held go.
          const std::string& v = held.values.at({r.key, r.member});
          if (common_ids(r.value, v) != common_ids(v, r.value)) continue;
        } else {
          auto v = held.values.find({r.key, r.member});
          if (v == held.values.end() || v->second != r.value) continue;
        }
      }
      if (r.member != "provider_order" && r.member != "route_order") by_item[r.key].push_back(r.id);
      if (r.member[0] != '@') by_member[{r.key, r.member}].push_back(r.id);
    }
    // A member edit its own item's removal was made after no longer stands: an item that comes
    // back (a concurrent edit elsewhere outlived the removal) comes back as that edit had it. So
    // with a removal made without knowing the edit but that may be the later of the two (too
    // close to call, or a clock wrong).
    const auto may_follow = [&](const Record& removal, const Record& edit) {
      if (removal.past.contains(edit.id)) return true;
      if (edit.past.contains(removal.id)) return false;
      return !removal.clock_right || !edit.clock_right || removal.at + kClockSlack >= edit.at;
    };
    // Those taken out: no longer owed, but their values may still stand (the removal may have
    // been the earlier after all).
    std::map<std::pair<std::string, std::string>, std::vector<int>> maybe_undone;
    for (auto& [km, ids] : by_member)
      std::erase_if(ids, [&, &km = km](int id) {
        const auto removals = by_item.find(km.first);
        if (removals == by_item.end()) return false;
        const bool undone =
            std::any_of(removals->second.begin(), removals->second.end(), [&](int x) {
              return s.records[x].member == "@removed" && may_follow(s.records[x], s.records[id]);
            });
        if (undone) maybe_undone[km].push_back(id);
        return undone;
      });
    const auto leaves = [&](const std::vector<int>& ids) {
      std::vector<int> out;
      for (int id : ids) {
        bool replaced = false;
        for (int other : ids)
          if (other != id && s.records[other].past.contains(id)) replaced = true;
        if (!replaced || s.records[id].stands) out.push_back(id);
      }
      return out;
    };
    // With both clocks right, the later of two edits nobody made knowing the other wins (two made
    // within the time an answer may travel are too close to call).
    const auto latest_must_win = [&](const std::vector<int>& ls, int winner, std::string what) {
      if (ls.size() < 2 || winner < 0) return;
      int top = ls.front();
      for (int id : ls)
        if (s.records[id].at > s.records[top].at) top = id;
      if (winner == top || !s.records[top].clock_right || !s.records[winner].clock_right) return;
      if (s.records[top].at - s.records[winner].at <= kClockSlack) return;
      s.fail(fmt::format("{}: with both clocks right the later edit {} lost to {}", what,
                         s.describe(top), s.describe(winner)));
    };
    for (const auto& [key, ids] : by_item) {
      const bool live =
          held.items.contains(key) || key == acc::settings_key() || key == acc::policies_key();
      const auto ls = leaves(ids);
      bool allowed = ls.empty();
      int winner = -1;
      for (int id : ls) {
        const bool removes = s.records[id].member == "@removed";
        if (removes != live) {
          allowed = true;
          if (winner < 0 || s.records[id].at > s.records[winner].at) winner = id;
        }
      }
      // A device that still had the item met the account after its removal: it came back, unless
      // it had the item from an account before and kept its stamps, and the removal was plainly
      // later than every edit of the item (clocks right, no copy stamped days ahead).
      const auto plainly_last = [&](const Record& removal) {
        if (!removal.clock_right || removal.by_service) return false;
        for (int acc = 0; acc < s.shape.accounts; ++acc)
          if (s.far_keys.contains({acc, key})) return false;
        return std::all_of(s.records.begin(), s.records.end(), [&](const Record& x) {
          return x.id == removal.id || x.key != key ||
                 (x.clock_right && !x.stamp_lost && x.at + kClockSlack < removal.at);
        });
      };
      bool revived = false;
      if (live)
        for (const auto& m : s.meetings[a])
          for (int id : ls)
            if (s.records[id].member == "@removed" && m.at >= s.records[id].at &&
                m.local.contains(key) && !m.live.contains(key) &&
                !(m.aged.contains(key) && m.removed.contains(key) && plainly_last(s.records[id])))
              revived = true;
      allowed = allowed || revived;
      if (!allowed) {
        std::string standing;
        for (int id : ls) standing += " " + s.describe(id);
        s.fail(
            fmt::format("account {}: item {} is {} though the edits left standing say otherwise:{}",
                        a, key.substr(0, 6), live ? "there" : "gone", standing));
      }
      if (!revived)
        for (int id : ls)
          if ((s.records[id].member == "@removed") == live)
            latest_must_win({id, winner}, winner, "item " + key.substr(0, 6));
    }
    for (const auto& [km, ids] : by_member) {
      if (!held.items.contains(km.first) && km.first != acc::settings_key() &&
          km.first != acc::policies_key())
        continue;
      const auto v = held.values.find(km);
      if (v == held.values.end()) continue;
      const auto ls = leaves(ids);
      if (km.second == "provider_order" || km.second == "route_order") {
        // An order stands when some edit left standing made it, as far as the ids both know go;
        // or one that only edits whose stamps were lost to a copy stamped days ahead replaced: a
        // device's copy of it, which still has its stamp, beats them.
        const auto unbeaten = [&](int id) {
          return std::find(ls.begin(), ls.end(), id) != ls.end() ||
                 std::none_of(ids.begin(), ids.end(), [&](int other) {
                   return other != id && s.records[other].past.contains(id) &&
                          !s.records[other].stamp_lost;
                 });
        };
        const bool made = std::any_of(ids.begin(), ids.end(), [&](int id) {
          return unbeaten(id) && common_ids(s.records[id].value, v->second) ==
                                     common_ids(v->second, s.records[id].value);
        });
        if (!ls.empty() && !made) {
          std::string standing;
          for (int id : ls) standing += " " + s.describe(id);
          s.fail(fmt::format("account {}: the {} \"{}\" is no order an edit left standing made:{}",
                             a, km.second, v->second, standing));
        }
        continue;
      }
      if (few_values(km.second)) {
        // A value many edits make alike names none of them: it stands when an edit left standing
        // made it, and, with both clocks right, when no such edit is later than every one that
        // made it.
        std::vector<int> makers;
        for (int id : ls)
          if (s.records[id].value == v->second) makers.push_back(id);
        // An edit a removal may have undone made it, and no edit replaced it knowingly: the
        // removal was the earlier, and the edit stands, the latest maker when it is the latest (a
        // copy put back by hand, taken in at a start, is later than any edit the device held).
        if (const auto u = maybe_undone.find(km); u != maybe_undone.end())
          for (int id : u->second)
            if (s.records[id].value == v->second &&
                std::none_of(ids.begin(), ids.end(), [&](int other) {
                  return s.records[other].past.contains(id) && !s.records[other].stamp_lost;
                }))
              makers.push_back(id);
        // An edit only edits whose stamps a copy far ahead took replaced made it: those count as
        // the earliest there are, and a device's copy of it, still stamped, beats them.
        if (makers.empty())
          for (int id : ids)
            if (s.records[id].value == v->second &&
                std::none_of(ids.begin(), ids.end(), [&](int other) {
                  return s.records[other].past.contains(id) && !s.records[other].stamp_lost;
                }))
              makers.push_back(id);
        if (!ls.empty() && makers.empty()) {
          std::string standing;
          for (int id : ls) standing += " " + s.describe(id);
          s.fail(
              fmt::format("account {}: {} of {} holds \"{}\", which no edit left standing "
                          "made:{}",
                          a, km.second, km.first.substr(0, 6), v->second, standing));
        }
        if (!makers.empty()) {
          int winner = makers.front();
          for (int id : makers)
            if (s.records[id].at > s.records[winner].at) winner = id;
          for (int id : ls) latest_must_win({id, winner}, winner, km.second + " of " + km.first);
        }
        continue;
      }
      const auto it = s.by_value.find({km.first, km.second, v->second});
      if (it == s.by_value.end()) {
        if (!ls.empty())
          s.fail(
              fmt::format("account {}: {} of {} holds \"{}\", which no edit made, and edit {} is "
                          "lost",
                          a, km.second, km.first.substr(0, 6), v->second, s.describe(ls.front())));
        continue;
      }
      // Nothing of another account: a value edited there comes only with an item this account
      // did not hold when a device met it, or went up to this one before a crash took the
      // sign-in that sent it (the device, knowing no account, takes it to the next).
      const auto could_come = [&](const Record& r) {
        if (r.account < 0 || r.account == a || r.sent_to.contains(a)) return true;
        for (const auto& m : s.meetings[a])
          if (m.at >= r.at && !m.live.contains(r.key)) return true;
        return false;
      };
      // The edit that made the value: of those that did, the latest left standing in this
      // account, else the latest of this account, else the latest that can have come to it from
      // another (a later edit of another account may restate the value after it came), else the
      // latest.
      int winner = it->second;
      {
        const auto& made = s.all_by_value.at({km.first, km.second, v->second});
        const auto ours = [&](int id) {
          return s.records[id].account == a || s.records[id].account == -1;
        };
        const auto standing = [&](int id) {
          return std::find(ls.begin(), ls.end(), id) != ls.end();
        };
        const auto latest = [&](auto&& fits) {
          for (auto m = made.rbegin(); m != made.rend(); ++m)
            if (fits(*m)) return *m;
          return -1;
        };
        if (int w = latest([&](int id) { return ours(id) && standing(id); }); w >= 0)
          winner = w;
        else if (int o = latest(ours); o >= 0)
          winner = o;
        else if (int c = latest([&](int id) { return could_come(s.records[id]); }); c >= 0)
          winner = c;
      }
      if (std::find(ls.begin(), ls.end(), winner) == ls.end()) {
        int later = -1;
        for (int id : ids)
          if (s.records[id].past.contains(winner) && !s.records[id].stamp_lost) later = id;
        if (later >= 0)
          s.fail(fmt::format(
              "account {}: {} of {} holds edit {} though edit {} replaced it knowingly", a,
              km.second, km.first.substr(0, 6), s.describe(winner), s.describe(later)));
      }
      for (int id : ls) latest_must_win({id, winner}, winner, km.second + " of " + km.first);
      if (const Record& r = s.records[winner]; !could_come(r))
        s.fail(fmt::format("account {}: {} of {} holds edit {} made in another account", a,
                           km.second, km.first.substr(0, 6), s.describe(r.id)));
    }

    // Every access code's holders get what the owner's devices hold, under the settings the user
    // gave it last; a paused code's as well, which its holders find again on its resumption.
    for (const auto& code : s.codes) {
      if (code.account != a) continue;
      const auto record = s.cloud.share(code.id);
      if (code.deleted && record)
        s.fail(
            fmt::format("account {}: code {} is back after its deletion", a, code.id.substr(0, 6)));
      if (!record) continue;
      const auto text = [&](std::string_view name) {
        const auto* v = record->if_contains(name);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
      };
      if (text("state") == "revoked") continue;
      const auto settings = share::bundle::open_config(mail, text("owner_blob"));
      if (!settings) {
        s.fail(fmt::format("account {}: code {} has settings its owner cannot open", a,
                           code.id.substr(0, 6)));
        continue;
      }
      if (!code.choices.empty() && Impl::choice_of(*settings) != code.choices.back())
        s.fail(fmt::format("account {}: code {} holds the choice {}, the user's latest is {}", a,
                           code.id.substr(0, 6), Impl::choice_of(*settings), code.choices.back()));
      // What every device of the account holds alike: not the items each keeps its own copy of;
      // for a provider too large to sync on a device, the account's copy, which the others hold.
      model::Config shared = first;
      std::erase_if(shared.providers, [&](const auto& p) {
        return frozen.contains(acc::item_key("provider:" + p.id));
      });
      for (auto it = shared.providers.begin(); it != shared.providers.end();) {
        const std::string key = acc::item_key("provider:" + it->id);
        if (!too_large.contains(key)) {
          ++it;
          continue;
        }
        const auto copy = s.account_copy(a, key);
        if (copy) {
          *it = *copy;
          ++it;
        } else {
          it = shared.providers.erase(it);
        }
      }
      std::erase_if(shared.routes,
                    [&](const auto& r) { return frozen.contains(acc::item_key("route:" + r.id)); });
      if (frozen.contains(acc::settings_key())) {
        shared.settings.fallback_model.clear();
        const auto by_id = [](const auto& x, const auto& y) { return x.id < y.id; };
        std::stable_sort(shared.providers.begin(), shared.providers.end(), by_id);
        std::stable_sort(shared.routes.begin(), shared.routes.end(), by_id);
      }
      const share::bundle::Bundle bundle = settings->bundle(shared);
      const auto opened = fake::open_bundle(code.keys.seal, text("bundle"));
      if (bundle.providers.empty()) {
        // Its holders keep the last bundle while what it shared is only switched off or without
        // models; a provider it shared that is gone takes the code away.
        const auto& named = settings->bundle_providers;
        const bool gone = std::any_of(named.begin(), named.end(), [&](const std::string& id) {
          return std::none_of(first.providers.begin(), first.providers.end(),
                              [&](const auto& p) { return p.id == id; });
        });
        if (gone || named.empty())
          s.fail(
              fmt::format("account {}: code {} shares nothing, a provider it shared is gone, "
                          "and it is still active",
                          a, code.id.substr(0, 6)));
        continue;
      }
      if (!opened || *opened != bundle.to_compact())
        s.fail(fmt::format(
            "account {}: the holders of code {} have the bundle {} ({}), the owner's devices give "
            "{} ({} providers)",
            a, code.id.substr(0, 6), settings->bundle_fp, opened ? "opens" : "does not open",
            settings->fingerprint(shared), bundle.providers.size()));
    }

    if (!final) continue;
    // A quiet round and share step: the version and the codes stay.
    const std::string version = s.cloud.version(mail);
    const std::string revisions = s.share_revisions(a);
    advance(301'000);
    for (int d : members) round_trip(d);
    if (s.cloud.version(mail) != version)
      s.fail(fmt::format("account {}: the service's version moved once the fleet was quiet", a));
    if (s.share_revisions(a) != revisions)
      s.fail(fmt::format("account {}: a code was published again once the fleet was quiet", a));
  }
}

std::string Sim::dump() const {
  const Impl& s = *impl_;
  std::string out;
  for (const auto& dev : s.devices) {
    out += dev.name + (dev.app ? "" : " (not running)") + "\n";
    if (!dev.app) continue;
    const acc::Sync& sync = dev.app->st.sync;
    out += "  account " + sync.account().email + (sync.account().met ? " met" : "") +
           (sync.round().expired ? " expired" : "") + " " + sync.round().error + "\n";
    const auto ledger = [&](const acc::Ledger& l, const std::string& what) {
      for (const auto& [key, e] : l.replica.entries) {
        out += fmt::format("  {} {} @{}{}:", what, key.substr(0, 6), e.edited_at - kStart,
                           e.deleted ? " deleted" : "");
        const auto marks = l.journal.find(key);
        const auto flags = [&](const std::string& m) {
          if (marks == l.journal.end()) return std::string();
          const acc::Mark* mark = marks->second.find(m);
          if (!mark) return std::string();
          return std::string(mark->sent ? "(sent)" : "(mine)") +
                 (mark->provisional ? "(prov)" : "");
        };
        if (e.deleted) out += flags({});
        for (const auto& [m, at] : e.stamps)
          if (m == "fallback_model" || m == "name" || m == "mask.words" || m == "upstream_proxy" ||
              m == "provider_order" || !flags(m).empty())
            out += fmt::format(" {}@{}{}", m, at - kStart, flags(m));
        out += "\n";
      }
    };
    ledger(acc::SyncTesting::ledger(sync), "ledger");
    for (const auto& [k, p] : acc::SyncTesting::parked(sync)) ledger(p, "parked " + k.substr(0, 4));
    out += "  fallback_model=" + dev.app->st.config.settings.fallback_model + "\n";
    for (const auto& call : dev.app->calls)
      out += "  in flight: " + (call->pause ? std::string("pause") : call->path) +
             (call->reply ? " (done)" : "") + "\n";
  }
  for (int a = 0; a < s.shape.accounts; ++a) {
    out += "service " + s.email(a) + " " + s.cloud.version(s.email(a)) + "\n";
    for (const auto& kv : s.cloud.items(s.email(a))) {
      auto item = replica::WireItem::from_value(kv.value());
      if (!item) continue;
      out += fmt::format("  {} @{}{}:", item->key.substr(0, 6), item->edited_at - kStart,
                         item->deleted ? " deleted" : "");
      for (const auto& [m, at] : item->stamps)
        if (m == "fallback_model" || m == "name" || m == "mask.words" || m == "upstream_proxy" ||
            m == "provider_order")
          out += fmt::format(" {}@{}", m, at - kStart);
      out += "\n";
    }
  }
  return out;
}

}  // namespace fleet

namespace fleet {

namespace {

constexpr const char* kEditKinds[] = {
    "add_provider",  "remove_provider", "rename_provider", "rotate_key",   "provider_note",
    "name_and_note", "add_route",       "remove_route",    "rename_route", "move_provider",
    "move_route",    "fallback_model",  "upstream_proxy",  "attempts",     "system_text",
    "mask_words",    "import",          "base_url",        "models",       "switch_provider",
    "route_targets", "route_strategy",  "timeouts",        "oversize"};
static_assert(std::size(kEditKinds) == static_cast<std::size_t>(EditKind::count_));
constexpr const char* kDamages[] = {"remove",          "cut",         "unreadable", "hand_edit",
                                    "hand_edit_older", "restore_copy"};
constexpr const char* kFiles[] = {"config", "account", "replica"};
constexpr const char* kRefusals[] = {"busy", "retry_later", "conflict", "session_gone"};
constexpr const char* kSignIns[] = {"done", "wrong_code", "lost"};

template <std::size_t N>
std::optional<int> index_of(const char* const (&names)[N], const std::string& name) {
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<int>(i);
  return std::nullopt;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] == '#') break;
    const std::size_t j = line.find(' ', i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    i = j == std::string::npos ? line.size() : j;
  }
  return out;
}

}  // namespace

const char* edit_kind_name(EditKind kind) { return kEditKinds[static_cast<int>(kind)]; }
std::optional<EditKind> edit_kind_of(const std::string& name) {
  const auto i = index_of(kEditKinds, name);
  if (!i) return std::nullopt;
  return static_cast<EditKind>(*i);
}
const char* damage_name(Damage how) { return kDamages[static_cast<int>(how)]; }
const char* file_name(File file) { return kFiles[static_cast<int>(file)]; }
const char* refusal_name(Refusal how) { return kRefusals[static_cast<int>(how)]; }
const char* sign_in_name(SignIn how) { return kSignIns[static_cast<int>(how)]; }

std::optional<History> History::parse(const std::string& text) {
  History h;
  bool seeded = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "seed" && w.size() == 2) {
      h.seed = std::strtoull(w[1].c_str(), nullptr, 10);
      seeded = true;
    } else if (w[0] == "shape") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string name = w[i].substr(0, eq);
        const int v = std::atoi(w[i].c_str() + eq + 1);
        if (name == "devices")
          h.shape.devices = v;
        else if (name == "accounts")
          h.shape.accounts = v;
        else if (name == "steps")
          h.shape.steps = v;
        else if (name == "clock_steps")
          h.shape.clock_steps = v != 0;
        else if (name == "far_ahead")
          h.shape.far_ahead = v != 0;
        else if (name == "crashes")
          h.shape.crashes = v != 0;
        else if (name == "switches")
          h.shape.switches = v != 0;
        else if (name == "delays")
          h.shape.delays = v != 0;
        else if (name == "shares")
          h.shape.shares = v != 0;
        else
          return std::nullopt;
      }
    } else if (w[0][0] == '@') {
      h.events.push_back(line);
    } else {
      return std::nullopt;
    }
  }
  if (!seeded) return std::nullopt;
  return h;
}

std::string Sim::script() const {
  const Impl& s = *impl_;
  const Shape& sh = s.shape;
  std::string out = fmt::format("seed {}\n", s.seed);
  out += fmt::format(
      "shape devices={} accounts={} steps={} clock_steps={} far_ahead={} crashes={} switches={} "
      "delays={} shares={}\n",
      sh.devices, sh.accounts, sh.steps, sh.clock_steps ? 1 : 0, sh.far_ahead ? 1 : 0,
      sh.crashes ? 1 : 0, sh.switches ? 1 : 0, sh.delays ? 1 : 0, sh.shares ? 1 : 0);
  for (const auto& line : log_) out += line + "\n";
  return out;
}

std::vector<std::string> Sim::play(const std::vector<std::string>& events) {
  for (const auto& line : events) {
    const auto w = words(line);
    if (w.size() < 2 || w[0].size() < 2 || w[0][0] != '@') {
      failures_.push_back("a history line that does not read: " + line);
      return failures_;
    }
    const std::int64_t at = kStart + std::strtoll(w[0].c_str() + 1, nullptr, 10);
    now_ = std::max(now_, at);
    const std::string& name = w[1];
    const auto arg = [&](std::size_t i, long long fallback = -1) -> long long {
      return i + 2 < w.size() ? std::strtoll(w[i + 2].c_str(), nullptr, 10) : fallback;
    };
    const auto text = [&](std::size_t i) { return i + 2 < w.size() ? w[i + 2] : std::string(); };
    const int d = static_cast<int>(arg(0, 0));
    bool known = true;
    if (name == "start")
      start(d);
    else if (name == "quit")
      quit(d);
    else if (name == "kill")
      kill(d, static_cast<int>(arg(1)), text(2));
    else if (name == "save")
      save(d);
    else if (name == "fail_writes")
      fail_writes(d, static_cast<int>(arg(1, 1)));
    else if (name == "edit") {
      const auto kind = index_of(kEditKinds, text(1));
      if (!kind) {
        known = false;
      } else {
        int which = -1;
        int value = -1;
        for (std::size_t i = 2; i + 2 < w.size(); ++i) {
          if (w[i + 2][0] == 'v')
            value = std::atoi(w[i + 2].c_str() + 1);
          else
            which = std::atoi(w[i + 2].c_str());
        }
        edit(d, static_cast<EditKind>(*kind), which, value);
      }
    } else if (name == "sign_in") {
      const auto how = text(2).empty() ? std::optional<int>(0) : index_of(kSignIns, text(2));
      if (how)
        sign_in(d, static_cast<int>(arg(1, 0)), static_cast<SignIn>(*how));
      else
        known = false;
    } else if (name == "sign_out")
      sign_out(d, text(1) == "everywhere");
    else if (name == "delete_account")
      delete_account(d);
    else if (name == "ask")
      ask(d);
    else if (name == "foreground")
      foreground(d);
    else if (name == "tick")
      tick(d);
    else if (name == "process")
      process(d, false, static_cast<int>(arg(1)));
    else if (name == "deliver")
      deliver(d, false, static_cast<int>(arg(1)));
    else if (name == "refuse") {
      const auto how = index_of(kRefusals, text(1));
      if (how)
        refuse(d, static_cast<Refusal>(*how), static_cast<int>(arg(2, 0)));
      else
        known = false;
    } else if (name == "drop")
      drop(d);
    else if (name == "lose_answer")
      lose_answer(d);
    else if (name == "orphan")
      orphan(d);
    else if (name == "process_orphans")
      process_orphans();
    else if (name == "damage") {
      const auto file = index_of(kFiles, text(1));
      const auto how = index_of(kDamages, text(2));
      std::string kind;
      int which = -1;
      int value = -1;
      for (std::size_t i = 3; i + 2 < w.size(); ++i) {
        const std::string& t = w[i + 2];
        if (t.rfind("k=", 0) == 0)
          kind = t.substr(2);
        else if (t[0] == 'v')
          value = std::atoi(t.c_str() + 1);
        else
          which = std::atoi(t.c_str());
      }
      if (file && how)
        damage(d, static_cast<File>(*file), static_cast<Damage>(*how), kind, which, value);
      else
        known = false;
    } else if (name == "reboot")
      reboot(d);
    else if (name == "step_clock")
      step_clock(d, arg(1, 0));
    else if (name == "set_clock")
      set_clock(d, arg(1, 0));
    else if (name == "far_ahead")
      far_ahead(d, text(3), arg(1, 0) != 0, arg(2, 0) != 0);
    else if (name == "advance")
      advance(arg(0, 0));
    else if (name == "round_trip")
      round_trip(d);
    else if (name.starts_with("share_") && name != "share_refresh") {
      // The choices: "r<place in the list>", "m<providers' mask>" or "all"; a history written
      // before codes shared some providers only has none, and shares every provider.
      int row = -1;
      long long providers = -1;
      for (std::size_t i = name == "share_state" ? 2 : 1; i + 2 < w.size(); ++i) {
        const std::string& t = w[i + 2];
        if (t[0] == 'r')
          row = std::atoi(t.c_str() + 1);
        else if (t[0] == 'm')
          providers = std::atoll(t.c_str() + 1);
      }
      if (name == "share_create")
        share_create(d, providers);
      else if (name == "share_update")
        share_update(d, row, providers);
      else if (name == "share_state")
        share_state(d, text(1), row);
      else if (name == "share_delete")
        share_delete(d, row);
      else
        known = false;
    } else if (name == "share_refresh")
      share_refresh(d);
    else if (name == "heal")
      return heal_and_check();
    else if (name == "settle")
      settle();
    else if (name == "earlier_files")
      earlier_files(d);
    else
      known = false;
    if (!known) {
      failures_.push_back("a history line that does not read: " + line);
      return failures_;
    }
  }
  return failures_;
}

}  // namespace fleet
