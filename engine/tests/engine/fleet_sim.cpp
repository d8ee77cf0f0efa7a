#include "fleet_sim.hpp"

#include "cloud/client.hpp"
#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/items.hpp"
#include "engine/account/secrets.hpp"
#include "model/config_json.hpp"
#include "share/sealed.hpp"
#include "share/token.hpp"
#include "support/holder.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace fleet {

namespace acc = engine::account;
namespace json = boost::json;

namespace {

constexpr std::int64_t kStart = 1'750'000'000'000;
constexpr std::int64_t kTimeout = 15'000;
constexpr std::int64_t kDay = 24LL * 3600 * 1000;
// How far a device's account clock may trail the service's after a reply: the time its answer
// travelled, at most the time-out.
constexpr std::int64_t kClockSlack = kTimeout + 1'000;
constexpr const char* kConfig = "config.json";
constexpr const char* kAccount = "account.json";
constexpr const char* kReplica = "replica.json";

}  // namespace

namespace parts {

// One state file on a device's disk.
struct File {
  std::optional<std::string> text;  // none: not there
  bool unreadable = false;
  std::int64_t modified = 0;  // the device's wall clock when last written
};

// A request a device sent and has not yet had answered.
struct Flight {
  acc::RoundRequest request;
  int account = -1;
  acc::Now sent;
  std::int64_t deadline = 0;  // true time: the device gives up then
  bool processed = false;
  std::optional<cloud::Outcome<cloud::Synced>> answer;
};

// A request the device gave up on, which the service may still do before its deadline.
struct Orphan {
  acc::RoundRequest request;
  std::int64_t deadline = 0;
  int account = -1;
};

// The running application.
struct App {
  acc::Sync sync;
  model::Config config;
  bool config_dirty = false;
  bool config_writable = true;
  bool account_writable = true;
  std::optional<Flight> flight;
  bool again = false;  // a follow-up round runs at the next step
  // The access codes as the last refresh of the list gave them; `listed` once one succeeded since
  // start or sign-in.
  std::vector<engine::shares::ShareView> rows;
  bool listed = false;
};

struct Device {
  std::string name;
  std::map<std::string, File> disk;
  std::optional<App> app;
  std::int64_t wall_offset = 0;
  std::int64_t boot_at = 0;  // true time of the boot
  int boots = 0;
  // Edits this device has applied, by the values it holds (and what those edits had applied).
  std::set<int> seen;
  // Edits made since the last complete save.
  std::vector<int> unsaved;
  bool expired_account = false;  // its account was deleted while it was signed in
  // An edit made by hand to config.json while the application was closed, not yet taken in.
  std::optional<int> hand_edit;
};

// One edit of one member (or the item's removal, member "@removed"; its addition, "@added").
struct Record {
  int id = 0;
  int device = 0;
  int account = -1;  // -1: made signed out, for whichever account the device meets next
  std::string key;
  std::string member;
  std::string value;
  std::int64_t at = 0;  // true time
  bool clock_right = true;
  std::set<int> past;
  // Not sure to outlive a crash: it may be gone, and then it never happened.
  bool optional = false;
  // Its value reached the service at some point.
  bool reached = false;
};

}  // namespace parts

using namespace parts;

struct Sim::Impl {
  Shape shape;
  std::mt19937_64 rng;
  fake::Cloud cloud;
  std::vector<Device> devices;
  std::vector<Record> records;
  std::map<std::tuple<std::string, std::string, std::string>, int> by_value;
  // Per account: when a device met it, which keys the account held live then, and which items the
  // device's configuration held (a meeting brings back an item the account removed that the
  // device still has, by design).
  struct Meeting {
    std::int64_t at = 0;
    std::set<std::string> live;
    std::set<std::string> local;
  };
  std::map<int, std::vector<Meeting>> meetings;
  std::set<int> deleted_accounts;
  std::vector<Orphan> orphans;
  // Every access code created, with the keys its holders open its bundle with.
  struct Code {
    int account = -1;
    std::string id;
    share::token::Keys keys;
  };
  std::vector<Code> codes;
  int next_id = 1;
  std::int64_t* now = nullptr;
  std::vector<std::string>* log = nullptr;
  std::vector<std::string>* failures = nullptr;
  std::uint64_t violations_at_start = 0;

  Impl(std::uint64_t seed, Shape s, std::int64_t* now_ptr)
      : shape(s), rng(seed), cloud(fake::Cloud::InProcess{seed}), now(now_ptr) {
    cloud.set_clock([now_ptr] { return *now_ptr; });
    for (int i = 0; i < shape.devices; ++i) {
      Device d;
      d.name = "device-" + std::to_string(i);
      d.boot_at = *now - 3'600'000;
      devices.push_back(std::move(d));
    }
  }

  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string email(int account) const { return "account" + std::to_string(account) + "@sim.test"; }
  int account_of(const Device& d) const {
    if (!d.app || !d.app->sync.signed_in()) return -1;
    const std::string& e = d.app->sync.account().email;
    for (int a = 0; a < shape.accounts; ++a)
      if (email(a) == e) return a;
    return -1;
  }
  acc::Now clock(const Device& d) const { return {*now + d.wall_offset, *now - d.boot_at}; }
  std::string boot_id(const Device& d) const { return d.name + "-boot-" + std::to_string(d.boots); }

  void note(std::string line) {
    log->push_back(std::move(line));
    if (trace) trace(log->size(), log->back());
  }
  std::function<void(std::size_t, const std::string&)> trace;
  std::string describe(int id) const {
    const Record& r = records[id];
    return fmt::format("#{} ({} {} {}=\"{}\" in account {} at +{} ms{})", id,
                       devices[r.device].name, r.key.substr(0, 6), r.member, r.value, r.account,
                       r.at - kStart, r.optional ? ", may be lost" : "");
  }
  void fail(std::string what) {
    failures->push_back(fmt::format("after event {}: {}", log->size(), std::move(what)));
  }
  void check_rules(int d) {
    const auto v = acc::Sync::violations();
    if (v != violations_at_start) {
      fail(fmt::format("the sync state of {} broke a rule (see the log)", devices[d].name));
      violations_at_start = v;
    }
    if (!devices[d].app) return;
    if (auto broken = acc::SyncTesting::broken_rule(devices[d].app->sync, clock(devices[d])))
      fail(devices[d].name + ": " + *broken);
  }

  // ---- what a configuration holds, as the checks see it ----------------------------------

  // Every tracked member's value by (item key, member), and the keys of the providers and routes.
  struct Held {
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::set<std::string> items;
  };
  static Held held(const model::Config& c) {
    Held h;
    for (const auto& p : c.providers) {
      const std::string key = acc::item_key("provider:" + p.id);
      h.items.insert(key);
      h.values[{key, "name"}] = p.name;
      h.values[{key, "note"}] = p.note;
      h.values[{key, "api_keys"}] = p.api_keys.empty() ? std::string() : p.api_keys.front();
    }
    for (const auto& r : c.routes) {
      const std::string key = acc::item_key("route:" + r.id);
      h.items.insert(key);
      h.values[{key, "name"}] = r.name;
    }
    const std::string& s = acc::settings_key();
    h.values[{s, "fallback_model"}] = c.settings.fallback_model;
    h.values[{s, "upstream_proxy"}] = c.settings.upstream_proxy;
    const std::string& p = acc::policies_key();
    h.values[{p, "system.text"}] = c.policies.system.text;
    std::string words;
    for (const auto& w : c.policies.mask.words) words += w + ",";
    h.values[{p, "mask.words"}] = words;
    return h;
  }

