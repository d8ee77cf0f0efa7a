#include "engine/account/state.hpp"

#include "codec/codec.hpp"
#include "util/hex.hpp"

#include <algorithm>

namespace engine::account {

boost::json::value write_json(const AccountState& a) {
  codec::ObjectOut o;
  o.put("email", a.email).put("token", a.token).put("met", a.met).put("version", a.version);
  o.put("skew_ms", a.skew_ms).put("synced_at", a.synced_at).put("meeting", a.meeting);
  // Only a device that lists access codes has it; every other file stays as it always was.
  if (!a.seen_shares.empty()) o.put("seen_shares", a.seen_shares);
  return o.done();
}

common::Status read_json(const codec::In& in, AccountState& a) {
  using codec::field;
  return codec::read_struct(
      in, "AccountState",
      {field("email", a.email), field("token", a.token), field("met", a.met),
       field("version", a.version), field("skew_ms", a.skew_ms), field("synced_at", a.synced_at),
       field("meeting", a.meeting), field("seen_shares", a.seen_shares)});
}

std::string AccountState::to_pretty() const { return codec::to_pretty(*this); }

common::Result<AccountState> AccountState::from_json(std::string_view text) {
  return codec::from_text<AccountState>(text);
}

std::int64_t JournalEntry::last() const {
  std::int64_t out = removed.value_or(replica::kNever);
  for (const auto& [name, at] : members) out = std::max(out, at);
  return out;
}

bool JournalEntry::unsent() const {
  for (const auto& [name, at] : members)
    if (!sent.contains(name)) return true;
  return removed && !sent.contains(std::string());
}

std::optional<std::int64_t> JournalEntry::mark(const std::string& name) const {
  if (name.empty()) return removed;
  if (auto it = members.find(name); it != members.end()) return it->second;
  return std::nullopt;
}

void JournalEntry::tidy() {
  std::erase_if(sent, [&](const auto& kv) { return !mark(kv.first); });
  std::erase_if(provisional, [&](const auto& kv) { return !mark(kv.first); });
  if (members.empty()) value.reset();
}

bool has_unsent(const Journal& journal) {
  return std::any_of(journal.begin(), journal.end(),
                     [](const auto& kv) { return kv.second.unsent(); });
}

boost::json::value write_json(const Provisional& p) {
  codec::ObjectOut o;
  o.put("floor", p.floor).put("mono", p.mono).put("boot", p.boot);
  return o.done();
}

common::Status read_json(const codec::In& in, Provisional& p) {
  using codec::field;
  return codec::read_struct(
      in, "Provisional", {field("floor", p.floor), field("mono", p.mono), field("boot", p.boot)});
}

boost::json::value write_json(const JournalEntry& e) {
  codec::ObjectOut o;
  if (!e.members.empty()) o.put("members", e.members);
  if (e.removed) o.put("removed", *e.removed);
  // Extra members, which the previous version's reader passes over.
  if (!e.sent.empty()) o.put("sent", e.sent);
  if (!e.provisional.empty()) o.put("provisional", e.provisional);
  if (e.value) o.put_value("value", *e.value);
  return o.done();
}

common::Status read_json(const codec::In& in, JournalEntry& e) {
  using codec::field;
  if (auto st = codec::read_struct(
          in, "JournalEntry",
          {field("members", e.members), field("removed", e.removed), field("sent", e.sent),
           field("provisional", e.provisional), field("value", e.value)});
      !st)
    return st;
  e.tidy();
  return {};
}

std::string parked_key(std::string_view email) {
  return util::sha256_hex("account:" + std::string(email), 16);
}

boost::json::value write_json(const Parked& p) {
  codec::ObjectOut o;
  if (!p.edits.empty()) o.put("edits", p.edits);
  if (!p.values.empty()) o.put("values", p.values);
  if (!p.seen_shares.empty()) o.put("seen_shares", p.seen_shares);
  return o.done();
}

common::Status read_json(const codec::In& in, Parked& p) {
  using codec::field;
  return codec::read_struct(
      in, "Parked",
      {field("edits", p.edits), field("values", p.values), field("seen_shares", p.seen_shares)});
}

boost::json::value write_json(const AccountFile& f) {
  boost::json::value v = write_json(f.account);
  if (!f.edits.empty()) v.get_object()["edits"] = codec::to_value(f.edits);
  if (!f.parked.empty()) v.get_object()["parked"] = codec::to_value(f.parked);
  if (f.config_digest) v.get_object()["config_digest"] = *f.config_digest;
  return v;
}

common::Status read_json(const codec::In& in, AccountFile& f) {
  if (auto st = read_json(in, f.account); !st) return st;
  // The array form of the account state has no place for the journal.
  if (!in.value().is_object()) return {};
  const codec::StructForm form{"AccountState", false, nullptr};
  return codec::read_struct(in, form,
                            {codec::field("edits", f.edits), codec::field("parked", f.parked),
                             codec::field("config_digest", f.config_digest)});
}

std::string AccountFile::to_pretty() const { return codec::to_pretty(*this); }

common::Result<AccountFile> AccountFile::from_json(std::string_view text) {
  return codec::from_text<AccountFile>(text);
}

void AccountClock::anchor(std::int64_t service, std::int64_t mono) {
  // A reply that took longer on its way back than an earlier one must not set the clock back.
  if (anchored) service = std::max(service, now(0, mono, 0));
  anchored = true;
  service_ms = service;
  mono_ms = mono;
}

std::int64_t AccountClock::now(std::int64_t wall, std::int64_t mono, std::int64_t skew_ms) const {
  if (!anchored) return wall + skew_ms;
  return service_ms + (mono - mono_ms);
}

boost::json::value write_json(const SettingsItem& item) {
  const auto& s = item.settings;
  codec::ObjectOut o;
  o.put("max_attempts", s.max_attempts);
  o.put("first_byte_timeout_secs", s.first_byte_timeout_secs);
  o.put("stream_idle_timeout_secs", s.stream_idle_timeout_secs);
  o.put("upstream_proxy", s.upstream_proxy).put("fallback_model", s.fallback_model);
  o.put("provider_order", item.provider_order).put("route_order", item.route_order);
  return o.done();
}

common::Status read_json(const codec::In& in, SettingsItem& item) {
  using codec::field;
  auto& s = item.settings;
  const codec::StructForm form{"SettingsItem", false, nullptr};
  return codec::read_struct(
      in, form,
      {field("max_attempts", s.max_attempts),
       field("first_byte_timeout_secs", s.first_byte_timeout_secs),
       field("stream_idle_timeout_secs", s.stream_idle_timeout_secs),
       field("upstream_proxy", s.upstream_proxy), field("fallback_model", s.fallback_model),
       field("provider_order", item.provider_order), field("route_order", item.route_order)});
}

boost::json::value SettingsItem::serialize() const { return codec::to_value(*this); }

common::Result<SettingsItem> SettingsItem::from_value(const boost::json::value& v) {
  return codec::from_value<SettingsItem>(v);
}

}  // namespace engine::account
