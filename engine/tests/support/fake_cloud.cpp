/*
 * Plays the cloud service for tests, with accounts, devices, mailed codes, synced items and shares
 * held in memory. A request comes from the local server or from call() and enters handle, which
 * waits while its path is held, applies at most one queued fault, and otherwise passes it to serve
 * for the real work. The test controls at the end read and change the same State, and one mutex
 * guards it all. Holds and faults act on requests that reach handle after they are set.
 */
#include "support/fake_cloud.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace fake {

namespace json = boost::json;

namespace {

std::int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply json_reply(int status, const json::object& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::serialize(body);
  return r;
}

Reply error_reply(int status, std::string_view code) {
  json::object o;
  o["error"] = code;
  return json_reply(status, o);
}

// A missing member and one of another type both read as empty, so one test for empty covers both.
std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Boost.JSON keeps signed and unsigned integers as different kinds, so both are tried. A number
// with a fraction, a string or a missing member gives nullopt.
std::optional<std::int64_t> int_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

Fault Fault::html(int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = "<html><body><h1>" + std::to_string(status) + " Server Error</h1></body></html>";
  return {r};
}

// The status says success while the body is HTML, so a client can't go by the status alone.
Fault Fault::not_json() {
  Fault f = html(200);
  f.reply.body = "<html><body>Welcome</body></html>";
  return f;
}

Fault Fault::empty() { return {Reply{}}; }

// Whitespace after a JSON document is still valid JSON, so the single extra byte, 4194305 in all,
// leaves size as the only thing wrong.
Fault Fault::oversize() {
  Fault f = exact();
  f.reply.body += ' ';
  return f;
}

Fault Fault::exact() {
  // {"pad":"xxx…"} padded to exactly 4 MiB of JSON.
  constexpr std::size_t size = 4 * 1024 * 1024;
  std::string body = R"({"pad":")";
  // The opening takes 8 bytes and the closing quote and brace 2, which leaves 4194304 - 8 - 2 =
  // 4194294 for the padding.
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  Reply r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return {r};
}

Fault Fault::hang() {
  Reply r;
  r.hold = true;
  return {r};
}

Fault Fault::reset() {
  Reply r;
  r.chunked = true;
  r.reset = true;
  return {r};
}

Fault Fault::error(int status, json::object body) { return {json_reply(status, body)}; }

// The waiting time travels in the body, as retry_after; no header is set for it.
Fault Fault::too_many(std::uint64_t retry_after) {
  json::object o;
  o["error"] = "too_many_requests";
  o["retry_after"] = retry_after;
  return {json_reply(429, o)};
}

// Besides answering 401, the flag makes handle drop the request's token, so later requests with
// that token are refused as well.
Fault Fault::expired() {
  Fault f{error_reply(401, "unauthorized")};
  f.expire = true;
  return f;
}

// No reply is set because none is used: handle lets serve do the work and marks that reply as
// dropped. The change is made, but the client gets no answer to tell it so.
Fault Fault::committed_then_dropped() {
  Fault f;
  f.commit = true;
  return f;
}

// ---- state ----------------------------------------------------------------------------------

struct Cloud::State {
  // One pending code per key. attempts_left is fixed when the code is mailed, so a later
  // set_attempts leaves it alone.
  struct Code {
    std::string code;
    std::uint32_t attempts_left = 0;
    std::int64_t expires_at = 0;
  };
  // version counts the changes to items; 0 means that nothing has been stored yet.
  struct Account {
    std::vector<CloudDevice> devices;
    json::object items;  // key → wire item
    std::uint64_t version = 0;
  };
  // record is what the share routes read and write; usage is filled by set_usage and is sent only
  // by the usage route.
  struct Share {
    std::string owner;  // account e-mail
    json::object record;
    json::object usage;
  };

  // Not recursive: code that holds it must not call a public method of Cloud, as those lock it
  // themselves.
  mutable std::mutex mu;
  std::function<std::int64_t()> clock = system_ms;
  // Faults queue up per path, and each one serves a single request, in the order they were added.
  std::map<std::string, std::deque<Fault>, std::less<>> faults;
  std::set<std::string, std::less<>> held;
  std::condition_variable released;
  std::vector<Mail> inbox;
  std::map<std::string, Code, std::less<>> codes;  // "sign_in:<email>" or "remove:<email>:<id>"
  std::map<std::string, Account, std::less<>> accounts;
  std::map<std::string, Share, std::less<>> shares;  // by id, in id order
  std::vector<std::string> refused;
  std::uint32_t attempts = 5;
  std::mt19937_64 rng{std::random_device{}()};