  // The edits whose values the device holds become its own knowledge.
  void refresh_seen(Device& d) {
    if (!d.app) return;
    const Held h = held(d.app->config);
    for (const auto& [km, value] : h.values) {
      auto it = by_value.find({km.first, km.second, value});
      if (it == by_value.end()) continue;
      if (d.seen.insert(it->second).second)
        d.seen.insert(records[it->second].past.begin(), records[it->second].past.end());
    }
    for (const auto& key : h.items) {
      auto it = by_value.find({key, "@added", key});
      if (it != by_value.end() && d.seen.insert(it->second).second)
        d.seen.insert(records[it->second].past.begin(), records[it->second].past.end());
    }
  }

  int record(Device& d, int device, std::string key, std::string member, std::string value) {
    Record r;
    r.id = static_cast<int>(records.size());
    r.device = device;
    r.account = account_of(d);
    r.key = std::move(key);
    r.member = std::move(member);
    r.value = std::move(value);
    r.at = *now;
    r.clock_right = d.wall_offset == 0;
    r.past = d.seen;
    records.push_back(r);
    if (r.member != "@removed") by_value[{r.key, r.member, r.value}] = r.id;
    d.seen.insert(r.id);
    d.unsaved.push_back(r.id);
    return r.id;
  }

  // ---- files ------------------------------------------------------------------------------

  void write(Device& d, const std::string& name, const std::optional<std::string>& text) {
    File& f = d.disk[name];
    if (f.unreadable) return;
    f.text = text;
    f.modified = *now + d.wall_offset;
  }

  // One save pass; with `writes` ≥ 0, the process dies after that many files.
  bool save(Device& d, int writes) {
    App& app = *d.app;
    std::vector<acc::FileWrite> files;
    if (app.sync.dirty() && app.account_writable) files = app.sync.save(app.config).writes();
    if (app.config_dirty && app.config_writable) {
      files.push_back({kConfig, acc::config_text(app.config)});
      app.config_dirty = false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (writes >= 0 && static_cast<int>(i) >= writes) return false;
      write(d, files[i].name, files[i].text);
    }
    return true;
  }

  // ---- the network ------------------------------------------------------------------------

  fake::Reply post(const std::string& path, const std::string& token, const json::object& body) {
    fake::Seen seen;
    seen.method = "POST";
    seen.target = path;
    seen.headers.emplace_back("content-type", "application/json");
    if (!token.empty()) seen.headers.emplace_back("authorization", "Bearer " + token);
    seen.body = common::json::write(json::value(body));
    return cloud.call(seen);
  }

