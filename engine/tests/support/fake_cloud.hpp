#pragma once

// A fake cloud service for tests: the fourteen POST paths of the cloud protocol on 127.0.0.1 (a
// port the system picks), state in memory. Accounts are made by signing in with an e-mailed code
// that lands in an inbox the test reads; sessions are bearer tokens, one per device; sync items
// merge by key (the later "edited_at" wins) under a version; access codes keep revisions.
//
// Every request is recorded. A test can queue faults per path: each queued fault takes the place
// of the next normal reply on that path.
//
// Thread safety: every member may be called from any thread while the server runs.

#include "support/fake_upstream.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// One e-mail the service sent.
struct Mail {
  std::string to;
  std::string code;
  std::string purpose;  // "sign_in", or "remove:" followed by the device id
};

// A scripted reply in place of the next normal one on a path.
struct Fault {
  Reply reply;
  bool expire = false;  // the session that asked is revoked too
  bool commit = false;  // the request is carried out as normal, only its answer is lost

  static Fault html(int status = 500);  // the status with an HTML page
  static Fault not_json();              // 200 with an HTML page
  static Fault empty();                 // 200 without a body
  static Fault oversize();              // 200 with 4 MiB + 1 bytes
  static Fault exact();                 // 200 with a JSON object of exactly 4 MiB
  static Fault hang();                  // no reply at all: the caller's time-out ends it
  static Fault reset();                 // a 200 head, then a reset connection
  static Fault error(int status, boost::json::object body);  // any status with this JSON body
  static Fault too_many(std::uint64_t retry_after);          // 429 "too_many_requests"
  static Fault expired();  // 401 "unauthorized", and the session is revoked
  // The service does the work, then the connection drops before any byte of the answer.
  static Fault committed_then_dropped();
};

// One device of an account as the fake keeps it.
struct CloudDevice {
  std::string id;
  std::string name;
  std::string token;
  std::int64_t created_at = 0;    // ms
  std::int64_t last_seen_at = 0;  // ms
};

class Cloud {
 public:
  // Served on 127.0.0.1.
  Cloud();
  // Not served: only `call` reaches it. Its codes, tokens and ids follow `seed`, so that a run is
  // the same every time.
  struct InProcess {
    std::uint64_t seed = 0;
  };
  explicit Cloud(InProcess in_process);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Serves one request as the server would (faults and holds included), on the caller's thread.
  Reply call(const Seen& seen);

  // "http://127.0.0.1:<port>": the base address to give the client.
  std::string base() const;
  std::uint16_t port() const;

  // Every request so far, in order; or only those to one path.
  std::vector<Seen> requests() const;
  std::vector<Seen> requests(std::string_view path) const;

  std::vector<Mail> inbox() const;
  // The code of the latest mail to this address (of any purpose); empty when none came.
  std::string code_for(std::string_view email) const;

  // The service's clock in Unix milliseconds ("time" of the replies); the system clock by default.
  void set_clock(std::function<std::int64_t()> now_ms);
  // Queues a fault for the next request to `path` (e.g. "/v1/sync").
  void fail(std::string path, Fault fault);
  // Holds the answers to `path` until `release`: each request to it waits there (10 s at most),
  // then is served as usual. The service answers on one thread, so every other request waits
  // behind a held one.
  void hold(std::string path);
  void release(const std::string& path);
  // Sign-in and every session of this address get 403 "email_not_allowed".
  void refuse(std::string email);
  // How many attempts a sign-in code allows (5 unless set).
  void set_attempts(std::uint32_t attempts);

  // A session made directly, without the code: creates the account when needed; the token.
  std::string sign_in(const std::string& email, const std::string& device);
  // Ends a session as a revocation at the service would.
  void revoke(const std::string& token);

  bool has_account(std::string_view email) const;
  std::vector<CloudDevice> devices(std::string_view email) const;
  // Adds a device without a usable session (a device signed in elsewhere).
  void add_device(std::string_view email, CloudDevice device);

  // Sync items of the account by key (wire form) and its version.
  boost::json::object items(std::string_view email) const;
  std::string version(std::string_view email) const;
  // Stores an item as another device's sync would (merged by edited_at).
  void put_item(std::string_view email, boost::json::object item);
  // Replaces an item as a broken service would, whatever its edited_at.
  void set_item(std::string_view email, boost::json::object item);
  // Every account's e-mail.
  std::vector<std::string> accounts() const;
  // Every code's stored record ("bundle" included), in id order.
  std::vector<boost::json::object> shares() const;

  // One access code's stored record ("bundle" included), none when unknown.
  std::optional<boost::json::object> share(std::string_view id) const;
  // Adds or overwrites members of a code's record, e.g. "total" and "recent" counters; the code
  // is created for the account when it does not exist.
  void set_share(std::string_view email, std::string_view id, boost::json::object members);
  // The "devices", "total" and "days" of an existing code's usage reply.
  void set_usage(std::string_view id, boost::json::object usage);

 private:
  struct State;
  Reply handle(const Seen& seen);
  Reply serve(const Seen& seen);

  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace fake