  std::string random_digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
    return out;
  }
  std::string random_hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += digits[rng() % 16];
    return out;
  }
  bool is_refused(std::string_view email) const {
    for (const auto& r : refused)
      if (r == email) return true;
    return false;
  }
  // Version 0 reads as an empty string, so a device that has never synced and sends "" counts as
  // up to date with an account that has no items. Version 3 reads as "v3".
  std::string version_text(const Account& a) const {
    return a.version == 0 ? std::string() : "v" + std::to_string(a.version);
  }

  // The account and device of a session.
  struct Session {
    // The e-mail is a copy and outlives the account, but the two pointers lead into the map and
    // its device vector. They hold only under the lock and until devices are added or removed.
    std::string email;
    Account* account = nullptr;
    CloudDevice* device = nullptr;
  };
  std::optional<Session> session(std::string_view token) {
    // add_device can store a device without a token; this check keeps a request without a token
    // from matching it.
    if (token.empty()) return std::nullopt;
    for (auto& [email, account] : accounts)
      for (auto& d : account.devices)
        if (d.token == token) return Session{email, &account, &d};
    return std::nullopt;
  }
  // The whole device goes, not just its token, so it also vanishes from the device list.
  void drop_token(std::string_view token) {
    for (auto& [email, account] : accounts)
      std::erase_if(account.devices, [&](const CloudDevice& d) { return d.token == token; });
  }

  std::string mail_code(const std::string& key, const std::string& to, std::string purpose) {
    // Six digits, good for 600000 ms, which matches the expires_in of 600 seconds in the replies.
    // A new code under the same key replaces the pending one together with its used-up attempts.
    Code c{random_digits(6), attempts, clock() + 600'000};
    codes[key] = c;
    inbox.push_back(Mail{to, c.code, std::move(purpose)});
    return c.code;
  }

  // Checks a typed code against the pending one; the error reply when it does not match.
  std::optional<Reply> check_code(const std::string& key, std::string_view typed) {
    auto it = codes.find(key);
    // A code still works at the very millisecond of expires_at. Missing and expired codes get the
    // same answer.
    if (it == codes.end() || clock() > it->second.expires_at) {
      if (it != codes.end()) codes.erase(it);
      return error_reply(400, "code_expired");
    }
    if (it->second.code != typed) {
      // With 5 attempts the wrong tries report 4, 3, 2, 1 and 0; the last removes the code, so a
      // further try reads as expired. The test for 0 keeps the unsigned count from wrapping when
      // set_attempts(0) was called.
      std::uint32_t left = it->second.attempts_left > 0 ? it->second.attempts_left - 1 : 0;
      it->second.attempts_left = left;
      if (left == 0) codes.erase(it);
      json::object o;
      o["error"] = "code_wrong";
      o["attempts_left"] = left;
      return json_reply(400, o);
    }
    // A matching code is used up and can't be entered twice.
    codes.erase(it);
    return std::nullopt;
  }

  // Adding to the vector may move it, so the returned reference and any earlier pointer to a
  // device of this account last only until the next addition.
  CloudDevice& new_device(Account& a, const std::string& name) {
    const std::int64_t now = clock();
    a.devices.push_back(CloudDevice{random_hex(16), name, "tok-" + random_hex(32), now, now});
    return a.devices.back();
  }

  // Merges one wire item; true when it changed the stored items.
  static bool merge(Account& a, const json::object& item) {
    const std::string key = text_of(item, "key");
    const auto at = int_of(item, "edited_at");
    if (key.empty() || !at) return false;
    if (const auto* old = a.items.if_contains(key)) {
      const auto old_at = int_of(old->get_object(), "edited_at");
      // Only a strictly newer edit wins: against a stored time of 100, an item from 100 is dropped
      // and one from 101 replaces it. A stored item without a time gives way to any item that has
      // one.
      if (old_at && *old_at >= *at) return false;
    }
    a.items[key] = item;
    return true;
  }

  json::object share_row(const Share& s) const {
    json::object row = s.record;
    // Lists leave out the bundle. stable_erase keeps the other members in their order, which plain
    // erase does not promise.
    if (auto it = row.find("bundle"); it != row.end()) row.stable_erase(it);
    return row;
  }
};