  // The tracked members of one item value, secrets opened with `mail`; "@added" when live.
  static std::map<std::string, std::string> decoded(const std::string& key, const json::value& data,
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
    if (type == "provider") {
      out["note"] = text("note");
      const auto* keys = o.if_contains("api_keys");
      if (keys && keys->is_array() && !keys->get_array().empty())
        out["api_keys"] = opened(&keys->get_array()[0]);
    } else if (type == "settings") {
      out["fallback_model"] = text("fallback_model");
      out["upstream_proxy"] = opened(o.if_contains("upstream_proxy"));
    } else if (type == "policies") {
      const auto* sys = o.if_contains("system");
      if (sys && sys->is_object())
        out["system.text"] = opened(sys->get_object().if_contains("text"));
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
  void scan(int account) {
    if (account < 0) return;
    const std::string mail = email(account);
    for (const auto& kv : cloud.items(mail)) {
      auto item = replica::WireItem::from_value(kv.value());
      if (!item) continue;
      if (item->deleted) {
        for (auto& r : records)
          if (r.key == item->key && r.member == "@removed" && r.account == account)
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

  // Whether a record's value is in the replica file a device holds.
  bool in_replica_file(const Device& d, const Record& r) const {
    const auto f = d.disk.find(kReplica);
    const auto a = d.disk.find(kAccount);
    if (f == d.disk.end() || !f->second.text || a == d.disk.end() || !a->second.text) return false;
    auto rep = acc::ReplicaFile::from_json(*f->second.text);
    auto file = acc::AccountFile::from_json(*a->second.text);
    if (!rep || !file) return false;
    const auto e = rep->replica.entries.find(r.key);
    if (e == rep->replica.entries.end()) return false;
    if (r.member == "@removed") return e->second.deleted;
    if (!e->second.live()) return false;
    const auto values = decoded(r.key, *e->second.data, file->account.email);
    const auto v = values.find(r.member);
    return v != values.end() && v->second == r.value;
  }

  // ---- access codes, as the engine's share steps make their calls ---------------------------

  // Whether the share step runs on this device: it waits for the account's first merge.
  static bool shares_ready(const Device& d) {
    return d.app && d.app->sync.signed_in() && !d.app->sync.round().expired &&
           d.app->sync.account().met;
  }

  static cloud::Outcome<json::value> answer(const fake::Reply& r) {
    return cloud::read_reply(static_cast<std::uint16_t>(r.status), r.body);
  }

  // The list's refresh; false when it failed.
  bool list_codes(Device& d) {
    App& app = *d.app;
    const std::string mail = app.sync.account().email;
    auto listed =
        cloud::share_list_of(answer(post("/v1/shares", app.sync.account().token, json::object{})));
    if (!listed) return false;
    const std::int64_t skew = listed->time - (*now + d.wall_offset);
    std::vector<engine::shares::ShareView> rows;
    for (auto& record : listed->shares)
      rows.push_back(engine::shares::view_of(std::move(record), mail, skew, listed->time / 1000));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    app.sync.listed(rows, mail, app.config);
    app.rows = std::move(rows);
    app.listed = true;
    return true;
  }

  // The revisions and states of the account's codes, as one text.
  std::string share_revisions(int account) const {
    std::string out;
    for (const auto& code : codes)
      if (code.account == account)
        if (const auto r = cloud.share(code.id))
          out += common::json::write(r->at("rev")) + common::json::write(r->at("state")) + " ";
    return out;
  }

  enum class Put : std::uint8_t { done, nothing_shared, stale, failed };

  // One publication of a code's bundle under the configuration as it is now.
  Put publish(Device& d, std::optional<std::int64_t> base_rev, const std::string& id,
              share::bundle::ShareConfig config, const share::token::Keys& keys) {
    App& app = *d.app;
    const std::string mail = app.sync.account().email;
    const share::bundle::Bundle bundle = config.bundle(app.config);
    if (bundle.providers.empty()) return Put::nothing_shared;
    config.bundle_fp = config.fingerprint(app.config);
    auto sealed = share::bundle::seal_bundle(keys.seal, bundle);
    if (!sealed) return Put::failed;
    const auto put = answer(
        post("/v1/shares/put", app.sync.account().token,
             cloud::put_share_body(id, share::bundle::seal_config(mail, config), sealed.value(),
                                   config.max_devices, config.expires_at * 1000, base_rev)));
    if (put) {
      std::int64_t rev = 0;
      if (const auto* o = put->if_object())
        if (const auto* r = o->if_contains("rev"); r && r->is_int64()) rev = r->as_int64();
      std::vector<std::string> providers;
      for (const auto& p : bundle.providers) providers.push_back(p.id);
      app.sync.published(mail, id, rev, config.bundle_fp, std::move(providers));
      return Put::done;
    }
    if (const auto* e = put.error().service(); e && e->code == "stale") {
      app.sync.publish_refused(mail);
      (void)list_codes(d);
      return Put::stale;
    }
    return Put::failed;
  }

  cloud::Outcome<cloud::Synced> sync_call(const acc::RoundRequest& req) {
    const fake::Reply r =
        post("/v1/sync", req.token, cloud::sync_body(req.items, req.version, req.device));
    return cloud::synced_of(cloud::read_reply(static_cast<std::uint16_t>(r.status), r.body));
  }
};

Sim::Sim(std::uint64_t seed, Shape shape) : now_(kStart) {
  impl_ = std::make_unique<Impl>(seed, shape, &now_);
  impl_->log = &log_;
  impl_->failures = &failures_;
  impl_->violations_at_start = acc::Sync::violations();
  // ZZ_FLEET_TRACE=1 prints every event with the whole fleet's state before it.
  if (const char* t = std::getenv("ZZ_FLEET_TRACE"); t && *t == '1')
    impl_->trace = [this](std::size_t n, const std::string& line) {
      std::printf("%s---- %zu %s\n", dump().c_str(), n, line.c_str());
    };
}

Sim::~Sim() = default;

bool Sim::running(int d) const { return impl_->devices[d].app.has_value(); }
const model::Config& Sim::config(int d) const { return impl_->devices[d].app->config; }
acc::Sync& Sim::sync(int d) { return impl_->devices[d].app->sync; }
std::string Sim::email(int account) const { return impl_->email(account); }

// ---- the events ------------------------------------------------------------------------------

void Sim::start(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (dev.app) return;
  s.note(fmt::format("start({})", d));
  acc::Loaded files;
  model::Config config = model::Config::make_default();
  const File& c = dev.disk[kConfig];
  // The file may be set aside (erased) below.
  const bool config_unreadable = c.unreadable;
  if (c.unreadable) {
    files.config = acc::FileState::unreadable;
  } else if (c.text) {
    auto read = model::Config::from_json(*c.text);
    if (read) {
      config = std::move(read).value();
      files.config = acc::FileState::read;
      files.config_digest = acc::digest_member(*c.text);
      files.config_modified = c.modified;
    } else {
      files.config = acc::FileState::set_aside;
      dev.disk.erase(kConfig);
    }
  }
  bool key_created = false;
  if (config.settings.local_key.empty()) {
    config.settings.local_key = "qv-" + std::string(40, static_cast<char>('a' + d));
    key_created = true;
  }
  config.settings.sanitize();
  const auto load = [&]<class T>(const char* name, acc::FileState& state, std::optional<T>& out,
                                 auto parse) {
    File& f = dev.disk[name];
    if (f.unreadable) {
      state = acc::FileState::unreadable;
      return;
    }
    if (!f.text) return;
    auto read = parse(*f.text);
    if (!read) {
      state = acc::FileState::set_aside;
      dev.disk.erase(name);
      return;
    }
    state = acc::FileState::read;
    out = std::move(read).value();
  };
  load(kAccount, files.account_file, files.account,
       [](const std::string& t) { return acc::AccountFile::from_json(t); });
  load(kReplica, files.replica_file, files.replica,
       [](const std::string& t) { return acc::ReplicaFile::from_json(t); });

  dev.hand_edit.reset();
  dev.app.emplace();
  App& app = *dev.app;
  app.config = std::move(config);
  app.config_writable = !config_unreadable;
  app.account_writable = !dev.disk[kAccount].unreadable && !dev.disk[kReplica].unreadable;
  const model::Config before = app.config;
  acc::Setup setup{s.boot_id(dev), kTimeout};
  const bool changed = app.sync.start(std::move(files), app.config, s.clock(dev), setup);
  app.config_dirty = key_created || changed;
  (void)before;
  s.refresh_seen(dev);
  s.check_rules(d);
}

void Sim::quit(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app) return;
  s.note(fmt::format("quit({})", d));
  // The engine gives a round on its way the time a request gets; here it is given up on.
  if (dev.app->flight) orphan(d);
  s.save(dev, -1);
  dev.unsaved.clear();
  dev.app.reset();
}

void Sim::kill(int d, int writes) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app) return;
  s.note(fmt::format("kill({}, {})", d, writes));
  if (writes >= 0) s.save(dev, writes);
  // A request that left the machine before the process died may still be done.
  if (dev.app->flight && s.chance(50)) orphan(d);
  // What was not saved whole may be gone.
  for (int id : dev.unsaved) s.records[id].optional = true;
  dev.unsaved.clear();
  dev.app.reset();
}

void Sim::save(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app) return;
  s.note(fmt::format("save({})", d));
  s.save(dev, -1);
  dev.unsaved.clear();
  s.check_rules(d);
}

void Sim::edit(int d, EditKind kind, int which) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app) return;
  App& app = *dev.app;
  model::Config& c = app.config;
  const model::Config before = c;
  const int n = s.next_id++;
  std::string what;
  std::vector<std::pair<std::string, std::string>> members;  // of the item edited
  std::string key;
  bool removed = false;
  bool added = false;
  const auto choose = [&](std::size_t size) {
    return which >= 0 ? std::min(static_cast<std::size_t>(which), size - 1) : s.pick(size);
  };
  switch (kind) {
    case EditKind::add_provider: {
      if (c.providers.size() >= 6) return;
      model::Provider p;
      p.id = "p" + std::to_string(n);
      p.name = "provider " + std::to_string(n);
      p.base_url = "https://p" + std::to_string(n) + ".example.test/v1";
      p.api_keys = {"sk-" + std::to_string(n)};
      p.note = "note " + std::to_string(n);
      // A model, so that access codes share it.
      p.models.emplace_back();
      p.models.back().id = "m";
      key = acc::item_key("provider:" + p.id);
      members = {{"name", p.name}, {"note", p.note}, {"api_keys", p.api_keys.front()}};
      added = true;
      what = "add provider " + p.id;
      c.providers.push_back(std::move(p));
      break;
    }
    case EditKind::remove_provider: {
      if (c.providers.empty()) return;
      const auto i = choose(c.providers.size());
      key = acc::item_key("provider:" + c.providers[i].id);
      what = "remove provider " + c.providers[i].id;
      c.providers.erase(c.providers.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
      break;
    }
    case EditKind::rename_provider:
    case EditKind::rotate_key:
    case EditKind::provider_note: {
      if (c.providers.empty()) return;
      auto& p = c.providers[choose(c.providers.size())];
      key = acc::item_key("provider:" + p.id);
      if (kind == EditKind::rename_provider) {
        p.name = "provider " + std::to_string(n);
        members = {{"name", p.name}};
      } else if (kind == EditKind::rotate_key) {
        p.api_keys = {"sk-" + std::to_string(n)};
        members = {{"api_keys", p.api_keys.front()}};
      } else {
        p.note = "note " + std::to_string(n);
        members = {{"note", p.note}};
      }
      what = fmt::format("edit provider {} {}", p.id, members.front().first);
      break;
    }
    case EditKind::add_route: {
      if (c.routes.size() >= 4) return;
      model::Route r;
      r.id = "r" + std::to_string(n);
      r.name = "route-" + std::to_string(n);
      r.targets = {model::RouteTarget{
          c.providers.empty() ? std::string("p0") : c.providers.front().id, "m", 1}};
      key = acc::item_key("route:" + r.id);
      members = {{"name", r.name}};
      added = true;
      what = "add route " + r.id;
      c.routes.push_back(std::move(r));
      break;
    }
    case EditKind::remove_route: {
      if (c.routes.empty()) return;
      const auto i = choose(c.routes.size());
      key = acc::item_key("route:" + c.routes[i].id);
      what = "remove route " + c.routes[i].id;
      c.routes.erase(c.routes.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
      break;
    }
    case EditKind::rename_route: {
      if (c.routes.empty()) return;
      auto& r = c.routes[choose(c.routes.size())];
      r.name = "route-" + std::to_string(n);
      key = acc::item_key("route:" + r.id);
      members = {{"name", r.name}};
      what = "rename route " + r.id;
      break;
    }
    case EditKind::move_provider: {
      if (c.providers.size() < 2) return;
      const auto i = choose(c.providers.size() - 1);
      std::swap(c.providers[i], c.providers[i + 1]);
      what = "move provider " + c.providers[i + 1].id;
      break;
    }
    case EditKind::move_route: {
      if (c.routes.size() < 2) return;
      const auto i = choose(c.routes.size() - 1);
      std::swap(c.routes[i], c.routes[i + 1]);
      what = "move route " + c.routes[i + 1].id;
      break;
    }
    case EditKind::fallback_model:
      c.settings.fallback_model = "model-" + std::to_string(n);
      key = acc::settings_key();
      members = {{"fallback_model", c.settings.fallback_model}};
      what = "fallback model";
      break;
    case EditKind::upstream_proxy:
      c.settings.upstream_proxy = "http://127.0.0.1:" + std::to_string(2000 + n);
      key = acc::settings_key();
      members = {{"upstream_proxy", c.settings.upstream_proxy}};
      what = "upstream proxy";
      break;
    case EditKind::attempts:
      c.settings.max_attempts = 1 + static_cast<std::uint32_t>(s.pick(5));
      what = "attempts";
      break;
    case EditKind::system_text:
      c.policies.system.text = "be brief " + std::to_string(n);
      key = acc::policies_key();
      members = {{"system.text", c.policies.system.text}};
      what = "system text";
      break;
    case EditKind::mask_words:
      c.policies.mask.words = {"w" + std::to_string(n)};
      key = acc::policies_key();
      members = {{"mask.words", "w" + std::to_string(n) + ","}};
      what = "mask words";
      break;
    case EditKind::count_:
      return;
  }
  c.settings.sanitize();
  s.note(fmt::format("edit({}, {})", d, what));
  app.sync.edit(before, c, s.clock(dev));
  app.config_dirty = true;
  const std::size_t first = s.records.size();
  if (removed) s.record(dev, d, key, "@removed", "");
  if (added) s.record(dev, d, key, "@added", key);
  for (const auto& [member, value] : members) s.record(dev, d, key, member, value);
  // Before its first merge a device keeps its values in config.json alone: one it may not write
  // (the notice says so) loses them at the next start.
  if (!app.config_writable && !(app.sync.signed_in() && app.sync.account().met))
    for (std::size_t i = first; i < s.records.size(); ++i) s.records[i].optional = true;
  s.check_rules(d);
}

void Sim::sign_in(int d, int account) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || s.deleted_accounts.contains(account)) return;
  s.note(fmt::format("sign_in({}, {})", d, account));
  if (dev.app->flight) orphan(d);
  // What it edited signed out is for the account it signs in to next.
  if (!dev.app->sync.signed_in())
    for (auto& r : s.records)
      if (r.device == d && r.account == -1) r.account = account;
  const std::string token = s.cloud.sign_in(s.email(account), dev.name);
  dev.app->sync.sign_in(s.email(account), token, dev.app->config);
  dev.app->again = false;
  dev.app->rows.clear();
  dev.app->listed = false;
  dev.expired_account = false;
  s.check_rules(d);
}

