/*
 * Turns the account records into the JSON of "account.json" and back, and holds the account's
 * clock and the synced settings item. A ledger is written in two halves: old_form puts the marks,
 * with their stamps, into journal entries, while the replica entries carry the values. Reading
 * joins the halves again through marks_of, then holds member stamps to their entry's time and
 * provisional floors to those stamps, in that order. Sync::start takes the loaded records over,
 * and its saves write them back.
 */
#include "engine/account/state.hpp"

#include "codec/codec.hpp"
#include "util/hex.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>

namespace engine::account {

// AccountFile's writer adds its own members to this same object, so a name put here must not be
// one of those it uses, such as "edits", "known" or "replica": the later one would replace it.
boost::json::value write_json(const AccountState& a) {
  codec::ObjectOut o;
  o.put("email", a.email).put("token", a.token).put("met", a.met).put("version", a.version);
  o.put("skew_ms", a.skew_ms).put("synced_at", a.synced_at).put("meeting", a.meeting);
  return o.done();
}

common::Status read_json(const codec::In& in, AccountState& a) {
  using codec::field;
  return codec::read_struct(in, "AccountState",
                            {field("email", a.email), field("token", a.token), field("met", a.met),
                             field("version", a.version), field("skew_ms", a.skew_ms),
                             field("synced_at", a.synced_at), field("meeting", a.meeting)});
}

std::string AccountState::to_pretty() const { return codec::to_pretty(*this); }

common::Result<AccountState> AccountState::from_json(std::string_view text) {
  return codec::from_text<AccountState>(text);
}

// One uncarried mark is enough, on a member or on the removal. Marks with nothing in them count as
// sent.
bool Marks::unsent() const {
  for (const auto& [name, m] : members)
    if (!m.sent) return true;
  return removal && !removal->sent;
}

// The empty name stands for the removal, so a member filed under "" cannot be reached here. The
// pointer leads into this object and dies with the mark it points to.
Mark* Marks::find(const std::string& name) {
  if (name.empty()) return removal ? &*removal : nullptr;
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

const Mark* Marks::find(const std::string& name) const {
  // Casting const away holds only as long as the other overload just looks and inserts nothing.
  return const_cast<Marks&>(*this).find(name);
}

// Sync decides by this whether a round is due, whether a write follows a read and whether access
// codes may be published. An empty journal gives false.
bool has_unsent(const Journal& journal) {
  return std::any_of(journal.begin(), journal.end(),
                     [](const auto& kv) { return kv.second.unsent(); });
}

boost::json::value write_json(const Provisional& p) {
  codec::ObjectOut o;
  o.put("floor", p.floor).put("mono", p.mono).put("boot", p.boot);
  if (p.wall) o.put("wall", *p.wall);
  return o.done();
}

common::Status read_json(const codec::In& in, Provisional& p) {
  using codec::field;
  return codec::read_struct(in, "Provisional",
                            {field("floor", p.floor), field("mono", p.mono), field("boot", p.boot),
                             field("wall", p.wall)});
}

boost::json::value write_json(const OldEntry& e) {
  codec::ObjectOut o;
  if (!e.members.empty()) o.put("members", e.members);
  if (e.removed) o.put("removed", *e.removed);
  // Extra members, which an earlier reader passes over.
  if (!e.sent.empty()) o.put("sent", e.sent);
  if (!e.provisional.empty()) o.put("provisional", e.provisional);
  // old_form never sets a value, so entries made from a ledger go without this member; their
  // values are in the replica entries.
  if (e.value) o.put_value("value", *e.value);
  return o.done();
}

common::Status read_json(const codec::In& in, OldEntry& e) {
  using codec::field;
  return codec::read_struct(
      in, "JournalEntry",
      {field("members", e.members), field("removed", e.removed), field("sent", e.sent),
       field("provisional", e.provisional), field("value", e.value)});
}

namespace {

// A ledger's marks in the form of an earlier version's journal: each with its stamp, which the
// entry holds.
std::map<std::string, OldEntry> old_form(const Ledger& ledger) {
  std::map<std::string, OldEntry> out;
  for (const auto& [key, marks] : ledger.journal) {
    // A mark whose item has no entry is still written, with the stamp 0.
    const auto e = ledger.replica.entries.find(key);
    OldEntry& o = out[key];
    // Files the mark's sent time and provisional part under the name and hands the stamp back for
    // the caller to store. A member "x" stamped 500 and sent at 700 becomes members {x: 500} and
    // sent {x: 700}; a removal uses the name "".
    const auto put = [&](const std::string& name, const Mark& m, std::int64_t at) {
      if (m.sent) o.sent[name] = *m.sent;
      if (m.provisional) o.provisional[name] = *m.provisional;
      return at;
    };
    for (const auto& [name, m] : marks.members)
      o.members[name] = put(name, m, e == ledger.replica.entries.end() ? 0 : e->second.stamp(name));
    if (marks.removal)
      o.removed =
          put({}, *marks.removal, e == ledger.replica.entries.end() ? 0 : e->second.edited_at);
  }
  return out;
}

// The marks of an earlier version's journal (their stamps are the entries').
Journal marks_of(const std::map<std::string, OldEntry>& old) {
  // The reverse of old_form, without the stamps. The names come from "members" and "removed"
  // alone: a sent time or provisional part under any other name is dropped.
  Journal out;
  for (const auto& [key, e] : old) {
    Marks& marks = out[key];
    const auto mark = [&old_entry = e](const std::string& name) {
      Mark m;
      if (auto it = old_entry.sent.find(name); it != old_entry.sent.end()) m.sent = it->second;
      if (auto it = old_entry.provisional.find(name); it != old_entry.provisional.end())
        m.provisional = it->second;
      return m;
    };
    for (const auto& [name, at] : e.members) marks.members[name] = mark(name);
    if (e.removed) marks.removal = mark({});
    // Indexing the map made a record for the key before it was known to hold a mark. One without
    // marks is taken out again, and the reference to it must not be used after that.
    if (marks.empty()) out.erase(key);
  }
  return out;
}

// A parked record: the values with the marks on them. A removal has no value: its stamp is the
// mark's, and its tombstone is made again from it when read (an earlier version keeps it so, and
// refuses a parked removal that keeps one).
struct ParkedForm {
  std::map<std::string, OldEntry> edits;
  std::map<std::string, replica::Entry> values;
};

boost::json::value write_json(const ParkedForm& p) {
  codec::ObjectOut o;
  if (!p.edits.empty()) o.put("edits", p.edits);
  if (!p.values.empty()) o.put("values", p.values);
  return o.done();
}

common::Status read_json(const codec::In& in, ParkedForm& p) {
  using codec::field;
  return codec::read_struct(in, "Parked", {field("edits", p.edits), field("values", p.values)});
}

// As in a reply's items, a member stamped later than its entry counts at the entry's own time.
void hold_stamps(std::map<std::string, replica::Entry>& entries) {
  for (auto& [key, e] : entries) replica::hold_stamps(e.stamps, e.edited_at);
}

}  // namespace

// Needs both the journal and the entries in place, with the entries' stamps already held, as it
// lowers floors to those stamps. With a stamp of 500, a floor of 800 becomes 500 and a floor of
// 300 stays.
void hold_floors(Ledger& ledger) {
  for (auto& [key, marks] : ledger.journal) {
    const auto e = ledger.replica.entries.find(key);
    if (e == ledger.replica.entries.end()) continue;
    // kNever is no time to hold a floor to, so a mark on a member without a stamp keeps its floor
    // as read.
    const auto hold = [](Mark& m, std::int64_t at) {
      if (m.provisional && at != replica::kNever)
        m.provisional->floor = std::min(m.provisional->floor, at);
    };
    for (auto& [name, m] : marks.members) hold(m, e->second.stamp(name));
    if (marks.removal) hold(*marks.removal, e->second.edited_at);
  }
}

std::string parked_key(std::string_view email) {
  // Parked ledgers are found again by this name alone, so changing the prefix or the length would
  // leave those already on disk unreachable. The e-mail goes in exactly as given: another spelling
  // is another key.
  return util::sha256_hex("account:" + std::string(email), 16);
}

boost::json::value write_json(const AccountFile& f) {
  boost::json::value v = write_json(f.account);
  auto& o = v.get_object();
  if (!f.ledger.journal.empty()) o["edits"] = codec::to_value(old_form(f.ledger));
  if (!f.parked.empty()) {
    std::map<std::string, ParkedForm> parked;
    for (const auto& [key, ledger] : f.parked) {
      ParkedForm& form = parked[key];
      form.edits = old_form(ledger);
      for (const auto& [k, e] : ledger.replica.entries) {
        // A removal of this device's is already told by "removed" in the edits, from which
        // read_json makes the tombstone. A tombstone without a removal mark has no other record,
        // so it stays among the values.
        const auto marks = ledger.journal.find(k);
        if (e.deleted && marks != ledger.journal.end() && marks->second.removal) continue;
        form.values.emplace(k, e);
      }
    }
    o["parked"] = codec::to_value(parked);
  }
  if (f.config_digest) o["config_digest"] = *f.config_digest;
  if (!f.known.empty()) o["known"] = codec::to_value(f.known);
  if (f.config_outline) o["config_outline"] = codec::to_value(*f.config_outline);
  if (f.closed) o["closed"] = true;
  if (f.stale_config_digest) o["stale_config_digest"] = *f.stale_config_digest;
  // Last, as the largest: the items of a signed-in account, or this device's own edits before it
  // meets one.
  if (!f.ledger.replica.entries.empty() || !f.account.token.empty())
    o["replica"] = codec::to_value(f.ledger.replica.entries);
  return v;
}

common::Status read_json(const codec::In& in, AccountFile& f) {
  // The same input is read twice: here for the account state, below for the members beside it.
  if (auto st = read_json(in, f.account); !st) return st;
  // The array form of the account state has no place for the rest.
  if (!in.value().is_object()) return {};
  std::map<std::string, OldEntry> edits;
  std::map<std::string, ParkedForm> parked;
  // Optional, to tell a file without "replica" from one whose replica is empty. The writer puts it
  // in for every signed-in account, even with no entries, because a token without it is taken for
  // the old form.
  std::optional<std::map<std::string, replica::Entry>> entries;
  const codec::StructForm form{"AccountState", false, nullptr};
  if (auto st = codec::read_struct(
          in, form,
          {codec::field("edits", edits), codec::field("parked", parked),
           codec::field("config_digest", f.config_digest), codec::field("known", f.known),
           codec::field("replica", entries), codec::field("config_outline", f.config_outline),
           codec::field("closed", f.closed),
           codec::field("stale_config_digest", f.stale_config_digest)});
      !st)
    return st;
  // The marks must be taken before the edits are moved into old_edits below.
  f.ledger.journal = marks_of(edits);
  if (entries) {
    f.ledger.replica.entries = std::move(*entries);
    hold_stamps(f.ledger.replica.entries);
    hold_floors(f.ledger);
  } else if (!edits.empty() || !f.account.token.empty())
    f.old_edits = std::move(edits);
  for (auto& [key, p] : parked) {
    Ledger& ledger = f.parked[key];
    ledger.journal = marks_of(p.edits);
    ledger.replica.entries = std::move(p.values);
    hold_stamps(ledger.replica.entries);
    // A parked removal stamped 900 comes back as a tombstone edited at 900, without data or member
    // stamps, and replaces any value parked under the same key. An entry that also names members
    // gets no tombstone.
    for (const auto& [k, e] : p.edits)
      if (e.removed && e.members.empty())
        ledger.replica.entries.insert_or_assign(k,
                                                replica::Entry{*e.removed, true, std::nullopt, {}});
    // Comes after the tombstones are made, so that the floors of removal marks are held too.
    hold_floors(ledger);
  }
  return {};
}

std::string AccountFile::to_pretty() const {
  std::string out;
  codec::append_pretty(out, write_json(*this));
  return out;
}

common::Result<AccountFile> AccountFile::from_json(std::string_view text) {
  return codec::from_text<AccountFile>(text);
}

common::Result<ReplicaFile> ReplicaFile::from_json(std::string_view text) {
  auto read = replica::Replica::from_json(text);
  if (!read) return read.error();
  ReplicaFile out{std::move(read).value(), std::nullopt, std::nullopt};
  hold_stamps(out.replica.entries);
  constexpr std::string_view kAccountEntry = "account";
  // The "account" entry is no item and must not be merged as one, so it leaves the entries. Its
  // two strings are then picked from the text parsed a second time. Where either is absent or not
  // a string, its field stays empty; Sync::start takes a replica that names no account for the
  // signed-in one's.
  if (auto it = out.replica.entries.find(std::string(kAccountEntry));
      it != out.replica.entries.end()) {
    out.replica.entries.erase(it);
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    const auto* entry = ec ? nullptr : v.as_object().if_contains(kAccountEntry);
    const auto* o = entry ? entry->if_object() : nullptr;
    const auto* account = o ? o->if_contains("account") : nullptr;
    if (account && account->is_string()) out.account = std::string(account->get_string());
    const auto* digest = o ? o->if_contains("config_digest") : nullptr;
    if (digest && digest->is_string()) out.config_digest = std::string(digest->get_string());
  }
  return out;
}

// With the clock anchored at service time 10000 and mono 2000, a reply at mono 5000 that says
// 12500 is behind the running 13000, so 13000 is kept. The comparison needs the old anchor and
// must come before the fields change.
void AccountClock::anchor(std::int64_t service, std::int64_t mono) {
  // A reply that took longer on its way back than an earlier one must not set the clock back.
  if (anchored) service = std::max(service, now(0, mono, 0));
  anchored = true;
  service_ms = service;
  mono_ms = mono;
}

// Once anchored, the wall clock and the skew no longer count, which is why anchor can pass zeros
// for them.
std::int64_t AccountClock::now(std::int64_t wall, std::int64_t mono, std::int64_t skew_ms) const {
  if (!anchored) return wall + skew_ms;
  return service_ms + (mono - mono_ms);
}

boost::json::value write_json(const SettingsItem& item) {
  // A new synced setting needs its line here and in read_json under the same name; with only one
  // of them it would not survive the trip through the account.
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