// ---- the server -------------------------------------------------------------------------------

Cloud::Cloud()
    : state_(std::make_unique<State>()),
      server_(std::make_unique<Server>([this](const Seen& seen) { return handle(seen); })) {}

// No server is started here, so requests go through call(); base(), port() and requests() read
// server_ and belong to the other constructor.
Cloud::Cloud(InProcess in_process) : state_(std::make_unique<State>()) {
  // Replaces the random seed, so the same calls in the same order give the same ids, tokens and
  // codes.
  state_->rng.seed(in_process.seed);
}

// The server's handler uses this object and its state, so the server goes first, while both are
// still whole.
Cloud::~Cloud() { server_.reset(); }

Reply Cloud::call(const Seen& seen) { return handle(seen); }

std::string Cloud::base() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::uint16_t Cloud::port() const { return server_->port(); }

std::vector<Seen> Cloud::requests() const { return server_->requests(); }

std::vector<Seen> Cloud::requests(std::string_view path) const {
  std::vector<Seen> out;
  for (auto& s : server_->requests())
    if (s.target == path) out.push_back(std::move(s));
  return out;
}

void Cloud::hold(std::string path) {
  std::lock_guard lock(state_->mu);
  state_->held.insert(std::move(path));
}

void Cloud::release(const std::string& path) {
  {
    std::lock_guard lock(state_->mu);
    state_->held.erase(path);
  }
  // Waiting requests check their own path again when woken, so waking them all is harmless for
  // paths still held.
  state_->released.notify_all();
}

Reply Cloud::handle(const Seen& seen) {
  State& st = *state_;
  bool commit = false;
  {
    std::unique_lock lock(st.mu);
    // The wait gives the mutex up, so release() and other requests can go on. After ten seconds
    // the request proceeds even if its path is still held, so a forgotten release can't block
    // forever.
    st.released.wait_for(lock, std::chrono::seconds(10),
                         [&] { return !st.held.contains(seen.target); });
    // Looked up after the wait, so a fault queued while the request was held still applies to it.
    if (auto q = st.faults.find(seen.target); q != st.faults.end() && !q->second.empty()) {
      Fault f = std::move(q->second.front());
      q->second.pop_front();
      // A fault without commit answers in place of the service: the request changes nothing,
      // except that expire removes the device behind its token.
      if (!f.commit) {
        const std::string auth = seen.header("authorization");
        if (f.expire) st.drop_token(auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string());
        return f.reply;
      }
      commit = true;
    }
  }
  // The block above has released the mutex by now; serve locks it again and would deadlock
  // otherwise.
  Reply done = serve(seen);
  done.drop = commit;
  return done;
}