void Sim::sign_out(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->sync.signed_in()) return;
  s.note(fmt::format("sign_out({})", d));
  if (dev.app->flight) orphan(d);
  s.post("/v1/auth/logout", dev.app->sync.account().token, json::object{{"all", false}});
  dev.app->sync.sign_out(dev.app->config);
  dev.app->again = false;
  dev.app->rows.clear();
  dev.app->listed = false;
  dev.expired_account = false;
  s.check_rules(d);
}

void Sim::delete_account(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  const int account = s.account_of(dev);
  if (account < 0) return;
  s.note(fmt::format("delete_account({})", d));
  if (dev.app->flight) orphan(d);
  s.post("/v1/account/delete", dev.app->sync.account().token, json::object{});
  s.deleted_accounts.insert(account);
  dev.app->sync.sign_out(dev.app->config, false);
  dev.app->again = false;
  dev.app->rows.clear();
  dev.app->listed = false;
  for (auto& other : s.devices)
    if (&other != &dev && other.app && other.app->sync.account().email == s.email(account))
      other.expired_account = true;
  s.check_rules(d);
}

void Sim::ask(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app) return;
  s.note(fmt::format("ask({})", d));
  dev.app->sync.ask();
  s.check_rules(d);
}

void Sim::tick(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || dev.app->flight) return;
  App& app = *dev.app;
  const acc::Now at = s.clock(dev);
  if (!app.again && !app.sync.due(at)) return;
  app.again = false;
  auto req = app.sync.begin_read(at, dev.name, app.config);
  s.note(fmt::format("tick({}){}", d, req ? " read" : ""));
  if (req) app.flight = Flight{std::move(*req), s.account_of(dev), at, now_ + kTimeout, false, {}};
  s.check_rules(d);
}

void Sim::process(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->flight || dev.app->flight->processed) return;
  Flight& f = *dev.app->flight;
  s.note(fmt::format("process({}){}", d, f.request.write ? " write" : " read"));
  if (f.request.write) {
    // A stamp is taken from the account's clock, which is never ahead of the service's.
    for (const auto& item : f.request.items) {
      for (const auto& [member, at] : item.stamps)
        if (at > now_)
          s.fail(fmt::format("{} sent {} of {} stamped {} ms ahead of the service", dev.name,
                             member, item.key, at - now_));
    }
  }
  f.processed = true;
  f.answer = s.sync_call(f.request);
  if (f.request.write) s.scan(f.account);
}

