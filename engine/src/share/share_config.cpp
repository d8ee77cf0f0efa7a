/*
 * Converts the owner's settings and the holders' bundle to and from compact JSON. Each record has
 * a write_json that puts its members and a read_json that ties the same keys to the fields;
 * to_compact and from_json hand the record to the codec's generic functions. The billing day takes
 * a detour in both directions, being the only 8-bit number in either record. A new field has to be
 * added to both functions of its record, or it is lost between writing and reading.
 */
#include "share/share_config.hpp"

#include "codec/codec.hpp"
#include "model/provider_json.hpp"
#include "model/route_json.hpp"

#include <array>
#include <limits>

namespace share::bundle {
namespace {

// Positions matter: field_index returns them, and read_json lists its fields in the same order, so
// a key added or moved here has to be added or moved there too.
constexpr std::array<std::string_view, 17> kKeys{"code",
                                                 "name",
                                                 "note",
                                                 "all",
                                                 "providers",
                                                 "include",
                                                 "exclude",
                                                 "quota",
                                                 "monthly",
                                                 "day",
                                                 "tz",
                                                 "max_devices",
                                                 "expires_at",
                                                 "message",
                                                 "created_at",
                                                 "bundle_fp",
                                                 "bundle_providers"};

// The codec has no 8-bit reader; the day is read as a wider integer and range-checked here.
common::Status read_day(const codec::In& in, void* p) {
  std::uint16_t v = 0;
  if (auto st = codec::read_json(in, v); !st) return st;
  // Anything above 255 is refused before the cast, which would otherwise wrap 257 to 1. A day such
  // as 200 passes and is stored unchanged.
  if (v > std::numeric_limits<std::uint8_t>::max())
    return in.error("invalid value: integer `" + std::to_string(v) + "`, expected u8");
  *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v);
  return {};
}

// The field borrows the address of `day`, so the record has to outlive the read. read_day casts
// that address back from void*, which is right only for a std::uint8_t target.
codec::Field day_field(std::uint8_t& day) {
  codec::Field f;
  f.name = "day";
  f.target = &day;
  f.read = read_day;
  return f;
}

}  // namespace

std::size_t ShareConfig::field_index(std::string_view key) {
  // Case counts: "day" gives 9, while "Day" gives 17, the array's size.
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return kKeys.size();
}

boost::json::value write_json(const ShareConfig& c) {
  codec::ObjectOut o;
  o.put("code", c.code).put("name", c.name).put("note", c.note).put("all", c.all);
  o.put("providers", c.providers).put("include", c.include).put("exclude", c.exclude);
  o.put("quota", c.quota).put("monthly", c.monthly).put("day", std::uint16_t{c.day});
  o.put("tz", c.tz).put("max_devices", c.max_devices).put("expires_at", c.expires_at);
  o.put("message", c.message).put("created_at", c.created_at).put("bundle_fp", c.bundle_fp);
  // An extra member, which a reader of the sixteen passes over: only a publication sets it.
  if (!c.bundle_providers.empty()) o.put("bundle_providers", c.bundle_providers);
  return o.done();
}

common::Status read_json(const codec::In& in, ShareConfig& c) {
  using codec::field;
  const codec::Field day = day_field(c.day);
  // The stored settings are always one object; an array is no form this record was ever written in.
  const codec::StructForm form{"ShareConfig", false, &ShareConfig::field_index};
  return codec::read_struct(
      in, form,
      {field("code", c.code), field("name", c.name), field("note", c.note), field("all", c.all),
       field("providers", c.providers), field("include", c.include), field("exclude", c.exclude),
       field("quota", c.quota), field("monthly", c.monthly), day, field("tz", c.tz),
       field("max_devices", c.max_devices), field("expires_at", c.expires_at),
       field("message", c.message), field("created_at", c.created_at),
       field("bundle_fp", c.bundle_fp), field("bundle_providers", c.bundle_providers)});
}

std::string ShareConfig::to_compact() const { return codec::to_compact(*this); }

common::Result<ShareConfig> ShareConfig::from_json(std::string_view text) {
  return codec::from_text<ShareConfig>(text);
}

// The fingerprint hashes this text, so changing a key or the written form of a value changes the
// fingerprint of bundles whose content is the same.
boost::json::value write_json(const Bundle& b) {
  codec::ObjectOut o;
  o.put("v", b.v).put("name", b.name).put("providers", b.providers).put("routes", b.routes);
  o.put("fallback", b.fallback).put("quota", b.quota).put("monthly", b.monthly);
  o.put("day", std::uint16_t{b.day}).put("tz", b.tz).put("message", b.message);
  o.put("expires_at", b.expires_at);
  return o.done();
}

// Only the record's name is given here, where ShareConfig passes a form with its own key lookup,
// so this list has no key table to keep in step with.
common::Status read_json(const codec::In& in, Bundle& b) {
  using codec::field;
  return codec::read_struct(
      in, "Bundle",
      {field("v", b.v), field("name", b.name), field("providers", b.providers),
       field("routes", b.routes), field("fallback", b.fallback), field("quota", b.quota),
       field("monthly", b.monthly), day_field(b.day), field("tz", b.tz),
       field("message", b.message), field("expires_at", b.expires_at)});
}

std::string Bundle::to_compact() const { return codec::to_compact(*this); }

common::Result<Bundle> Bundle::from_json(std::string_view text) {
  return codec::from_text<Bundle>(text);
}

}  // namespace share::bundle