Reply Cloud::serve(const Seen& seen) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  const std::string& path = seen.target;
  const std::string auth = seen.header("authorization");
  const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();

  // The checks run from general to specific: method, body, the two sign-in paths, session, and
  // then the paths that need one. Where several things are wrong, this order decides which error
  // the client sees.
  if (seen.method != "POST") return error_reply(405, "method_not_allowed");
  boost::system::error_code ec;
  json::value parsed = json::parse(seen.body, ec);
  if (ec || !parsed.is_object()) return error_reply(400, "bad_request");
  const json::object& body = parsed.get_object();
  // Read once, so the times stored and returned by one request agree.
  const std::int64_t now = st.clock();

  if (path == "/v1/auth/send_code") {
    const std::string email = text_of(body, "email");
    if (email.find('@') == std::string::npos) return error_reply(400, "invalid_email");
    if (st.is_refused(email)) return error_reply(403, "email_not_allowed");
    st.mail_code("sign_in:" + email, email, "sign_in");
    json::object o;
    o["expires_in"] = 600;
    o["resend_after"] = 60;
    return json_reply(200, o);
  }
  if (path == "/v1/auth/verify") {
    const std::string email = text_of(body, "email");
    // Comes before the code check, so a refused address uses up neither the code nor an attempt.
    if (st.is_refused(email)) return error_reply(403, "email_not_allowed");
    if (auto bad = st.check_code("sign_in:" + email, text_of(body, "code"))) return *bad;
    // Must be read before the next line, where operator[] creates a missing account.
    const bool is_new = !st.accounts.contains(email);
    auto& device = st.new_device(st.accounts[email], text_of(body, "device"));
    json::object o;
    o["token"] = device.token;
    o["email"] = email;
    o["is_new"] = is_new;
    return json_reply(200, o);
  }

  // Every other path needs a session.
  auto session = st.session(token);
  if (!session) return error_reply(401, "unauthorized");
  if (st.is_refused(session->email)) return error_reply(403, "email_not_allowed");
  // Any request with a valid session counts as a sign of life, even if it fails further down.
  session->device->last_seen_at = now;
  State::Account& account = *session->account;
  const std::string& email = session->email;
  const json::object ok;

  if (path == "/v1/auth/logout") {
    const auto* all = body.if_contains("all");
    // Only a true boolean signs out every device of the account; anything else ends this session
    // alone. Items and shares stay in both cases.
    if (all && all->is_bool() && all->get_bool())
      account.devices.clear();
    else
      st.drop_token(token);
    return json_reply(200, ok);
  }
  if (path == "/v1/account/delete") {
    std::erase_if(st.shares, [&](const auto& kv) { return kv.second.owner == email; });
    // email refers to the copy in the session, not to the map's key, so it stays valid while the
    // account is erased.
    st.accounts.erase(email);
    return json_reply(200, ok);
  }
  if (path == "/v1/devices") {
    json::array rows;
    for (const auto& d : account.devices) {
      json::object row;
      row["id"] = d.id;
      row["name"] = d.name;
      row["created_at"] = d.created_at;
      row["last_seen_at"] = d.last_seen_at;
      row["current"] = d.token == token;
      rows.push_back(std::move(row));
    }
    json::object o;
    o["time"] = now;
    o["devices"] = std::move(rows);
    return json_reply(200, o);
  }
  if (path == "/v1/devices/send_code") {
    const std::string id = text_of(body, "id");
    if (id == session->device->id) return error_reply(400, "cannot_remove_current");
    bool known = false;
    for (const auto& d : account.devices) known = known || d.id == id;
    if (!known) return error_reply(404, "device_gone");
    // The key holds both address and device id, so a code mailed for removing one device does not
    // remove another.
    st.mail_code("remove:" + email + ":" + id, email, "remove:" + id);
    json::object o;
    o["expires_in"] = 600;
    o["resend_after"] = 60;
    return json_reply(200, o);
  }
  if (path == "/v1/devices/revoke") {
    const std::string id = text_of(body, "id");
    if (id == session->device->id) return error_reply(400, "cannot_remove_current");
    if (auto bad = st.check_code("remove:" + email + ":" + id, text_of(body, "code"))) return *bad;
    std::erase_if(account.devices, [&](const CloudDevice& d) { return d.id == id; });
    return json_reply(200, ok);
  }
  if (path == "/v1/sync") {
    const auto* items = body.if_contains("items");
    if (!items || !items->is_array() || !body.contains("version"))
      return error_reply(400, "bad_request");
    if (auto name = text_of(body, "device"); !name.empty()) session->device->name = name;
    // "same": the device was up to date before its own items were merged.
    const bool same = text_of(body, "version") == st.version_text(account);
    bool changed = false;
    // merge stands to the left of || so that it runs for each item; the other way round, the first
    // change would skip the rest.
    for (const auto& item : items->get_array())
      if (item.is_object()) changed = State::merge(account, item.get_object()) || changed;
    // One request raises the version by at most one, however many items it changed, and not at all
    // if each was older than or as old as the stored one.
    if (changed) ++account.version;
    json::array all;
    for (const auto& kv : account.items) all.push_back(kv.value());
    json::object o;
    o["version"] = st.version_text(account);
    o["time"] = now;
    o["same"] = same;
    o["items"] = std::move(all);
    return json_reply(200, o);
  }
  if (path == "/v1/shares") {
    json::array rows;
    for (const auto& [id, s] : st.shares)
      if (s.owner == email) rows.push_back(st.share_row(s));
    json::object o;
    o["time"] = now;
    o["shares"] = std::move(rows);
    return json_reply(200, o);
  }

  const std::string id = text_of(body, "id");
  if (id.empty()) return error_reply(400, "bad_request");
  auto found = st.shares.find(id);
  // To other accounts a share does not exist, so their requests get the same share_gone as for an
  // unknown id. Only put has to say that the id is taken, since it can't create a second share
  // under it.
  if (found != st.shares.end() && found->second.owner != email) {
    if (path == "/v1/shares/put") return error_reply(409, "id_taken");
    found = st.shares.end();
  }

  if (path == "/v1/shares/put") {
    // Decides between the two uses of put: without base_rev it creates a share, with one it
    // updates the revision the client last saw.
    const auto base_rev = int_of(body, "base_rev");
    if (found == st.shares.end()) {
      if (base_rev) return error_reply(404, "share_gone");
      // Paused and revoked shares count too until they are deleted. With 29 owned the thirtieth is
      // created; the next one is refused.
      std::size_t owned = 0;
      for (const auto& kv : st.shares) owned += kv.second.owner == email ? 1 : 0;
      if (owned >= 30) return error_reply(409, "too_many_shares");
      State::Share s;
      s.owner = email;
      json::object& r = s.record;
      r["id"] = id;
      r["state"] = "active";
      r["rev"] = 1;
      r["created_at"] = now;
      r["updated_at"] = now;
      r["devices"] = 0;
      r["last_seen_at"] = 0;
      found = st.shares.emplace(id, std::move(s)).first;
    } else {
      json::object& r = found->second.record;
      // Revoked is tested first, so it is reported whatever base_rev says. After that, with rev 3
      // stored, a base_rev of 3 stores rev 4 and one of 2 is stale.
      if (text_of(r, "state") == "revoked") return error_reply(409, "revoked");
      if (!base_rev) return error_reply(409, "id_taken");
      if (*base_rev != int_of(r, "rev").value_or(0)) return error_reply(409, "stale");
      r["rev"] = int_of(r, "rev").value_or(0) + 1;
      r["updated_at"] = now;
    }
    json::object& r = found->second.record;
    // Only these members are taken from the client, so it can't set state or rev here. A member
    // left out keeps its stored value.
    for (std::string_view key : {"owner_blob", "bundle", "max_devices", "expires_at"})
      if (const auto* v = body.if_contains(key)) r[key] = *v;
    json::object o;
    o["rev"] = r["rev"];
    o["state"] = r["state"];
    // A put without base_rev on an existing share has already returned id_taken, so at this point
    // its absence means a new share.
    o["created"] = !base_rev;
    return json_reply(200, o);
  }
  // The paths below can rely on a share that exists and belongs to the caller.
  if (found == st.shares.end()) return error_reply(404, "share_gone");
  json::object& record = found->second.record;

  if (path == "/v1/shares/delete") {
    st.shares.erase(found);
    return json_reply(200, ok);
  }
  if (path == "/v1/shares/state") {
    const std::string state = text_of(body, "state");
    if (state != "active" && state != "paused" && state != "revoked")
      return error_reply(400, "bad_request");
    // Revoked is final: even revoking again gets this error. Otherwise the revision goes up, and a
    // put based on the earlier one turns stale.
    if (text_of(record, "state") == "revoked") return error_reply(409, "revoked");
    record["state"] = state;
    record["rev"] = int_of(record, "rev").value_or(0) + 1;
    record["updated_at"] = now;
    return json_reply(200, ok);
  }
  if (path == "/v1/shares/device_remove") {
    // The device is marked, not taken out, so its usage stays visible. An unknown id changes
    // nothing and still gets 200, and rev stays as it was.
    const std::string device = text_of(body, "device");
    auto& usage = found->second.usage;
    if (auto* devices = usage.if_contains("devices"); devices && devices->is_array())
      for (auto& d : devices->get_array())
        if (d.is_object() && text_of(d.get_object(), "id") == device)
          d.get_object()["removed"] = true;
    return json_reply(200, ok);
  }
  if (path == "/v1/shares/usage") {
    json::object o;
    o["time"] = now;
    o["devices"] = json::array();
    o["rev"] = record["rev"];
    o["state"] = record["state"];
    o["total"] = json::array();
    o["days"] = json::array();
    // Comes last so that set_usage can replace any of the defaults above, including rev and state.
    for (const auto& kv : found->second.usage) o[kv.key()] = kv.value();
    return json_reply(200, o);
  }
  // Reached only with the id of a share the caller owns; an unknown path without an id has already
  // got bad_request, and one with an unknown id share_gone.
  return error_reply(404, "not_found");
}

