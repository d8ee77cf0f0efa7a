/*
 * Turns a reply's status and body into typed records by way of small field tables. read_reply
 * sorts a body into a service error, an unusable reply or a JSON value; decode_reply then reads
 * that value as one record, while decode_rows reads the elements of a raw list one by one. Both go
 * through read_record, which asks the fields overload of the record type for its table and lets
 * the entries write into a fresh record. Nested records and typed lists come back to read_record,
 * so the same rules hold at each depth. Nothing is shared between calls.
 */
#include "cloud/records.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <limits>
#include <string_view>

namespace cloud {

namespace json = boost::json;

namespace {

// One field of a record: its wire name, whether the reply must carry it, and how a JSON value
// is read into it (false: the value is of the wrong kind).
struct Field {
  std::string_view name;
  bool required;
  // Holds a reference to the member it fills, so a table must not outlive the record it was made
  // from.
  std::function<bool(const json::value&)> read;
};

template <class R>
bool read_record(const json::value& v, R& out);

Field text(std::string_view name, std::string& out, bool required = false) {
  return {name, required, [&out](const json::value& v) {
            if (!v.is_string()) return false;
            out = std::string(v.get_string());
            return true;
          }};
}

Field flag(std::string_view name, bool& out) {
  return {name, false, [&out](const json::value& v) {
            if (!v.is_bool()) return false;
            out = v.get_bool();
            return true;
          }};
}

// Only JSON integers within the field's range; Boost.JSON keeps 5.0, 1e3 and integers beyond
// the 64-bit ranges as doubles, which are refused here.
template <class I>
Field integer(std::string_view name, I& out) {
  // The value arrives as int64 or uint64 by its size, so both are tried. For a std::uint32_t field
  // 4294967295 fits, while 4294967296 and -1 give false, which fails the whole record instead of
  // wrapping round.
  return {name, false, [&out](const json::value& v) {
            if (v.is_int64()) {
              const std::int64_t i = v.get_int64();
              if constexpr (std::is_signed_v<I>) {
                if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
                  return false;
              } else {
                if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max())
                  return false;
              }
              out = static_cast<I>(i);
              return true;
            }
            if (v.is_uint64()) {
              const std::uint64_t u = v.get_uint64();
              // The parser picks uint64 only for numbers above the int64 maximum, so
              // 9223372036854775808 is refused for a std::int64_t field and kept for a
              // std::uint64_t one.
              if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
              out = static_cast<I>(u);
              return true;
            }
            return false;
          }};
}

// Checks only that the value is an array and copies it; a bad element therefore does not fail the
// reply that carries it.
Field raw(std::string_view name, json::array& out) {
  return {name, false, [&out](const json::value& v) {
            if (!v.is_array()) return false;
            out = v.get_array();
            return true;
          }};
}

template <class R>
Field nested(std::string_view name, R& out) {
  return {name, false, [&out](const json::value& v) { return read_record(v, out); }};
}

// One unreadable element gives false, and that fails the record around the list too. The rows
// gather in a local vector, so out keeps its old content until the last element has been read.
template <class R>
Field list(std::string_view name, std::vector<R>& out) {
  return {name, false, [&out](const json::value& v) {
            if (!v.is_array()) return false;
            std::vector<R> rows;
            rows.reserve(v.get_array().size());
            for (const auto& e : v.get_array()) {
              R r{};
              if (!read_record(e, r)) return false;
              rows.push_back(std::move(r));
            }
            out = std::move(rows);
            return true;
          }};
}

// The order of entries is part of the wire format, as an array reply is matched by place. A new
// field belongs at the end: put earlier, it would shift the ones after it in replies of the array
// form.
std::vector<Field> fields(CodeReply& r) {
  return {integer("expires_in", r.expires_in), integer("resend_after", r.resend_after)};
}
std::vector<Field> fields(VerifyReply& r) {
  return {text("token", r.token, true), text("email", r.email, true), flag("is_new", r.is_new)};
}
std::vector<Field> fields(Row& r) {
  return {text("id", r.id, true), text("name", r.name), integer("created_at", r.created_at),
          integer("last_seen_at", r.last_seen_at), flag("current", r.current)};
}
std::vector<Field> fields(DevicesReply& r) {
  return {raw("devices", r.devices), integer("time", r.time)};
}
std::vector<Field> fields(SyncReply& r) {
  return {text("version", r.version, true), integer("time", r.time), flag("same", r.same),
          raw("items", r.items)};
}
std::vector<Field> fields(share::ledger::Tally& r) {
  return {integer("requests", r.requests), integer("input", r.input), integer("output", r.output),
          integer("charged", r.charged)};
}
std::vector<Field> fields(DayTally& r) {
  return {text("day", r.day), integer("requests", r.requests), integer("input", r.input),
          integer("output", r.output), integer("charged", r.charged)};
}
std::vector<Field> fields(SubTally& r) {
  return {text("sub", r.sub), integer("requests", r.requests), integer("input", r.input),
          integer("output", r.output), integer("charged", r.charged)};
}
std::vector<Field> fields(DaySubTally& r) {
  return {text("day", r.day),        text("sub", r.sub),          integer("requests", r.requests),
          integer("input", r.input), integer("output", r.output), integer("charged", r.charged)};
}
std::vector<Field> fields(ShareRecord& r) {
  return {text("id", r.id),
          text("state", r.state),
          integer("max_devices", r.max_devices),
          integer("expires_at", r.expires_at),
          integer("rev", r.rev),
          text("owner_blob", r.owner_blob),
          integer("created_at", r.created_at),
          integer("updated_at", r.updated_at),
          integer("devices", r.devices),
          integer("last_seen_at", r.last_seen_at),
          nested("total", r.total),
          list("recent", r.recent)};
}
std::vector<Field> fields(SharesReply& r) {
  return {raw("shares", r.shares), integer("time", r.time)};
}
std::vector<Field> fields(Put& r) {
  return {integer("rev", r.rev), text("state", r.state), flag("created", r.created)};
}
std::vector<Field> fields(DeviceRecord& r) {
  return {text("id", r.id),
          text("name", r.name),
          text("platform", r.platform),
          text("version", r.version),
          integer("first_seen_at", r.first_seen_at),
          integer("last_seen_at", r.last_seen_at),
          flag("removed", r.removed),
          integer("requests", r.requests),
          integer("input", r.input),
          integer("output", r.output),
          integer("charged", r.charged)};
}
std::vector<Field> fields(Usage& r) {
  return {text("state", r.state), integer("rev", r.rev),      list("total", r.total),
          list("days", r.days),   list("devices", r.devices), integer("time", r.time)};
}

// Fills a local record through its table and moves it to out at the end, so a failure leaves out
// as it was. For Row, ["a","b",5] sets id, name and created_at to 5 and leaves the rest at their
// defaults; [] fails because id is required, and six elements fail as Row has five fields.
template <class R>
bool read_record(const json::value& v, R& out) {
  R r{};
  const std::vector<Field> fs = fields(r);
  std::vector<bool> seen(fs.size(), false);
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      for (std::size_t i = 0; i < fs.size(); ++i) {
        if (kv.key() != fs[i].name) continue;
        // A known key with a value of the wrong kind, null included, fails the record even when
        // the field is optional.
        if (!fs[i].read(kv.value())) return false;
        seen[i] = true;
        break;
      }
    }
  } else if (const auto* a = v.if_array()) {
    if (a->size() > fs.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!fs[i].read((*a)[i])) return false;
      seen[i] = true;
    }
  } else {
    return false;
  }
  for (std::size_t i = 0; i < fs.size(); ++i)
    if (fs[i].required && !seen[i]) return false;
  out = std::move(r);
  return true;
}

}  // namespace

