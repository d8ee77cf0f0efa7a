#pragma once

// The cloud service's replies as the client reads them, and what the calls hand their callers.
//
// Reading rules (decode_reply, decode_rows): a record reads from a JSON object (unknown keys are
// skipped, a required key must be there) or from an array holding its fields in declared order;
// texts only from strings, flags only from true/false, integers only from JSON integers within
// the field's range (5.0 and 1e3 are refused), null nowhere. Raw lists are arrays whose elements
// are read later, row by row; typed lists fail as a whole when one element fails.

#include "cloud/basics.hpp"
#include "cloud/failure.hpp"
#include "replica/replica.hpp"
#include "share/ledger.hpp"

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// Both send-code calls.
struct CodeReply {
  std::uint64_t expires_in = 0;    // seconds
  std::uint64_t resend_after = 0;  // seconds
  friend bool operator==(const CodeReply&, const CodeReply&) = default;
};

// "/v1/auth/verify"; also what the verify call passes on.
struct VerifyReply {
  std::string token;  // required
  std::string email;  // required
  bool is_new = false;
  friend bool operator==(const VerifyReply&, const VerifyReply&) = default;
};

// One device of the account.
struct Row {
  std::string id;  // required
  std::string name;
  std::int64_t created_at = 0;    // ms, service clock
  std::int64_t last_seen_at = 0;  // ms, service clock
  bool current = false;           // the device that asked
  friend bool operator==(const Row&, const Row&) = default;
};

// "/v1/devices".
struct DevicesReply {
  boost::json::array devices;  // raw rows
  std::int64_t time = 0;       // ms, service clock
  friend bool operator==(const DevicesReply&, const DevicesReply&) = default;
};

// "/v1/sync".
struct SyncReply {
  std::string version;  // required
  std::int64_t time = 0;
  bool same = false;
  boost::json::array items;  // raw wire items
  friend bool operator==(const SyncReply&, const SyncReply&) = default;
};

struct DayTally {
  std::string day;
  std::uint64_t requests = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t charged = 0;
  friend bool operator==(const DayTally&, const DayTally&) = default;
};

struct SubTally {
  std::string sub;  // a provider id of the owner's configuration
  std::uint64_t requests = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t charged = 0;
  friend bool operator==(const SubTally&, const SubTally&) = default;
};

struct DaySubTally {
  std::string day;
  std::string sub;
  std::uint64_t requests = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t charged = 0;
  friend bool operator==(const DaySubTally&, const DaySubTally&) = default;
};

// One access code of the owner's account.
struct ShareRecord {
  std::string id;  // a missing or empty id drops the row
  std::string state;
  std::uint32_t max_devices = 0;
  std::int64_t expires_at = 0;  // ms
  std::int64_t rev = 0;
  std::string owner_blob;
  std::int64_t created_at = 0;  // ms
  std::int64_t updated_at = 0;  // ms
  std::uint32_t devices = 0;
  std::int64_t last_seen_at = 0;  // ms
  share::ledger::Tally total;
  std::vector<DayTally> recent;
  friend bool operator==(const ShareRecord&, const ShareRecord&) = default;
};

// "/v1/shares".
struct SharesReply {
  boost::json::array shares;  // raw share records
  std::int64_t time = 0;
  friend bool operator==(const SharesReply&, const SharesReply&) = default;
};

// "/v1/shares/put".
struct Put {
  std::int64_t rev = 0;
  std::string state;
  bool created = false;
  friend bool operator==(const Put&, const Put&) = default;
};

// One holder device of an access code.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string platform;
  std::string version;
  std::int64_t first_seen_at = 0;  // ms
  std::int64_t last_seen_at = 0;   // ms
  bool removed = false;
  std::uint64_t requests = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t charged = 0;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// "/v1/shares/usage".
struct Usage {
  std::string state;
  std::int64_t rev = 0;
  std::vector<SubTally> total;
  std::vector<DaySubTally> days;
  std::vector<DeviceRecord> devices;
  std::int64_t time = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// What the list and sync calls pass on.
struct DeviceList {
  std::int64_t time = 0;
  std::vector<Row> rows;
};
struct ShareList {
  std::int64_t time = 0;
  std::vector<ShareRecord> shares;
};
struct Synced {
  std::string version;
  std::int64_t time = 0;
  bool same = false;
  std::vector<replica::WireItem> items;
};

// A reply's body as the client reads it, whatever the call: with a status outside 200 to 299 the
// service's error (its body read for one when it is JSON); else the JSON value, or Failure::Other
// with kNotJson (not JSON) or kUnreadable (nested deeper than 128 levels).
Outcome<boost::json::value> read_reply(std::uint16_t status, std::string_view body);

// The record R of a 2xx reply, or Failure::Other with kUnreadable. Defined for every reply record
// above and for the row types.
template <class R>
Outcome<R> decode_reply(boost::json::value v);

// The rows of a raw list that read as R and have a non-empty id, in order (R is Row or
// ShareRecord). Never fails.
template <class R>
std::vector<R> decode_rows(const boost::json::array& raw);

}  // namespace cloud
