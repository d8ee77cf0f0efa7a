// The state files of this version as its own code leaves them, for the tests of a later version
// that must take them over. Each history below is played with the fleet simulation (the engine's
// own start, edit, save, round, sign-in and share steps over a simulated disk and the fake cloud);
// at its end one device's disk is written out, with what the service holds of the accounts:
//
//   zz_earlier_writer OUT_DIR [KEPT_DIR]
//
// writes OUT_DIR/<history>/{config.json, account.json, replica.json (when the disk holds one),
// cloud.json, expect.json}. cloud.json holds, per account, its sync items (wire form) and version,
// and every access code's stored record with its owner, its code, its opened owner settings and the
// bundle its holders open. With KEPT_DIR (the files of an earlier run), a code's sealed bundle is
// kept from there when it opens to the same bundle, so that a run writes the same files again.
// expect.json names what the history is kept for. Every history is checked before it is written:
// the sync state's rules held after every event, and the files hold what expect.json says; the
// program fails, naming the history, when either does not.

#include "engine/account/items.hpp"
#include "engine/account/state.hpp"
#include "engine/account/sync.hpp"
#include "fleet_sim.hpp"
#include "share/sealed.hpp"
#include "share/token.hpp"
#include "support/fake_cloud.hpp"
#include "support/holder.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace acc = engine::account;
namespace fs = std::filesystem;
namespace json = boost::json;
using fleet::EditKind;
using fleet::Sim;

// Each simulation is built with a single device, so this index is valid in all the histories.
constexpr int kDevice = 0;

// What one history leaves: the device whose disk is written, and what its files are checked for.
struct Outcome {
  // Copied into expect.json at the end, and read by the history's check before that. A key written
  // by `play` must match the one its check looks up.
  json::object expect;
  // One entry is enough to keep the history's files from being written.
  std::vector<std::string> failed;

  // Records a failure and goes on, so one run reports as many broken expectations as it can. Code
  // after a failed need must therefore cope with the missing value.
  void need(bool holds, const std::string& what) {
    if (!holds) failed.push_back(what);
  }
};

// `name` is both the output folder and the text that check() picks the history's checks by;
// `about` becomes the `history` text in expect.json.
struct History {
  const char* name;
  const char* about;
  // Ends with quit or kill, since main reads the device's disk right after it returns.
  std::function<void(Sim&, Outcome&)> play;
};

// ---- reading the files as a later version's test will ----------------------------------------

const json::value* at(const json::value* v, std::initializer_list<std::string_view> path) {
  // Follows one member name per step. A null start, a value that is no object or a missing name
  // gives null, which the remaining steps pass on, so callers can chain lookups without checks
  // between. An empty path returns the value itself.
  for (std::string_view name : path) {
    const auto* o = v ? v->if_object() : nullptr;
    v = o ? o->if_contains(name) : nullptr;
  }
  return v;
}

// Text that is not JSON becomes a null value instead of an exception, and the lookups in it then
// find nothing.
json::value parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value() : v;
}

// A missing value and one that is no string both read as empty. Two missing texts therefore
// compare equal, so a check that needs the text to exist has to test for it separately.
std::string text_at(const json::value* v, std::initializer_list<std::string_view> path) {
  const auto* s = at(v, path);
  return s && s->is_string() ? std::string(s->get_string()) : std::string();
}

// ---- steps every history takes --------------------------------------------------------------

std::string provider_key(const std::string& id) { return acc::item_key("provider:" + id); }