Outcome<json::value> read_reply(std::uint16_t status, std::string_view body) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 128;
  json::value parsed = json::parse(body, ec, {}, opts);
  const bool is_json = !ec;

  // The status is judged before the body, so an error page in HTML still counts as a service
  // error, with null passed in place of its body.
  if (status < 200 || status > 299)
    return Failure::service(service_error(status, is_json ? &parsed : nullptr));
  // JSON nested past the reader's depth is still JSON: the service said something this client
  // cannot read, not that some other server answered.
  if (ec == json::error::too_deep) return Failure::other(kUnreadable);
  if (!is_json) return Failure::other(kNotJson);
  return parsed;
}

template <class R>
Outcome<R> decode_reply(json::value v) {
  R r{};
  if (!read_record(v, r)) return Failure::other(kUnreadable);
  return r;
}

template <class R>
std::vector<R> decode_rows(const json::array& raw) {
  std::vector<R> out;
  for (const auto& e : raw) {
    R r{};
    // An id can be present but empty, which read_record accepts, so it is tested again here.
    if (!read_record(e, r) || r.id.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here; a new record type needs its own line.
template Outcome<CodeReply> decode_reply<CodeReply>(json::value);
template Outcome<VerifyReply> decode_reply<VerifyReply>(json::value);
template Outcome<DevicesReply> decode_reply<DevicesReply>(json::value);
template Outcome<SyncReply> decode_reply<SyncReply>(json::value);
template Outcome<SharesReply> decode_reply<SharesReply>(json::value);
template Outcome<Put> decode_reply<Put>(json::value);
template Outcome<Usage> decode_reply<Usage>(json::value);
template Outcome<Row> decode_reply<Row>(json::value);
template Outcome<ShareRecord> decode_reply<ShareRecord>(json::value);
template std::vector<Row> decode_rows<Row>(const json::array&);
template std::vector<ShareRecord> decode_rows<ShareRecord>(const json::array&);

}  // namespace cloud