// ---- test controls ----------------------------------------------------------------------------

std::vector<Mail> Cloud::inbox() const {
  std::lock_guard lock(state_->mu);
  return state_->inbox;
}

// Searches from the newest mail back, whatever its purpose, so a removal code mailed after a
// sign-in code is the one returned. Used and expired codes stay in the inbox; with no mail the
// result is empty.
std::string Cloud::code_for(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->inbox.rbegin(); it != state_->inbox.rend(); ++it)
    if (it->to == email) return it->code;
  return {};
}

// The function runs while the mutex is held, so it must not call back into Cloud. It also decides
// when codes expire.
void Cloud::set_clock(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(now_ms);
}

void Cloud::fail(std::string path, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults[std::move(path)].push_back(std::move(fault));
}

// Also stops sessions that are already open: their next request gets 403. The sign_in control
// below does not look at this list.
void Cloud::refuse(std::string email) {
  std::lock_guard lock(state_->mu);
  state_->refused.push_back(std::move(email));
}

void Cloud::set_attempts(std::uint32_t attempts) {
  std::lock_guard lock(state_->mu);
  state_->attempts = attempts;
}

// Skips mail and code and creates the account if needed. Each call adds another device, even under
// a name already in use.
std::string Cloud::sign_in(const std::string& email, const std::string& device) {
  std::lock_guard lock(state_->mu);
  return state_->new_device(state_->accounts[email], device).token;
}