void Sim::deliver(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->flight || !dev.app->flight->processed) return;
  App& app = *dev.app;
  Flight f = std::move(*app.flight);
  app.flight.reset();
  s.note(fmt::format("deliver({})", d));
  const bool first = f.request.first;
  std::set<std::string> live_before;
  if (first && f.answer && *f.answer)
    for (const auto& item : (*f.answer)->items)
      if (!item.deleted && item.data) live_before.insert(item.key);
  const std::set<std::string> local_before = Impl::held(app.config).items;
  const int account = s.account_of(dev);
  auto out = app.sync.finish(f.request, std::move(*f.answer), f.sent, s.clock(dev), app.config);
  if (out.config_changed) app.config_dirty = true;
  (void)app.sync.take_notes();
  if (first && account >= 0 && app.sync.account().met) {
    s.meetings[account].push_back({now_, std::move(live_before), local_before});
  }
  s.refresh_seen(dev);
  s.check_rules(d);
  if (out.write) {
    const acc::Now at = s.clock(dev);
    auto req = app.sync.begin_write(at, dev.name);
    if (req) app.flight = Flight{std::move(*req), account, at, now_ + kTimeout, false, {}};
    s.check_rules(d);
  } else if (out.again) {
    app.again = true;
  }
}

void Sim::drop(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->flight) return;
  App& app = *dev.app;
  Flight f = std::move(*app.flight);
  app.flight.reset();
  s.note(fmt::format("drop({}){}", d, f.processed ? " after the service did it" : ""));
  app.sync.finish(f.request, cloud::Failure::transport("connection reset"), f.sent, s.clock(dev),
                  app.config);
  (void)app.sync.take_notes();
  s.check_rules(d);
}

void Sim::lose_answer(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->flight) return;
  if (!dev.app->flight->processed) process(d);
  drop(d);
}

void Sim::orphan(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->flight) return;
  Flight f = std::move(*dev.app->flight);
  dev.app->flight.reset();
  s.note(fmt::format("orphan({})", d));
  // The device gives up on it as on a time-out; the service may still do it.
  App& app = *dev.app;
  app.sync.finish(f.request, cloud::Failure::transport("timed out"), f.sent, s.clock(dev),
                  app.config);
  (void)app.sync.take_notes();
  if (!f.processed) s.orphans.push_back(Orphan{f.request, f.deadline, f.account});
  s.check_rules(d);
}

void Sim::process_orphans() {
  Impl& s = *impl_;
  if (s.orphans.empty()) return;
  s.note("process_orphans()");
  for (auto& o : std::exchange(s.orphans, {})) {
    (void)s.sync_call(o.request);
    s.scan(o.account);
  }
}

void Sim::damage(int d, Damage how) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (dev.app) return;
  File& f = dev.disk[kConfig];
  // A device that has not met its account keeps the values of its edits in config.json alone:
  // those not yet at the service go with the file.
  if (how != Damage::hand_edit) {
    bool met = false;
    if (auto a = dev.disk.find(kAccount); a != dev.disk.end() && a->second.text)
      if (auto file = acc::AccountFile::from_json(*a->second.text))
        met = !file->account.token.empty() && file->account.met;
    for (auto& r : s.records)
      if (r.device == d && !r.reached && (!met || !s.in_replica_file(dev, r))) r.optional = true;
    // A hand edit not yet taken in goes with the file too.
    if (dev.hand_edit) s.records[*dev.hand_edit].optional = true;
    dev.hand_edit.reset();
  }
  switch (how) {
    case Damage::remove:
      s.note(fmt::format("damage({}, remove)", d));
      dev.disk.erase(kConfig);
      break;
    case Damage::cut:
      if (!f.text) return;
      s.note(fmt::format("damage({}, cut)", d));
      f.text = f.text->substr(0, f.text->size() / 2);
      break;
    case Damage::unreadable:
      if (!f.text) return;
      s.note(fmt::format("damage({}, unreadable)", d));
      f.unreadable = true;
      break;
    case Damage::hand_edit: {
      if (!f.text || f.unreadable) return;
      auto c = model::Config::from_json(*f.text);
      if (!c) return;
      boost::system::error_code ec;
      json::value v = json::parse(*f.text, ec);
      if (ec || !v.is_object()) return;
      const int n = s.next_id++;
      const std::string text = "by hand " + std::to_string(n);
      auto& settings = v.get_object()["settings"];
      if (!settings.is_object()) return;
      settings.get_object()["fallback_model"] = text;
      const auto carried_before = acc::digest_member(*f.text);
      s.note(fmt::format("damage({}, hand edit)", d));
      f.text = common::json::write(v);
      f.modified = now_ + dev.wall_offset;
      // The user's edit, made now on the device as its file showed it.
      Record r;
      r.id = static_cast<int>(s.records.size());
      r.device = d;
      r.key = acc::settings_key();
      r.member = "fallback_model";
      r.value = text;
      r.at = now_;
      r.clock_right = dev.wall_offset == 0;
      r.past = dev.seen;
      // Its account is the one the file names. A device that has not met it has no record of what
      // it last wrote to tell a hand edit by: at the first merge the account's items win, as they
      // do over the rest of its configuration.
      // A file a crash left older than the journal cannot tell a hand edit from what the crash
      // left behind: such an edit is not taken in either.
      const auto& carried = carried_before;
      r.account = -1;
      r.optional = true;
      if (auto a = dev.disk.find(kAccount); a != dev.disk.end() && a->second.text)
        if (auto file = acc::AccountFile::from_json(*a->second.text))
          for (int k = 0; k < s.shape.accounts; ++k)
            if (file->account.email == s.email(k) && file->account.met) {
              r.account = k;
              r.optional = file->config_digest && file->config_digest != carried;
            }
      // The replica, written first, tells the same of a crash that kept the other two files.
      if (auto rf = dev.disk.find(kReplica); rf != dev.disk.end() && rf->second.text)
        if (auto file = acc::ReplicaFile::from_json(*rf->second.text))
          if (file->config_digest && file->config_digest != carried) r.optional = true;
      s.records.push_back(r);
      s.by_value[{r.key, r.member, r.value}] = r.id;
      dev.seen.insert(r.id);
      if (dev.hand_edit) s.records[*dev.hand_edit].optional = true;
      dev.hand_edit = r.id;
      break;
    }
  }
}

void Sim::reboot(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (dev.app) return;
  s.note(fmt::format("reboot({})", d));
  ++dev.boots;
  dev.boot_at = now_ - 20'000;
}

void Sim::step_clock(int d, std::int64_t ms) {
  Impl& s = *impl_;
  s.note(fmt::format("step_clock({}, {})", d, ms));
  s.devices[d].wall_offset += ms;
}

void Sim::set_clock(int d, std::int64_t offset_ms) {
  Impl& s = *impl_;
  s.note(fmt::format("set_clock({}, {})", d, offset_ms));
  s.devices[d].wall_offset = offset_ms;
}

