#include "replica/replica.hpp"

#include "codec/codec.hpp"

#include <algorithm>
#include <cmath>

namespace replica {
namespace {

constexpr std::string_view kStampsMember = "stamps";

// A wire item is its key followed by an entry's keys; its stamps are inside the data.
std::size_t wire_field_index(std::string_view key) {
  if (key == "key") return 0;
  return Entry::field_index(key) + 1;
}

void put_entry_fields(codec::ObjectOut& o, std::int64_t edited_at, bool deleted,
                      const std::optional<boost::json::value>& data) {
  o.put("edited_at", edited_at);
  if (deleted) o.put("deleted", deleted);
  if (data) o.put_value("data", *data);
}

// Every number in the value is one a double holds: a text such as 1e999 reads as infinity, which
// no file can keep (it is written as null).
bool finite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(),
                         [](const boost::json::value& e) { return finite(e); });
    case boost::json::kind::object:
      return std::all_of(v.get_object().begin(), v.get_object().end(),
                         [](const auto& m) { return finite(m.value()); });
    default:
      return true;
  }
}

}  // namespace

std::size_t Entry::field_index(std::string_view key) {
  if (key == "edited_at") return 0;
  if (key == "deleted") return 1;
  if (key == "data") return 2;
  return 3;
}

boost::json::value write_json(const Entry& e) {
  codec::ObjectOut o;
  put_entry_fields(o, e.edited_at, e.deleted, e.data);
  if (!e.stamps.empty()) o.put(kStampsMember, e.stamps);
  return o.done();
}

common::Status read_json(const codec::In& in, Entry& e) {
  using codec::field;
  const codec::StructForm form{"Entry", true, &Entry::field_index};
  if (auto st = codec::read_struct(in, form,
                                   {field("edited_at", e.edited_at).required(),
                                    field("deleted", e.deleted), field("data", e.data)});
      !st)
    return st;
  // The stamps are an extra member, so the entry keeps the form every reader knows.
  if (!in.value().is_object()) return {};
  const codec::StructForm extra{"Entry", false, nullptr};
  return codec::read_struct(in, extra, {field(kStampsMember, e.stamps)});
}

std::string Replica::to_pretty() const { return codec::to_pretty(entries); }

namespace {

// The file's entries: a key given twice is a file that was not written whole by one writer, as a
// member given twice is in every other state file.
struct Entries {
  std::map<std::string, Entry> map;
};

common::Status read_json(const codec::In& in, Entries& e) {
  if (auto key = in.repeated_key()) return in.duplicate_error(*key);
  return read_json(in, e.map);
}

}  // namespace

common::Result<Replica> Replica::from_json(std::string_view text) {
  auto entries = codec::from_text<Entries>(text);
  if (!entries) return entries.error();
  return Replica{std::move(entries->map)};
}

boost::json::value WireItem::to_value() const {
  codec::ObjectOut o;
  o.put("key", key);
  if (!data || stamps.empty() || !data->is_object()) {
    put_entry_fields(o, edited_at, deleted, data);
    return o.done();
  }
  boost::json::value with_stamps = *data;
  with_stamps.get_object()[kStampsMember] = codec::to_value(stamps);
  put_entry_fields(o, edited_at, deleted, with_stamps);
  return o.done();
}

common::Result<WireItem> WireItem::from_value(const boost::json::value& v) {
  WireItem item;
  using codec::field;
  const codec::StructForm form{"WireItem", false, &wire_field_index};
  auto st = codec::read_struct(
      codec::In(v), form,
      {field("key", item.key).required(), field("edited_at", item.edited_at).required(),
       field("deleted", item.deleted), field("data", item.data)});
  if (!st) return st.error();
  if (auto* o = item.data ? item.data->if_object() : nullptr) {
    if (auto it = o->find(kStampsMember); it != o->end()) {
      // Stamps that do not read say nothing: the item then counts as one without them.
      if (auto stamps = codec::from_value<Stamps>(it->value())) item.stamps = std::move(*stamps);
      o->stable_erase(it);
    }
  }
  // Kept as it came or not at all: this device's copy could not hold the number, and would differ
  // from the account's once read back.
  if (item.data && !finite(*item.data)) return common::err("a number in data is out of range");
  return item;
}

std::vector<WireItem> entries_from_values(const boost::json::array& values) {
  std::vector<WireItem> items;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    if (auto item = WireItem::from_value(v)) items.push_back(std::move(item).value());
  }
  return items;
}

boost::json::value write_json(const Meeting& m) {
  codec::ObjectOut o;
  o.put("at", m.at).put("account_had", m.account_had).put("device_had", m.device_had);
  o.put("same", m.same).put("uploaded", m.uploaded).put("restored", m.restored);
  o.put("downloaded", m.downloaded).put("total", m.total);
  return o.done();
}

common::Status read_json(const codec::In& in, Meeting& m) {
  using codec::field;
  return codec::read_struct(
      in, "Meeting",
      {field("at", m.at).required(), field("account_had", m.account_had).required(),
       field("device_had", m.device_had).required(), field("same", m.same).required(),
       field("uploaded", m.uploaded).required(), field("restored", m.restored).required(),
       field("downloaded", m.downloaded).required(), field("total", m.total).required()});
}

}  // namespace replica