// Past the quiet and the periodic round, twice: what the device wrote is confirmed.
void settle(Sim& sim, int d) {
  // 301 s is just past the 300 s period, so each pass has a round due. It takes two because a
  // round that writes an edit does not yet confirm it; a later round does.
  for (int i = 0; i < 2; ++i) {
    sim.advance(301'000);
    sim.round_trip(d);
  }
}

// Started, signed in to `account`, `providers` providers added, its first round done and every
// edit confirmed.
void join(Sim& sim, int d, int account, int providers) {
  // The order is part of the history: the providers are added after signing in and before the
  // first round, so that round already has them to merge.
  sim.start(d);
  sim.sign_in(d, account);
  for (int i = 0; i < providers; ++i) sim.edit(d, EditKind::add_provider);
  sim.round_trip(d);
  settle(sim, d);
}

// An edit stays in the journal until the account confirms it, so an empty journal means nothing is
// waiting.
bool journal_empty(Sim& sim, int d) { return acc::SyncTesting::journal(sim.sync(d)).empty(); }

// The reference points into the device's configuration, so callers copy the id or note before the
// next edit can move it. An index out of range throws.
const model::Provider& provider(Sim& sim, int d, std::size_t i) {
  return sim.config(d).providers.at(i);
}

// ---- the histories ---------------------------------------------------------------------------

void parked_removal(Sim& sim, Outcome& out) {
  // Both ids are taken before the removal, because the indexes shift after it.
  join(sim, kDevice, 0, 2);
  const std::string removed = provider(sim, kDevice, 0).id;
  const std::string edited = provider(sim, kDevice, 1).id;
  sim.edit(kDevice, EditKind::remove_provider, 0);
  // Index 0 again, but now it is the provider that was second: the first one has just been
  // removed. This is the one `edited` names.
  sim.edit(kDevice, EditKind::provider_note, 0);
  const std::string note = provider(sim, kDevice, 0).note;
  // No round runs between the edits and this switch, so both are unconfirmed and get parked under
  // account 0. The round after it makes the device meet account 1.
  sim.sign_in(kDevice, 1);
  sim.round_trip(kDevice);
  out.need(sim.sync(kDevice).account().met, "the first round with account 1 met it");
  sim.quit(kDevice);

  // Parked records are filed under a key made from the e-mail address, so expect.json gives both.
  const std::string pk = acc::parked_key(sim.email(0));
  out.expect["removed"] = {{"provider", removed}, {"key", provider_key(removed)}};
  out.expect["edited"] = {
      {"provider", edited}, {"key", provider_key(edited)}, {"member", "note"}, {"value", note}};
  out.expect["parked_for"] = {{"account", sim.email(0)}, {"key", pk}};
}

void check_parked_removal(const json::value& account, const json::object& expect, Outcome& out) {
  const std::string pk = text_at(&expect.at("parked_for"), {"key"});
  const std::string removed = text_at(&expect.at("removed"), {"key"});
  const std::string edited = text_at(&expect.at("edited"), {"key"});
  const auto* parked = at(&account, {"parked", pk});
  out.need(parked != nullptr, "a parked record for account 0");
  out.need(at(parked, {"edits", removed, "removed"}) != nullptr, "the parked removal");
  // An item that was removed carries no member marks beside the removal, and no value either.
  out.need(at(parked, {"edits", removed, "members"}) == nullptr, "the removal alone");
  out.need(at(parked, {"values", removed}) == nullptr, "the removal kept without a value");
  out.need(at(parked, {"edits", edited, "members", "note"}) != nullptr, "the parked note edit");
  // Finding the mark is not enough: the parked value must hold the very note text that was set, or
  // the edit could not be sent later.
  out.need(text_at(parked, {"values", edited, "data", "note"}) ==
               text_at(&expect.at("edited"), {"value"}),
           "the note edit parked with its value");
}

void parked_codes_only(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 1);
  // Creating the code and listing it are separate steps; the check below for a seen code follows
  // the listing.
  sim.share_create(kDevice);
  sim.share_list(kDevice);
  settle(sim, kDevice);
  // An edit still waiting would be parked too, and the record would then hold more than the seen
  // codes this history is about.
  out.need(journal_empty(sim, kDevice), "every edit confirmed before the switch");
  out.need(!sim.sync(kDevice).account().seen_shares.empty(), "the listed code is seen");
  sim.sign_in(kDevice, 1);
  sim.round_trip(kDevice);
  sim.quit(kDevice);
  out.expect["parked_for"] = {{"account", sim.email(0)}, {"key", acc::parked_key(sim.email(0))}};
}

void check_codes_only(const json::value& account, const json::object& expect,
                      const json::value& cloud, Outcome& out) {
  const auto* parked = at(&account, {"parked", text_at(&expect.at("parked_for"), {"key"})});
  const auto* o = parked ? parked->if_object() : nullptr;
  // The size must be exactly one: even an empty `edits` or `values` member beside `seen_shares`
  // would fail this.
  out.need(o && o->size() == 1 && o->contains("seen_shares"),
           "a parked record that holds only seen_shares");
  const auto* shares = at(&cloud, {"shares"});
  // front() may be used only on a list with an element. Without one the pointer stays null and the
  // id reads as empty, which fails the check below.
  const auto* first = shares && shares->is_array() && !shares->get_array().empty()
                          ? &shares->get_array().front()
                          : nullptr;
  const std::string id = text_at(first, {"record", "id"});
  out.need(!id.empty() && at(parked, {"seen_shares", id}) != nullptr,
           "the code seen is the service's");
}