void Sim::far_ahead(int account, const std::string& key) {
  Impl& s = *impl_;
  const json::object items = s.cloud.items(s.email(account));
  if (items.empty()) return;
  auto it = items.begin();
  if (key.empty())
    std::advance(it, static_cast<std::ptrdiff_t>(s.pick(items.size())));
  else
    it = items.find(key);
  if (it == items.end()) return;
  json::object item = it->value().as_object();
  if (item.contains("deleted")) return;
  s.note(fmt::format("far_ahead({}, {})", account, it->key()));
  const std::int64_t ahead = now_ + 2 * kDay;
  item["edited_at"] = ahead;
  if (auto* data = item.if_contains("data"); data && data->is_object())
    if (auto* stamps = data->get_object().if_contains("stamps"); stamps && stamps->is_object())
      for (auto& kv : stamps->get_object()) kv.value() = ahead;
  s.cloud.set_item(s.email(account), std::move(item));
}

void Sim::share_create(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!dev.app || !dev.app->sync.signed_in() || dev.app->sync.round().expired) return;
  App& app = *dev.app;
  share::bundle::ShareConfig form;
  form.name = "code " + std::to_string(s.codes.size());
  auto cleaned = share::bundle::ShareConfig::cleaned(form);
  if (!cleaned) return;
  share::bundle::ShareConfig config = std::move(cleaned).value();
  if (config.bundle(app.config).providers.empty()) return;
  // A code drawn from the seed, so that a run is the same every time.
  std::uint8_t payload[24];
  std::string text;
  for (auto& v : payload) {
    v = static_cast<std::uint8_t>(s.pick(share::token::kAlphabet.size()));
    text += share::token::kAlphabet[v];
  }
  text += share::token::kAlphabet[share::token::check_value(payload)];
  auto token = share::token::Token::parse(text);
  if (!token) return;
  s.note(fmt::format("share_create({})", d));
  share::token::Keys keys = token->keys();
  config.code = token->display();
  config.created_at = (now_ + dev.wall_offset) / 1000;
  const int account = s.account_of(dev);
  if (s.publish(dev, std::nullopt, keys.id, config, keys) == Impl::Put::done) {
    s.codes.push_back(Impl::Code{account, keys.id, keys});
    (void)s.list_codes(dev);
  }
  s.check_rules(d);
}

void Sim::share_list(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!Impl::shares_ready(dev)) return;
  s.note(fmt::format("share_list({})", d));
  (void)s.list_codes(dev);
  s.check_rules(d);
}

void Sim::share_publish(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  if (!Impl::shares_ready(dev) || !dev.app->listed) return;
  App& app = *dev.app;
  const auto owed = app.sync.owed(app.rows, app.config);
  s.note(fmt::format("share_publish({}){}", d, owed.empty() ? "" : " owes"));
  for (const auto& [row, fp, revoke] : owed) {
    auto token = share::token::Token::parse(row.config.code);
    if (!token) continue;
    const share::token::Keys keys = token->keys();
    if (keys.id != row.id) continue;
    if (revoke) {
      // Only against the publication as it is now.
      if (!s.list_codes(dev)) break;
      const auto now = std::find_if(app.rows.begin(), app.rows.end(),
                                    [&](const auto& r) { return r.id == row.id; });
      if (now == app.rows.end() || now->rev != row.rev) continue;
      const auto done = Impl::answer(s.post("/v1/shares/state", app.sync.account().token,
                                            json::object{{"id", row.id}, {"state", "revoked"}}));
      if (!done) break;
      continue;
    }
    share::bundle::ShareConfig config = row.config;
    config.bundle_fp = fp;
    const auto put = s.publish(dev, row.rev, row.id, std::move(config), keys);
    static constexpr const char* outcomes[] = {"published", "nothing to share", "refused as stale",
                                               "failed"};
    s.note(fmt::format("  code {}: {}", row.id.substr(0, 6), outcomes[static_cast<int>(put)]));
    if (put == Impl::Put::done || put == Impl::Put::nothing_shared) continue;
    break;
  }
  (void)s.list_codes(dev);
  s.check_rules(d);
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
  s.note(fmt::format("advance({})", ms));
  now_ += ms;
  // Whatever outlived its time-out is given up on by its device, or never done by the service.
  for (std::size_t d = 0; d < s.devices.size(); ++d) {
    auto& dev = s.devices[d];
    if (dev.app && dev.app->flight && dev.app->flight->deadline <= now_) drop(static_cast<int>(d));
  }
  std::erase_if(s.orphans, [&](const Orphan& o) { return o.deadline <= now_; });
}

void Sim::round_trip(int d) {
  Impl& s = *impl_;
  Device& dev = s.devices[d];
  for (int i = 0; i < 40 && dev.app; ++i) {
    if (dev.app->flight) {
      process(d);
      deliver(d);
      continue;
    }
    const bool before = dev.app->again || dev.app->sync.due(s.clock(dev));
    if (!before) return;
    tick(d);
    if (!dev.app->flight) return;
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
    const int roll = static_cast<int>(s.pick(s.shape.shares ? 1030 : 1000));
    int d = running_device();
    if (roll < 280) {
      if (d >= 0)
        edit(d, static_cast<EditKind>(s.pick(static_cast<std::uint64_t>(EditKind::count_))));
    } else if (roll < 430) {
      if (d >= 0) tick(d);
    } else if (roll < 540) {
      if (d >= 0) process(d);
    } else if (roll < 650) {
      if (d >= 0) deliver(d);
    } else if (roll < 730) {
      if (d >= 0) save(d);
    } else if (roll < 830) {
      static constexpr std::int64_t steps[] = {50, 400, 2'500, 10'000, 61'000, 301'000, 3'600'000};
      advance(steps[s.pick(std::size(steps))]);
    } else if (roll < 850) {
      if (d >= 0) ask(d);
    } else if (roll < 880) {
      if (!s.shape.delays || d < 0) continue;
      switch (s.pick(3)) {
        case 0:
          drop(d);
          break;
        case 1:
          lose_answer(d);
          break;
        default:
          orphan(d);
          break;
      }
    } else if (roll < 890) {
      if (s.shape.delays) process_orphans();
    } else if (roll < 920) {
      const int any = device();
      if (running(any))
        quit(any);
      else
        start(any);
    } else if (roll < 935) {
      if (s.shape.crashes && d >= 0) kill(d, s.chance(50) ? -1 : static_cast<int>(s.pick(4)));
    } else if (roll < 950) {
      const int any = device();
      if (!s.shape.crashes || running(any)) continue;
      static constexpr Damage hows[] = {Damage::remove, Damage::cut, Damage::unreadable,
                                        Damage::hand_edit, Damage::hand_edit};
      damage(any, hows[s.pick(std::size(hows))]);
    } else if (roll < 955) {
      const int any = device();
      if (!running(any)) reboot(any);
    } else if (roll < 965) {
      if (!s.shape.clock_steps) continue;
      static constexpr std::int64_t jumps[] = {3'600'000, -3'600'000, 2 * kDay, -2 * kDay, 0};
      const std::int64_t j = jumps[s.pick(std::size(jumps))];
      if (j == 0)
        set_clock(device(), 0);
      else
        step_clock(device(), j);
    } else if (roll < 990) {
      if (!s.shape.switches || d < 0) continue;
      const int r = static_cast<int>(s.pick(10));
      if (r < 4)
        sign_out(d);
      else if (r < 9)
        sign_in(d, static_cast<int>(s.pick(s.shape.accounts)));
      else if (s.chance(30))
        delete_account(d);
    } else if (roll < 1000) {
      if (s.shape.far_ahead) far_ahead(static_cast<int>(s.pick(s.shape.accounts)));
    } else if (roll < 1005) {
      if (d >= 0) share_create(d);
    } else if (roll < 1015) {
      if (d >= 0) share_list(d);
    } else {
      if (d >= 0) share_publish(d);
    }
  }
  return heal_and_check();
}