void Cloud::revoke(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->drop_token(token);
}

bool Cloud::has_account(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  return state_->accounts.find(email) != state_->accounts.end();
}

std::vector<CloudDevice> Cloud::devices(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(email);
  return it == state_->accounts.end() ? std::vector<CloudDevice>{} : it->second.devices;
}

void Cloud::add_device(std::string_view email, CloudDevice device) {
  std::lock_guard lock(state_->mu);
  // Only a missing id is filled in; an empty token stays empty, and such a device can't open a
  // session.
  if (device.id.empty()) device.id = state_->random_hex(16);
  state_->accounts[std::string(email)].devices.push_back(std::move(device));
}

json::object Cloud::items(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(email);
  return it == state_->accounts.end() ? json::object{} : it->second.items;
}

std::string Cloud::version(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(email);
  return it == state_->accounts.end() ? std::string() : state_->version_text(it->second);
}

void Cloud::put_item(std::string_view email, json::object item) {
  std::lock_guard lock(state_->mu);
  auto& account = state_->accounts[std::string(email)];
  // Follows the rule of a sync: an item that is not newer than the stored one is dropped and the
  // version stays.
  if (State::merge(account, item)) ++account.version;
}

// Unlike put_item it compares no times, so a test can plant an older item or one without a time.
// The version goes up on each call.
void Cloud::set_item(std::string_view email, json::object item) {
  std::lock_guard lock(state_->mu);
  auto& account = state_->accounts[std::string(email)];
  account.items[text_of(item, "key")] = std::move(item);
  ++account.version;
}

std::vector<std::string> Cloud::accounts() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [email, account] : state_->accounts) out.push_back(email);
  return out;
}

std::vector<json::object> Cloud::shares() const {
  std::lock_guard lock(state_->mu);
  std::vector<json::object> out;
  for (const auto& [id, share] : state_->shares) out.push_back(share.record);
  return out;
}

std::optional<json::object> Cloud::share(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->shares.find(id);
  if (it == state_->shares.end()) return std::nullopt;
  // A copy of the full record, bundle included, unlike the rows of the list route.
  return it->second.record;
}

void Cloud::set_share(std::string_view email, std::string_view id, json::object members) {
  std::lock_guard lock(state_->mu);
  auto& s = state_->shares[std::string(id)];
  // Only a new share takes its owner and starting values here; for an existing one the e-mail is
  // ignored. The members are copied afterwards, so they can override state and rev, and rev does
  // not rise by itself.
  if (s.owner.empty()) {
    s.owner = std::string(email);
    s.record["id"] = id;
    s.record["state"] = "active";
    s.record["rev"] = 1;
  }
  for (const auto& kv : members) s.record[kv.key()] = kv.value();
}

// Replaces the usage as a whole, including any removed marks; an unknown id is ignored.
void Cloud::set_usage(std::string_view id, json::object usage) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->shares.find(id); it != state_->shares.end())
    it->second.usage = std::move(usage);
}

}  // namespace fake