void met_with_unconfirmed_edits(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 1);
  const std::string p = provider(sim, kDevice, 0).id;
  sim.edit(kDevice, EditKind::provider_note, 0);
  // 4 s is past the 3 s quiet time, so a round is due, but a single round leaves the write
  // unconfirmed. Calling settle here would confirm it and empty the journal.
  sim.advance(4'000);
  sim.round_trip(kDevice);  // its write carries the note: sent, not yet confirmed
  // Made after the round, so no write has carried it. It belongs to the settings item, which keeps
  // it apart from the provider's marks.
  sim.edit(kDevice, EditKind::fallback_model);
  sim.quit(kDevice);
  out.expect["sent"] = {{"key", provider_key(p)}, {"member", "note"}};
  out.expect["unsent"] = {{"key", acc::settings_key()}, {"member", "fallback_model"}};
  out.expect["replica_of"] = {{"account", sim.email(0)}, {"key", acc::parked_key(sim.email(0))}};
}

void check_unconfirmed(const json::value& account, const json::value* replica,
                       const json::object& expect, Outcome& out) {
  const std::string sent = text_at(&expect.at("sent"), {"key"});
  const std::string unsent = text_at(&expect.at("unsent"), {"key"});
  out.need(at(&account, {"met"}) && at(&account, {"met"})->is_bool() &&
               at(&account, {"met"})->get_bool(),
           "met");
  out.need(at(&account, {"edits", sent, "members", "note"}) != nullptr, "the note journaled");
  out.need(at(&account, {"edits", sent, "sent", "note"}) != nullptr, "the note sent");
  out.need(at(&account, {"edits", unsent, "members", "fallback_model"}) != nullptr,
           "the fallback model journaled");
  // The item has no `sent` member at all, rather than an empty one.
  out.need(at(&account, {"edits", unsent, "sent"}) == nullptr, "the fallback model not sent");
  // The replica names its account by the same key that parked records use, not by the e-mail
  // address.
  out.need(text_at(replica, {"account", "account"}) == text_at(&expect.at("replica_of"), {"key"}),
           "replica.json names its account");
}

void signed_out_edits(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 3);
  const std::string noted = provider(sim, kDevice, 0).id;
  const std::string removed = provider(sim, kDevice, 1).id;
  // join has confirmed everything by now, so signing out leaves nothing to park. The edits that
  // follow are made with no account.
  sim.sign_out(kDevice);
  sim.edit(kDevice, EditKind::provider_note, 0);
  const std::string note = provider(sim, kDevice, 0).note;
  // Removes the second provider and leaves index 0, the noted one, in place. The added provider
  // goes to the end of the list, so back() finds it.
  sim.edit(kDevice, EditKind::remove_provider, 1);
  sim.edit(kDevice, EditKind::add_provider);
  const std::string added = sim.config(kDevice).providers.back().id;
  sim.quit(kDevice);
  out.expect["edited"] = {
      {"provider", noted}, {"key", provider_key(noted)}, {"member", "note"}, {"value", note}};
  out.expect["removed"] = {{"provider", removed}, {"key", provider_key(removed)}};
  out.expect["added"] = {{"provider", added}, {"key", provider_key(added)}};
  out.expect["met_before"] = sim.email(0);
}

void check_signed_out(const json::value& account, const json::value* replica,
                      const json::object& expect, Outcome& out) {
  out.need(text_at(&account, {"token"}).empty(), "signed out");
  // The pointer is null when the disk has no replica.json, which is what a signed-out device must
  // leave.
  out.need(replica == nullptr, "no replica.json signed out");
  const std::string edited = text_at(&expect.at("edited"), {"key"});
  const std::string removed = text_at(&expect.at("removed"), {"key"});
  const std::string added = text_at(&expect.at("added"), {"key"});
  out.need(at(&account, {"edits", edited, "members", "note"}) != nullptr, "the note journaled");
  // With no replica to take values from, the journal carries the item itself: the note is found
  // under the item's `value`, without a `data` level between.
  out.need(text_at(&account, {"edits", edited, "value", "note"}) ==
               text_at(&expect.at("edited"), {"value"}),
           "the note journaled with its value");
  out.need(at(&account, {"edits", removed, "removed"}) != nullptr, "the removal journaled");
  out.need(at(&account, {"edits", added, "value"}) != nullptr, "the addition with its value");
  out.need(at(&account, {"parked"}) == nullptr, "nothing parked: account 0 had confirmed all");
}