namespace {

// The items of a configuration as the checks compare them: every synced item, and the settings
// item without its orders (the service's order may lack ids a device completes on its own).
replica::Items comparable(const model::Config& c, const std::string& email) {
  replica::Items items = acc::snapshot(c, email).items;
  auto& s = items[acc::settings_key()];
  if (auto* o = s.if_object()) {
    o->erase("provider_order");
    o->erase("route_order");
  }
  return items;
}

}  // namespace

std::vector<std::string> Sim::heal_and_check() {
  Impl& s = *impl_;
  s.note("-- heal");
  process_orphans();
  for (int d = 0; d < s.shape.devices; ++d) start(d);
  // Signed in to an account that still exists, and not refused by the service.
  const auto healthy = [&](int d) {
    const Device& dev = s.devices[d];
    return dev.app && dev.app->sync.signed_in() && !dev.app->sync.round().expired &&
           !s.deleted_accounts.contains(s.account_of(dev));
  };
  std::map<int, std::string> versions;
  int quiet = 0;
  for (int cycle = 0; cycle < 30 && quiet < 2; ++cycle) {
    advance(301'000);
    for (int d = 0; d < s.shape.devices; ++d) {
      if (!healthy(d)) continue;
      round_trip(d);
    }
    // The share step, which runs apart from the rounds.
    for (int d = 0; d < s.shape.devices; ++d) {
      if (!healthy(d)) continue;
      share_list(d);
      share_publish(d);
    }
    for (int d = 0; d < s.shape.devices; ++d)
      if (running(d)) save(d);
    std::map<int, std::string> now_versions;
    for (int a = 0; a < s.shape.accounts; ++a)
      now_versions[a] = s.cloud.version(s.email(a)) + " " + s.share_revisions(a);
    bool settled = now_versions == versions;
    for (int d = 0; d < s.shape.devices; ++d)
      if (healthy(d) && s.devices[d].app->sync.pending()) settled = false;
    quiet = settled ? quiet + 1 : 0;
    versions = std::move(now_versions);
  }
  if (quiet < 2) s.fail("the fleet did not settle: the service's version kept moving");

  for (int a = 0; a < s.shape.accounts; ++a) {
    if (s.deleted_accounts.contains(a)) continue;
    std::vector<int> members;
    for (int d = 0; d < s.shape.devices; ++d)
      if (healthy(d) && s.account_of(s.devices[d]) == a && s.devices[d].app->sync.account().met)
        members.push_back(d);
    if (members.empty()) continue;
    const std::string mail = s.email(a);

    // Every device of the account holds what the others hold, and what the service holds.
    const model::Config& first = s.devices[members.front()].app->config;
    const replica::Items want = comparable(first, mail);
    for (int d : members) {
      const model::Config& c = s.devices[d].app->config;
      if (const replica::Items have = comparable(c, mail); have != want) {
        std::string diff;
        for (const auto& [k, v] : want)
          if (!have.contains(k) || have.at(k) != v)
            diff += " " + k.substr(0, 6) +
                    (have.contains(k)
                         ? ":" + common::json::write(v) + " vs " + common::json::write(have.at(k))
                         : std::string(" missing"));
        for (const auto& [k, v] : have)
          if (!want.contains(k)) diff += " " + k.substr(0, 6) + " extra";
        s.fail(fmt::format("{} and {} disagree on account {}:{}", s.devices[members.front()].name,
                           s.devices[d].name, a, diff));
      }
      if (c.providers.size() != first.providers.size() || c.routes.size() != first.routes.size())
        continue;
      for (std::size_t i = 0; i < c.providers.size(); ++i)
        if (c.providers[i].id != first.providers[i].id)
          s.fail(fmt::format("{} orders its providers otherwise", s.devices[d].name));
      for (std::size_t i = 0; i < c.routes.size(); ++i)
        if (c.routes[i].id != first.routes[i].id)
          s.fail(fmt::format("{} orders its routes otherwise", s.devices[d].name));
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
    if (service != want) {
      std::string diff;
      for (const auto& [k, v] : want)
        if (!service.contains(k) || service.at(k) != v) diff += " device-only:" + k;
      for (const auto& [k, v] : service)
        if (!want.contains(k)) diff += " service-only:" + k;
      s.fail(fmt::format("the service's items of account {} differ from its devices':{}", a, diff));
    }

    // Every value held is one no edit made after applying it should have replaced, and every item
    // held or gone was kept or removed by an edit nobody replaced knowingly.
    const Impl::Held held = Impl::held(first);
    std::map<std::pair<std::string, std::string>, std::vector<int>> by_member;
    std::map<std::string, std::vector<int>> by_item;
    for (const auto& r : s.records) {
      if (r.account != a && r.account != -1) continue;
      // An edit that may be gone after a crash counts only when it is there, and so does one made
      // signed out on a device that has not met an account since, and one that never reached the
      // service from a device no longer signed in to its account (it waits, parked, for that).
      // One that reached it and lost there to a late write of another device waits the same
      // way, parked as not yet confirmed, when its device signed out before a read could show it.
      const Device& maker = s.devices[r.device];
      const auto parked = [&] {
        if (!maker.app) return false;
        const auto& all = acc::SyncTesting::parked(maker.app->sync);
        const auto p = all.find(acc::parked_key(s.email(a)));
        if (p == all.end()) return false;
        const auto e = p->second.edits.find(r.key);
        if (e == p->second.edits.end()) return false;
        if (r.member == "@removed") return e->second.removed.has_value();
        if (r.member == "@added") return !e->second.members.empty();
        return e->second.members.contains(r.member);
      };
      const bool owed = (r.reached && !parked()) || (healthy(r.device) && s.account_of(maker) == a);
      if (r.optional || r.account == -1 || !owed) {
        if (r.member == "@removed") {
          if (held.items.contains(r.key)) continue;
        } else {
          auto v = held.values.find({r.key, r.member});
          const bool there = r.member == "@added" ? held.items.contains(r.key)
                                                  : v != held.values.end() && v->second == r.value;
          if (!there) continue;
        }
      }
      by_item[r.key].push_back(r.id);
      if (r.member[0] != '@') by_member[{r.key, r.member}].push_back(r.id);
    }
    // A member edit its own item's removal was made after no longer stands: an item that comes
    // back (a concurrent edit elsewhere outlived the removal) comes back as that edit had it.
    for (auto& [km, ids] : by_member)
      std::erase_if(ids, [&](int id) {
        const auto removals = by_item.find(km.first);
        if (removals == by_item.end()) return false;
        return std::any_of(removals->second.begin(), removals->second.end(), [&](int x) {
          return s.records[x].member == "@removed" && s.records[x].past.contains(id);
        });
      });
    const auto leaves = [&](const std::vector<int>& ids) {
      std::vector<int> out;
      for (int id : ids) {
        bool replaced = false;
        for (int other : ids)
          if (other != id && s.records[other].past.contains(id)) replaced = true;
        if (!replaced) out.push_back(id);
      }
      return out;
    };
    const bool clocks_right = !s.shape.clock_steps;
    const auto latest_must_win = [&](const std::vector<int>& ls, int winner, std::string what) {
      if (!clocks_right || ls.size() < 2) return;
      int top = ls.front();
      for (int id : ls)
        if (s.records[id].at > s.records[top].at) top = id;
      for (int id : ls)
        if (id != top && s.records[top].at - s.records[id].at <= kClockSlack) return;
      if (winner != top)
        s.fail(fmt::format("{}: with every clock right the later edit {} lost to {}", what,
                           s.describe(top), winner < 0 ? std::string("none") : s.describe(winner)));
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
      // A device that still had the item met the account after its removal: it came back.
      if (!allowed && live)
        for (const auto& m : s.meetings[a])
          for (int id : ls)
            if (m.at >= s.records[id].at && m.local.contains(key) && !m.live.contains(key))
              allowed = true;
      if (!allowed) {
        std::string standing;
        for (int id : ls) standing += " " + s.describe(id);
        s.fail(
            fmt::format("account {}: item {} is {} though the edits left standing say otherwise:{}",
                        a, key.substr(0, 6), live ? "there" : "gone", standing));
      }
      latest_must_win(ls, winner, "item " + key);
    }
    for (const auto& [km, ids] : by_member) {
      if (!held.items.contains(km.first) && km.first != acc::settings_key() &&
          km.first != acc::policies_key())
        continue;
      const auto v = held.values.find(km);
      if (v == held.values.end()) continue;
      const auto it = s.by_value.find({km.first, km.second, v->second});
      const auto ls = leaves(ids);
      if (it == s.by_value.end()) {
        if (!ls.empty())
          s.fail(
              fmt::format("account {}: {} of {} holds \"{}\", which no edit made, and edit {} is "
                          "lost",
                          a, km.second, km.first.substr(0, 6), v->second, s.describe(ls.front())));
        continue;
      }
      const int winner = it->second;
      if (std::find(ls.begin(), ls.end(), winner) == ls.end()) {
        int later = -1;
        for (int id : ids)
          if (s.records[id].past.contains(winner)) later = id;
        if (later >= 0)
          s.fail(fmt::format(
              "account {}: {} of {} holds edit {} though edit {} replaced it knowingly", a,
              km.second, km.first.substr(0, 6), s.describe(winner), s.describe(later)));
      }
      latest_must_win(ls, winner, km.second + " of " + km.first);
      // Nothing of another account: a value edited there comes only with an item this account
      // did not hold when a device met it.
      const Record& r = s.records[winner];
      if (r.account >= 0 && r.account != a) {
        bool met_without = false;
        for (const auto& m : s.meetings[a])
          if (m.at >= r.at && !m.live.contains(r.key)) met_without = true;
        if (!met_without)
          s.fail(fmt::format("account {}: {} of {} holds edit {} made in another account", a,
                             km.second, km.first.substr(0, 6), s.describe(r.id)));
      }
    }

    // Every access code's holders get what the owner's devices hold. A change of a device not
    // signed in to the account waits for it, parked with what it saw of the code.
    for (const auto& code : s.codes) {
      if (code.account != a) continue;
      const auto record = s.cloud.share(code.id);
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
      const std::string fp = settings->fingerprint(first);
      const auto opened = fake::open_bundle(code.keys.seal, text("bundle"));
      const share::bundle::Bundle bundle = settings->bundle(first);
      const bool holds = settings->bundle_fp == fp && opened && *opened == bundle.to_compact();
      if (holds) continue;
      bool waits = false;
      for (int d = 0; d < s.shape.devices; ++d) {
        const Device& dev = s.devices[d];
        if (!dev.app || (healthy(d) && s.account_of(dev) == a)) continue;
        const auto owns = [&](const std::map<std::string, engine::shares::Seen>& seen) {
          const auto it = seen.find(code.id);
          return it != seen.end() && it->second.own;
        };
        if (dev.app->sync.account().email == mail && owns(dev.app->sync.account().seen_shares))
          waits = true;
        const auto& parked = acc::SyncTesting::parked(dev.app->sync);
        if (const auto p = parked.find(acc::parked_key(mail));
            p != parked.end() && owns(p->second.seen_shares))
          waits = true;
      }
      if (!waits)
        s.fail(fmt::format(
            "account {}: the holders of code {} have the bundle {} ({}), the owner's devices give "
            "{} ({} providers)",
            a, code.id.substr(0, 6), settings->bundle_fp, opened ? "opens" : "does not open", fp,
            bundle.providers.size()));
    }

    // A quiet round and share step: the version and the codes stay.
    const std::string version = s.cloud.version(mail);
    const std::string revisions = s.share_revisions(a);
    advance(301'000);
    for (int d : members) round_trip(d);
    for (int d : members) {
      share_list(d);
      share_publish(d);
    }
    if (s.cloud.version(mail) != version)
      s.fail(fmt::format("account {}: the service's version moved once the fleet was quiet", a));
    if (s.share_revisions(a) != revisions)
      s.fail(fmt::format("account {}: a code was published again once the fleet was quiet", a));
  }
  return failures_;
}

}  // namespace fleet

namespace fleet {

std::string Sim::dump() const {
  const Impl& s = *impl_;
  std::string out;
  for (const auto& dev : s.devices) {
    out += dev.name + (dev.app ? "" : " (not running)") + "\n";
    if (!dev.app) continue;
    auto& sync = const_cast<acc::Sync&>(dev.app->sync);
    out += "  account " + sync.account().email + (sync.account().met ? " met" : "") +
           (sync.round().expired ? " expired" : "") + " " + sync.round().error + "\n";
    const auto journal = [&](const acc::Journal& js, const std::string& what) {
      for (const auto& [key, j] : js) {
        out += "  " + what + " " + key.substr(0, 6) + ":";
        for (const auto& [m, at] : j.members)
          out += fmt::format(" {}@{}{}{}", m, at - kStart, j.sent.contains(m) ? "(sent)" : "",
                             j.provisional.contains(m) ? "(prov)" : "");
        if (j.removed) out += fmt::format(" removed@{}", *j.removed - kStart);
        out += "\n";
      }
    };
    journal(acc::SyncTesting::journal(sync), "journal");
    for (const auto& [k, p] : acc::SyncTesting::parked(sync))
      journal(p.edits, "parked " + k.substr(0, 4));
    for (const auto& [key, e] : acc::SyncTesting::replica(sync).entries) {
      out += fmt::format("  replica {} @{}{}:", key.substr(0, 6), e.edited_at - kStart,
                         e.deleted ? " deleted" : "");
      for (const auto& [m, at] : e.stamps)
        if (m == "fallback_model" || m == "name" || m == "mask.words" || m == "upstream_proxy" ||
            m == "provider_order")
          out += fmt::format(" {}@{}", m, at - kStart);
      out += "\n";
    }
    out += "  fallback_model=" + dev.app->config.settings.fallback_model + "\n";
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