void replica_of_another_account(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 1);
  const std::string p = provider(sim, kDevice, 0).id;
  // Puts account 0's replica.json on the disk before the switch; the cut-off save after it must
  // leave that file alone.
  sim.save(kDevice);
  sim.sign_in(kDevice, 1);
  // Not met yet, the sign-in's save writes account.json first, then replica.json: it dies between.
  sim.kill(kDevice, 1);
  out.expect["signed_in"] = sim.email(1);
  // The two names differ on purpose: account.json belongs to account 1 while the replica still
  // carries account 0's key.
  out.expect["replica_of"] = {{"account", sim.email(0)}, {"key", acc::parked_key(sim.email(0))}};
  out.expect["replica_holds"] = {{"provider", p}, {"key", provider_key(p)}};
}

void check_other_replica(const json::value& account, const json::value* replica,
                         const json::object& expect, Outcome& out) {
  // The expected value is a plain string and not an object, so the empty path reads it directly.
  out.need(text_at(&account, {"email"}) == text_at(&expect.at("signed_in"), {}),
           "account.json signed in to account 1");
  out.need(text_at(replica, {"account", "account"}) == text_at(&expect.at("replica_of"), {"key"}),
           "replica.json still account 0's");
  // In replica.json the items lie at the top level under their keys, beside the `account` member.
  out.need(at(replica, {text_at(&expect.at("replica_holds"), {"key"}), "data"}) != nullptr,
           "replica.json holds account 0's provider");
}

void code_for_all_providers(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 2);
  sim.share_create(kDevice);
  sim.share_list(kDevice);
  settle(sim, kDevice);
  // Collected in the order of the configuration, because the check compares whole lists and a
  // different order would count as unequal.
  json::array providers;
  for (const auto& p : sim.config(kDevice).providers) providers.push_back(json::value(p.id));
  sim.quit(kDevice);
  out.expect["owner"] = sim.email(0);
  out.expect["providers"] = std::move(providers);
}

void check_all_providers(const json::value& account, const json::value& cloud,
                         const json::object& expect, Outcome& out) {
  const auto* shares = at(&cloud, {"shares"});
  out.need(shares && shares->is_array() && shares->get_array().size() == 1, "one code");
  // The need above has already recorded the failure; returning here keeps front() from being
  // called on an empty list.
  if (!shares || !shares->is_array() || shares->get_array().empty()) return;
  const json::value& code = shares->get_array().front();
  out.need(text_at(&code, {"owner"}) == text_at(&expect.at("owner"), {}), "account 0's code");
  const auto* all = at(&code, {"owner_config", "all"});
  out.need(all && all->is_bool() && all->get_bool(), "made for all providers");
  // A code for all providers is marked by the flag alone. A list of names beside it would tie the
  // code to the providers of the day it was made.
  out.need(at(&code, {"owner_config", "bundle_providers"}) == nullptr,
           "the owner blob names no bundle providers");
  const std::string id = text_at(&code, {"record", "id"});
  const auto* seen = at(&account, {"seen_shares", id, "providers"});
  out.need(seen && *seen == expect.at("providers"), "the device saw both providers shared");
}

// Edits of a run that heard nothing from the service yet: their stamps stay provisional.
void provisional_marks(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 1);
  const std::string p = provider(sim, kDevice, 0).id;
  // Ending the run and starting again gives a run without any reply from the service, although the
  // account was met in the run before.
  sim.quit(kDevice);
  sim.advance(60'000);
  sim.start(kDevice);
  sim.edit(kDevice, EditKind::provider_note, 0);
  // Parked with its provisional stamp: no round runs before the switch.
  sim.sign_in(kDevice, 1);
  // The second provisional mark lands in account 1's journal while the first lies in account 0's
  // parked record, so one file holds both places.
  sim.edit(kDevice, EditKind::fallback_model);
  sim.quit(kDevice);
  out.expect["parked"] = {{"account", sim.email(0)},
                          {"key", acc::parked_key(sim.email(0))},
                          {"item", provider_key(p)},
                          {"member", "note"}};
  out.expect["journal"] = {
      {"account", sim.email(1)}, {"item", acc::settings_key()}, {"member", "fallback_model"}};
}

void check_provisional(const json::value& account, const json::object& expect, Outcome& out) {
  const auto& parked = expect.at("parked");
  const auto* pmark = at(&account, {"parked", text_at(&parked, {"key"}), "edits",
                                    text_at(&parked, {"item"}), "provisional", "note"});
  // The boot id and the monotonic time belong together: a monotonic time can be compared only
  // within the boot it was taken in.
  out.need(pmark && !text_at(pmark, {"boot"}).empty() && at(pmark, {"mono"}),
           "a parked provisional mark with its boot and monotonic time");
  const auto& journal = expect.at("journal");
  const auto* jmark =
      at(&account, {"edits", text_at(&journal, {"item"}), "provisional", "fallback_model"});
  out.need(jmark && !text_at(jmark, {"boot"}).empty() && at(jmark, {"mono"}),
           "a journaled provisional mark with its boot and monotonic time");
}

// Like provisional_marks but without the switch, so the mark stays in the journal of an account
// that is already met.
void provisional_marks_met(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 1);
  const std::string p = provider(sim, kDevice, 0).id;
  sim.quit(kDevice);
  sim.advance(60'000);
  sim.start(kDevice);
  sim.edit(kDevice, EditKind::provider_note, 0);
  sim.quit(kDevice);
  out.expect["journal"] = {
      {"account", sim.email(0)}, {"item", provider_key(p)}, {"member", "note"}};
}

void check_provisional_met(const json::value& account, const json::object& expect, Outcome& out) {
  const auto* met = at(&account, {"met"});
  out.need(met && met->is_bool() && met->get_bool(), "met");
  const auto* mark =
      at(&account, {"edits", text_at(&expect.at("journal"), {"item"}), "provisional", "note"});
  out.need(mark && !text_at(mark, {"boot"}).empty(), "a provisional mark in the met journal");
}

// Signed in to account 1 and not yet met: edits wait in the journal with their values (account
// 0's replica is gone with the switch); its first round failed.
void before_first_round(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 2);
  const std::string removed = provider(sim, kDevice, 0).id;
  // The device keeps its providers over the switch, but for account 1 nothing is met yet, so the
  // edits below wait in its journal.
  sim.sign_in(kDevice, 1);
  sim.edit(kDevice, EditKind::remove_provider, 0);
  sim.edit(kDevice, EditKind::provider_note, 0);
  // Read after the removal, so this is the provider that was second and is now at index 0, the
  // same one the note edit has just changed.
  const std::string noted = provider(sim, kDevice, 0).id;
  const std::string note = provider(sim, kDevice, 0).note;
  // Starts the round and then loses its request, so the account stays unmet. A full round_trip
  // would meet it and empty this history of its point.
  sim.tick(kDevice);
  sim.drop(kDevice);
  sim.quit(kDevice);
  out.expect["signed_in"] = sim.email(1);
  out.expect["removed"] = {{"provider", removed}, {"key", provider_key(removed)}};
  out.expect["edited"] = {
      {"provider", noted}, {"key", provider_key(noted)}, {"member", "note"}, {"value", note}};
}

void check_before_first_round(const json::value& account, const json::value* replica,
                              const json::object& expect, Outcome& out) {
  const auto* met = at(&account, {"met"});
  out.need(met && met->is_bool() && !met->get_bool(), "not met");
  out.need(!text_at(&account, {"token"}).empty(), "signed in");
  const std::string edited = text_at(&expect.at("edited"), {"key"});
  out.need(text_at(&account, {"edits", edited, "value", "note"}) ==
               text_at(&expect.at("edited"), {"value"}),
           "the note journaled with its value");
  // The removal has to be journaled by itself, since there is no replica entry that could show the
  // item once existed.
  out.need(at(&account, {"edits", text_at(&expect.at("removed"), {"key"}), "removed"}) != nullptr,
           "the removal journaled");
  // A single member named `account` means the file has no item entries: nothing of account 0's
  // replica may remain after the switch.
  const auto* o = replica ? replica->if_object() : nullptr;
  out.need(o && o->size() == 1 && o->contains("account"),
           "replica.json holds only the name of its account");
}

// The record parked for an account the device never met: its values come from the journal's.
void parked_before_meeting(Sim& sim, Outcome& out) {
  // Plays the whole earlier history first, so a change there changes these files too. That history
  // ends with a quit, hence the start that follows.
  before_first_round(sim, out);
  sim.start(kDevice);
  // Going back to account 0 parks account 1's edits, and the round after it meets account 0 again.
  sim.sign_in(kDevice, 0);
  sim.round_trip(kDevice);
  sim.quit(kDevice);
  // Set by the shared first part and wrong by now, as the device is signed in to account 0. The
  // `removed` and `edited` entries still hold and stay.
  out.expect.erase("signed_in");
  out.expect["parked_for"] = {{"account", sim.email(1)}, {"key", acc::parked_key(sim.email(1))}};
}

void check_parked_before_meeting(const json::value& account, const json::object& expect,
                                 Outcome& out) {
  const auto* parked = at(&account, {"parked", text_at(&expect.at("parked_for"), {"key"})});
  const std::string removed = text_at(&expect.at("removed"), {"key"});
  const std::string edited = text_at(&expect.at("edited"), {"key"});
  out.need(at(parked, {"edits", removed, "removed"}) != nullptr, "the parked removal");
  out.need(at(parked, {"values", removed}) == nullptr, "the removal kept without a value");
  // The note has moved from the item's `value` in the journal to `data` under the parked `values`,
  // the same shape a met account's parked record has.
  out.need(text_at(parked, {"values", edited, "data", "note"}) ==
               text_at(&expect.at("edited"), {"value"}),
           "the note parked with its value");
}

// A save cut short: replica.json and account.json of the later save, config.json of the earlier.
void cut_save(Sim& sim, Outcome& out) {
  join(sim, kDevice, 0, 1);
  // Leaves one full save on the disk, so that config.json exists and is the older one after the
  // next save is cut.
  sim.save(kDevice);
  const std::string p = provider(sim, kDevice, 0).id;
  sim.edit(kDevice, EditKind::provider_note, 0);
  const std::string note = provider(sim, kDevice, 0).note;
  // Met, a save writes replica.json, account.json, then config.json.
  sim.kill(kDevice, 2);
  out.expect["edited"] = {
      {"provider", p}, {"key", provider_key(p)}, {"member", "note"}, {"value", note}};
}

void check_cut_save(const json::value& account, const json::value& config,
                    const json::value* replica, Outcome& out) {
  const std::string digest = text_at(&account, {"config_digest"});
  // Two absent digests would compare equal, so the digest must also be present. The same digest in
  // both files shows that they come from one save.
  out.need(!digest.empty() && digest == text_at(replica, {"account", "config_digest"}),
           "account.json and replica.json of one save");
  // If config.json had been written as well, its digest would agree and the history would show an
  // ordinary save.
  out.need(digest != text_at(&config, {"synced_digest"}), "config.json of the save before");
}

// ---- writing ---------------------------------------------------------------------------------

std::optional<std::string> slurp(const fs::path& path) {
  // A file that cannot be opened gives no value, which is different from an empty file, whose text
  // is "".
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  // Ends the file with a line break unless it has one already. Empty text stays empty.
  if (!text.empty() && text.back() != '\n') f << '\n';
}

// The sealed bundle of a code as an earlier run wrote it, when it opens to the same bundle: a seal
// is new every time, and the files stay the same from one run to the next.
std::optional<std::string> kept_bundle(const json::value* kept, const std::string& id,
                                       const seal::Key& key, const std::string& opened) {
  // A missing earlier file or a list of another shape gives no value, and the caller then keeps
  // the new seal.
  const auto* shares = at(kept, {"shares"});
  if (!shares || !shares->is_array()) return std::nullopt;
  for (const auto& code : shares->get_array()) {
    if (text_at(&code, {"record", "id"}) != id) continue;
    const std::string sealed = text_at(&code, {"record", "bundle"});
    // Compares the opened contents, since two seals of the same bundle differ. A kept seal that
    // does not open, or opens to something else, is not reused.
    if (fake::open_bundle(key, sealed) == opened) return sealed;
  }
  return std::nullopt;
}

// Every account's items and version, and every code with its owner, its code, its opened owner
// settings and the bundle its holders open.
json::object cloud_state(const Sim& sim, const json::value* kept) {
  const fake::Cloud& cloud = sim.cloud();
  json::array accounts;
  const std::vector<std::string> emails = cloud.accounts();
  for (const auto& email : emails)
    accounts.push_back(json::object{
        {"email", email}, {"version", cloud.version(email)}, {"items", cloud.items(email)}});
  json::array shares;
  // Each record is copied, so exchanging its bundle below changes what is written and not the
  // simulated service.
  for (json::object record : cloud.shares()) {
    json::object code;
    const auto* blob = record.if_contains("owner_blob");
    // The service's record does not name its owner in a form used here, so the owner is found by
    // trying: the address that opens the blob is the one. A blob that opens for none leaves the
    // code with its record alone.
    for (const auto& email : emails) {
      if (!blob || !blob->is_string()) break;
      const auto opened = share::bundle::open_config(email, blob->get_string());
      if (!opened) continue;
      code["owner"] = email;
      code["code"] = opened->code;
      code["owner_config"] = parse(opened->to_compact());
      const auto token = share::token::Token::parse(opened->code);
      const auto* sealed = record.if_contains("bundle");
      // Stops with the owner already noted but without `holders_bundle`; a code whose bundle
      // cannot be opened is still written.
      if (!token || !sealed || !sealed->is_string()) break;
      const auto keys = token->keys();
      const auto bundle = fake::open_bundle(keys.seal, sealed->get_string());
      if (!bundle) break;
      code["holders_bundle"] = parse(*bundle);
      if (auto same = kept_bundle(kept, keys.id, keys.seal, *bundle)) record["bundle"] = *same;
    }
    // Moved last: `blob` and `sealed` point into the record and are used up to here.
    code["record"] = std::move(record);
    shares.push_back(std::move(code));
  }
  return json::object{{"time", sim.now()}, {"accounts", accounts}, {"shares", shares}};
}

// Writes nested values with two more spaces per level and keeps the order of members, so equal
// values give equal files. For example, {"a":[1]} takes five lines, with the 1 indented by four
// spaces.
std::string pretty(const json::value& v, int indent = 0) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
  if (const auto* o = v.if_object(); o && !o->empty()) {
    std::string out = "{\n";
    std::size_t i = 0;
    for (const auto& kv : *o) {
      // The key goes through the serializer too, so quotes and special characters in it are
      // escaped.
      out += inner + json::serialize(json::value(kv.key())) + ": " + pretty(kv.value(), indent + 2);
      out += ++i < o->size() ? ",\n" : "\n";
    }
    return out + pad + "}";
  }
  if (const auto* a = v.if_array(); a && !a->empty()) {
    std::string out = "[\n";
    for (std::size_t i = 0; i < a->size(); ++i)
      out += inner + pretty((*a)[i], indent + 2) + (i + 1 < a->size() ? ",\n" : "\n");
    return out + pad + "]";
  }
  // Plain values end here, and so do empty objects and lists, which come out as {} and [] on one
  // line.
  return json::serialize(v);
}

// The checks of each history over the files as written.
void check(const std::string& name, const std::map<std::string, std::string>& disk,
           const json::value& cloud, Outcome& out) {
  // A file missing from the disk gives no value, while a damaged one gives a null value that then
  // fails the is_object checks below.
  const auto file = [&](const char* n) -> std::optional<json::value> {
    const auto it = disk.find(n);
    if (it == disk.end()) return std::nullopt;
    return parse(it->second);
  };
  const auto config = file("config.json");
  const auto account = file("account.json");
  const auto replica = file("replica.json");
  out.need(config && config->is_object(), "config.json written");
  out.need(account && account->is_object(), "account.json written");
  // Both are dereferenced below. The failure is recorded already, so the history is dropped all
  // the same.
  if (!config || !account) return;
  const json::value* rep = replica ? &*replica : nullptr;
  const json::object& e = out.expect;
  // Picks the checks by the exact name. A name that matches no line here gets just the general
  // checks above, so a new history needs its own line as well as its entry in kHistories.
  if (name == "parked-removal") check_parked_removal(*account, e, out);
  if (name == "parked-codes-only") check_codes_only(*account, e, cloud, out);
  if (name == "met-with-unconfirmed-edits") check_unconfirmed(*account, rep, e, out);
  if (name == "signed-out-edits") check_signed_out(*account, rep, e, out);
  if (name == "replica-of-another-account") check_other_replica(*account, rep, e, out);
  if (name == "code-for-all-providers") check_all_providers(*account, cloud, e, out);
  if (name == "provisional-marks") check_provisional(*account, e, out);
  if (name == "provisional-marks-met") check_provisional_met(*account, e, out);
  if (name == "signed-in-before-first-round") check_before_first_round(*account, rep, e, out);
  if (name == "parked-before-meeting") check_parked_before_meeting(*account, e, out);
  if (name == "cut-save") check_cut_save(*account, *config, rep, out);
}

// The position decides the seed, as main counts up from 7100: parked-removal runs with 7101, the
// seed today.cpp also uses, and cut-save with 7111. An entry put in front of others would shift
// their seeds and change their files.
const History kHistories[] = {
    {"parked-removal",
     "met account 0; removed a provider and edited another's note with no round after; signed in "
     "to account 1 and finished its first round; quit",
     parked_removal},
    {"parked-codes-only",
     "met account 0, created an access code and listed the codes, every edit confirmed; signed in "
     "to account 1, synced, quit",
     parked_codes_only},
    {"met-with-unconfirmed-edits",
     "met account 0; a note edit carried by a write the account has not confirmed yet, and a "
     "fallback model edit no write carried; quit",
     met_with_unconfirmed_edits},
    {"signed-out-edits",
     "met account 0 and signed out; then, signed out, changed a provider's note, removed a "
     "provider and added one; quit",
     signed_out_edits},
    {"replica-of-another-account",
     "met account 0 and saved; signed in to account 1 and died in that save after its first file "
     "(account.json)",
     replica_of_another_account},
    {"code-for-all-providers",
     "met account 0 with two providers and created an access code for all providers; listed, "
     "synced, quit",
     code_for_all_providers},
    {"provisional-marks",
     "met account 0 and quit; in the next run, before any reply: a note edit, a switch to account "
     "1 (parking it), a fallback model edit; quit",
     provisional_marks},
    {"provisional-marks-met",
     "met account 0 and quit; in the next run, before any reply, a note edit; quit",
     provisional_marks_met},
    {"signed-in-before-first-round",
     "met account 0; signed in to account 1, removed a provider and edited another's note; the "
     "first round's read failed; quit",
     before_first_round},
    {"parked-before-meeting",
     "as signed-in-before-first-round; then started, signed in to account 0 again (parking account "
     "1's edits, never met) and synced; quit",
     parked_before_meeting},
    {"cut-save",
     "met account 0 and saved; edited a note and died in the save after replica.json and "
     "account.json, before config.json",
     cut_save},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR [KEPT_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path out_dir = argv[1];
  // Without a second argument no earlier files are looked up, and the bundles keep the seals of
  // this run.
  const std::optional<fs::path> kept_dir =
      argc == 3 ? std::optional<fs::path>(argv[2]) : std::nullopt;
  int failed = 0;
  std::uint64_t seed = 7'100;
  for (const History& h : kHistories) {
    fleet::Shape shape;
    shape.devices = 1;
    // Account 0 is the one first met and account 1 the one switched to; the histories use no
    // others.
    shape.accounts = 2;
    Sim sim(++seed, shape);
    Outcome out;
    h.play(sim, out);
    // Broken sync rules seen during the play count like a failed check, even when the files
    // themselves look right.
    for (const auto& f : sim.failures()) out.failed.push_back("the simulation: " + f);
    const auto disk = sim.disk(kDevice);
    std::optional<json::value> kept;
    if (kept_dir)
      if (auto text = slurp(*kept_dir / h.name / "cloud.json")) kept = parse(*text);
    // Built after the play, so it shows the service at the same moment as the disk.
    const json::value cloud = cloud_state(sim, kept ? &*kept : nullptr);
    check(h.name, disk, cloud, out);
    // Nothing of a failed history is written; its failures and the event log go to stderr. The
    // loop goes on, so the other histories are still produced, and the exit code is 1.
    if (!out.failed.empty()) {
      ++failed;
      std::fprintf(stderr, "%s: the files do not hold what they are kept for:\n", h.name);
      for (const auto& f : out.failed) std::fprintf(stderr, "  %s\n", f.c_str());
      std::fprintf(stderr, "events:\n");
      for (const auto& line : sim.log()) std::fprintf(stderr, "  %s\n", line.c_str());
      continue;
    }
    const fs::path dir = out_dir / h.name;
    fs::create_directories(dir);
    for (const auto& [name, text] : disk) write_file(dir / name, text);
    write_file(dir / "cloud.json", pretty(cloud));
    json::object expect{{"history", h.about}, {"device", "device-0"}};
    // Added after the two fixed keys, so a history that used `history` or `device` as a key of its
    // own would overwrite them. `events` is set last and would replace one of that name.
    for (const auto& kv : out.expect) expect[kv.key()] = kv.value();
    json::array events;
    for (const auto& line : sim.log()) events.push_back(json::value(line));
    expect["events"] = std::move(events);
    write_file(dir / "expect.json", pretty(expect));
    std::printf("%s: %s\n", h.name, dir.c_str());
  }
  return failed == 0 ? 0 : 1;
}
