/*
 * Folds a JSON Schema node by node into a smaller form. For an object node, fold_schema first lets
 * resolve_passes gather references and "allOf" members into a Work overlay, then reads the
 * keywords from that overlay and writes a fresh output object. The recursion shares one
 * SchemaFold: ref_path detects cycles and is unwound when a node is done, while budget_left only
 * shrinks, so later siblings get what earlier ones left. Work and ref_path hold pointers and views
 * into the input, which must stay alive and unchanged during the fold.
 */
#include "dialect/gemini_schema.hpp"

#include "common/json.hpp"
#include "dialect/detail.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dialect {

namespace json = boost::json;
using detail::ascii_lower;

namespace {

// Static because Work stores pointers: the "type" that reset_to_object sets must outlive the Work
// that refers to it.
const json::value& object_word() {
  static const json::value word("object");
  return word;
}

json::object object_schema() {
  json::object o;
  o.emplace("type", "object");
  return o;
}

bool is_true(const json::value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

const json::string* text_of(const json::value* v) {
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

// Weight of a value by the rule of kSchemaExpansionBudget, counted no further than `cap`.
// Iterative, so a deeply nested definition cannot exhaust the stack.
std::size_t weigh(const json::value& root, std::size_t cap) {
  std::size_t total = 0;
  std::vector<const json::value*> stack{&root};
  while (!stack.empty() && total <= cap) {
    const json::value* v = stack.back();
    stack.pop_back();
    total += 1;
    if (v->is_string()) {
      // Integer division, so a string of 130 bytes weighs 1 + 2 = 3 and one below 64 bytes weighs
      // 1.
      total += v->get_string().size() / 64;
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) {
        total += kv.key().size() / 64;
        stack.push_back(&kv.value());
      }
    }
  }
  // The last value may overshoot the cap, hence the clamp.
  return std::min(total, cap);
}

// The working object of one node: its members and those merged in from references and "allOf",
// held as pointers into the input document, which outlives the rewrite. Nothing is copied until
// the output is built, so nesting does not multiply copies of the subtrees.
class Work {
 public:
  explicit Work(const json::object& node) : base_(&node) {}

  // The overlay wins even when it holds nullptr, which is how a taken member stays hidden although
  // the base object still has it.
  const json::value* get(std::string_view key) const {
    if (const Member* m = find_overlay(key)) return m->value;
    return base_ != nullptr ? base_->if_contains(key) : nullptr;
  }

  // Removes a member ("$ref" and "allOf" only: the merge state of the others is not reset).
  const json::value* take(std::string_view key) {
    const json::value* v = get(key);
    if (v != nullptr) set(key, nullptr);
    return v;
  }

  // Becomes {"type": "object"}.
  void reset_to_object() {
    // With no base and only "type" in the overlay, the other members of the node, such as its
    // description, are gone too.
    base_ = nullptr;
    overlay_.clear();
    overlay_index_.clear();
    props_extra_.clear();
    props_extra_names_.clear();
    required_extra_.clear();
    required_indexed_ = false;
    required_strings_.clear();
    required_others_.clear();
    set("type", &object_word());
  }

  // Keys the working object lacks are added; "required" arrays gain the missing elements;
  // "properties" objects gain the missing properties; any other key keeps the working value.
  void merge(const json::object& source) {
    for (const auto& kv : source) {
      const std::string_view key = kv.key();
      const json::value& value = kv.value();
      const json::value* current = get(key);
      // A taken key also reads as absent, so a "$ref" inside a merged definition lands here and
      // the next pass can expand it.
      if (current == nullptr) {
        set(key, &value);
        continue;
      }
      if (key == "required" && current->is_array() && value.is_array()) {
        merge_required(*current, value.get_array());
      } else if (key == "properties" && current->is_object() && value.is_object()) {
        const json::object& base = current->get_object();
        for (const auto& p : value.get_object()) {
          // The first schema of a property wins and the two are not combined: a node with a as
          // string, merged with a as integer and b, keeps a as string and gains b.
          if (base.contains(p.key()) || props_extra_names_.contains(p.key())) continue;
          props_extra_names_.insert(p.key());
          props_extra_.emplace_back(p.key(), &p.value());
        }
      }
    }
  }

  // The properties in order, when "properties" is an object.
  std::optional<std::vector<std::pair<std::string_view, const json::value*>>> properties() const {
    const json::value* base = get("properties");
    if (base == nullptr || !base->is_object()) return std::nullopt;
    std::vector<std::pair<std::string_view, const json::value*>> out;
    out.reserve(base->get_object().size() + props_extra_.size());
    for (const auto& kv : base->get_object()) out.emplace_back(kv.key(), &kv.value());
    out.insert(out.end(), props_extra_.begin(), props_extra_.end());
    return out;
  }

  // The "required" elements in order, when "required" is an array.
  std::optional<std::vector<const json::value*>> required() const {
    const json::value* base = get("required");
    if (base == nullptr || !base->is_array()) return std::nullopt;
    std::vector<const json::value*> out;
    for (const auto& e : base->get_array()) out.push_back(&e);
    out.insert(out.end(), required_extra_.begin(), required_extra_.end());
    return out;
  }

 private:
  void merge_required(const json::value& base, const json::array& source) {
    // The working elements are indexed once, at the first merge that needs them. Later merges only
    // add to the index, so duplicates across several sources are caught as well.
    if (!required_indexed_) {
      required_indexed_ = true;
      for (const auto& e : base.get_array()) note_required(e);
    }
    for (const auto& e : source) {
      bool present = false;
      if (e.is_string()) {
        present = required_strings_.contains(e.get_string());
      } else {
        // Values that are not strings have no hash set here and are compared by content, one by
        // one.
        present = std::any_of(required_others_.begin(), required_others_.end(),
                              [&](const json::value* o) { return *o == e; });
      }
      if (present) continue;
      note_required(e);
      required_extra_.push_back(&e);
    }
  }

  void note_required(const json::value& e) {
    if (e.is_string())
      required_strings_.insert(e.get_string());
    else
      required_others_.push_back(&e);
  }

  // A member added by a merge or removed (value nullptr), over the node's own members.
  struct Member {
    std::string_view key;
    const json::value* value;
  };

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // An empty index means the overlay is still short and gets scanned; once filled, the index
  // covers the whole overlay and answers alone.
  std::size_t overlay_pos(std::string_view key) const {
    if (!overlay_index_.empty()) {
      auto it = overlay_index_.find(key);
      return it == overlay_index_.end() ? kNone : it->second;
    }
    for (std::size_t i = 0; i < overlay_.size(); ++i)
      if (overlay_[i].key == key) return i;
    return kNone;
  }

  // The result points into overlay_ and holds only until the next set, which may reallocate the
  // vector.
  const Member* find_overlay(std::string_view key) const {
    const std::size_t i = overlay_pos(key);
    return i == kNone ? nullptr : &overlay_[i];
  }

  void set(std::string_view key, const json::value* value) {
    if (const std::size_t i = overlay_pos(key); i != kNone) {
      overlay_[i].value = value;
      return;
    }
    overlay_.push_back(Member{key, value});
    // Most nodes merge nothing or a few keys; a hash index only pays off for long overlays.
    if (overlay_.size() > kIndexFrom) {
      // The 17th entry builds the index over the whole overlay; from the 18th on only the new
      // position is added. Positions stay valid because entries are never removed singly, only
      // cleared together with the index.
      if (overlay_index_.empty())
        for (std::size_t i = 0; i < overlay_.size(); ++i)
          overlay_index_.emplace(overlay_[i].key, i);
      else
        overlay_index_.emplace(key, overlay_.size() - 1);
    }
  }

  static constexpr std::size_t kIndexFrom = 16;
  // Null after reset_to_object, otherwise the node itself, which is never modified.
  const json::object* base_;
  std::vector<Member> overlay_;
  std::unordered_map<std::string_view, std::size_t> overlay_index_;
  std::vector<std::pair<std::string_view, const json::value*>> props_extra_;
  std::unordered_set<std::string_view> props_extra_names_;
  std::vector<const json::value*> required_extra_;
  bool required_indexed_ = false;
  std::unordered_set<std::string_view> required_strings_;
  std::vector<const json::value*> required_others_;
};

// The object a local reference points at: the root for "#", else the JSON Pointer after '#'.
const json::value* resolve(const json::value& root, std::string_view ref) {
  if (ref == "#") return &root;
  boost::system::error_code ec;
  // Dropping the '#' leaves a plain pointer: "#/$defs/A" is looked up as "/$defs/A". A path that
  // leads nowhere gives null.
  const json::value* target = root.find_pointer(ref.substr(1), ec);
  return ec ? nullptr : target;
}

bool on_path(const std::vector<std::string_view>& path, std::string_view ref) {
  return std::find(path.begin(), path.end(), ref) != path.end();
}

// Expands "$ref" and "allOf" into the working object; returns the references pushed.
std::size_t resolve_passes(SchemaFold& fold, Work& work) {
  std::size_t pushed = 0;
  // A pass expands one "$ref" or one "allOf", and what it merges may bring in the next one. For a
  // reference to A, where A holds an "allOf" of plain members, pass 0 merges A, pass 1 merges the
  // members, and pass 2 finds nothing and ends.
  for (int pass = 0; pass < kSchemaMaxPasses; ++pass) {
    if (const json::value* ref = work.take("$ref")) {
      if (const json::string* text = text_of(ref)) {
        const std::string_view r = *text;
        // A recursive schema unrolls once and stops: if the root has a property child of {"$ref":
        // "#"}, that child expands to the root, and the child inside it becomes {"type":
        // "object"}.
        if (on_path(fold.ref_path, r)) {
          work.reset_to_object();
          break;
        }
        if (!r.empty() && r.front() == '#') {
          const json::value* target = resolve(fold.root, r);
          if (target != nullptr && target->is_object()) {
            // Counting to budget_left + 1 is enough to learn whether the target fits. With 100
            // left, a definition of weight 100 is accepted and leaves 0, while one of 5000 counts
            // as 101 and is refused.
            const std::size_t weight = weigh(*target, fold.budget_left + 1);
            if (weight > fold.budget_left) {
              // Past the budget every further expansion gives up at once.
              fold.budget_left = 0;
              work.reset_to_object();
              break;
            }
            fold.budget_left -= weight;
            fold.ref_path.push_back(r);
            ++pushed;
            work.merge(target->get_object());
          }
        }
        // A reference that is not local, or that finds no object, also ends here: it is dropped
        // and the node's other members remain.
        continue;
      }
    }
    const json::value* all = work.take("allOf");
    if (all == nullptr || !all->is_array()) break;
    for (const auto& member : all->get_array())
      if (member.is_object()) work.merge(member.get_object());
  }
  return pushed;
}

// A string gives its bare text without quotes, any other value its JSON text, so the number 3
// becomes the label 3.
std::string label_of(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return common::json::write(v);
}

// Expects the type in lower case, as fold_schema passes it. A string keeps "date-time" but loses
// "email".
bool format_kept(std::string_view type, std::string_view format) {
  if (type == "integer") return format == "int32" || format == "int64";
  if (type == "string") return format == "enum" || format == "date-time";
  if (type == "number") return format == "double" || format == "float";
  return false;
}

}  // namespace

json::value fold_schema(SchemaFold& fold, const json::value& node, unsigned depth) {
  if (!node.is_object()) return node;
  // Depth 24 is still folded, 25 is not. Returning here is fine for ref_path because nothing has
  // been pushed yet.
  if (depth > kSchemaMaxDepth) return object_schema();

  Work work(node.get_object());
  // The references expanded here stay on ref_path while the children are folded, so a child
  // pointing back to one of them is seen as a cycle.
  const std::size_t pushed = resolve_passes(fold, work);

  bool nullable = is_true(work.get("nullable"));

  std::optional<std::string> type;
  if (const json::value* t = work.get("type")) {
    if (t->is_string()) {
      type = ascii_lower(t->get_string());
    } else if (t->is_array()) {
      // The first name other than "null" wins: ["null", "integer", "string"] gives a nullable
      // integer.
      for (const auto& e : t->get_array()) {
        if (!e.is_string()) continue;
        if (e.get_string() == "null")
          nullable = true;
        else if (!type)
          type = ascii_lower(e.get_string());
      }
    }
  }

  json::array variants;
  // Both unions feed one list, "anyOf" members first, which is written as "anyOf" at the end.
  for (std::string_view key : {"anyOf", "oneOf"}) {
    const json::value* list = work.get(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& member : list->get_array()) {
      if (member.is_object()) {
        const json::value* mt = member.get_object().if_contains("type");
        if (mt != nullptr && mt->is_string() && mt->get_string() == "null") {
          nullable = true;
          continue;
        }
      }
      variants.push_back(fold_schema(fold, member, depth + 1));
    }
  }

  json::object out;

  // A union left with one member is folded into the node: {"anyOf": [{"type": "string"}, {"type":
  // "null"}]} becomes a nullable string. The member's fields enter out first, so the node's own
  // keywords, written later, replace them.
  if (variants.size() == 1 && !type) {
    if (variants.front().is_object()) {
      for (auto& kv : variants.front().get_object()) {
        if (kv.key() == "nullable") {
          if (kv.value().is_bool() && kv.value().get_bool()) nullable = true;
          continue;
        }
        out.insert_or_assign(kv.key(), std::move(kv.value()));
      }
    }
    variants.clear();
    // Adopting the member's type lets the enum, format and items steps below treat it as the
    // node's own.
    if (const json::value* t = out.if_contains("type"); t != nullptr && t->is_string())
      type = std::string(t->get_string());
  }

  std::optional<json::object> props;
  if (auto list = work.properties()) {
    props.emplace();
    for (const auto& [name, value] : *list)
      props->insert_or_assign(name, fold_schema(fold, *value, depth + 1));
    if (auto required = work.required()) {
      json::array names;
      // A required name without a property is left out: properties with only a and required [a, b]
      // give [a].
      for (const json::value* r : *required)
        if (r->is_string() && props->contains(r->get_string())) names.push_back(*r);
      if (!names.empty()) out.insert_or_assign("required", std::move(names));
    }
  }

  std::optional<json::value> items;
  if (const json::value* it = work.get("items")) {
    // Of a list of item schemas only the first is kept.
    if (it->is_array() && !it->get_array().empty())
      items = fold_schema(fold, it->get_array().front(), depth + 1);
    else if (it->is_object())
      items = fold_schema(fold, *it, depth + 1);
  }

  std::optional<std::string> description;
  if (const json::string* d = text_of(work.get("description"))) description = std::string(*d);

  std::vector<const json::value*> values;
  bool enumerated = false;
  if (const json::value* en = work.get("enum")) {
    if (en->is_array()) {
      enumerated = true;
      for (const auto& e : en->get_array()) values.push_back(&e);
    }
  } else if (const json::value* c = work.get("const"); c != nullptr && !c->is_null()) {
    enumerated = true;
    values.push_back(c);
  }
  if (enumerated) {
    std::vector<std::string> labels;
    for (const json::value* v : values) {
      // A null gives no label, so the enum ["a", null] becomes ["a"] on a nullable node.
      if (v->is_null())
        nullable = true;
      else
        labels.push_back(label_of(*v));
    }
    if (!labels.empty()) {
      // Without a type the node becomes a string, so the enum [1, 2] turns into ["1", "2"]. With
      // type integer the labels go into the description instead.
      if (!type || *type == "string") {
        type = "string";
        json::array list;
        for (const auto& l : labels) list.emplace_back(std::string_view(l));
        out.insert_or_assign("enum", std::move(list));
      } else {
        std::string hint = "可选值:";
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (i > 0) hint += "、";
          hint += labels[i];
        }
        // A description "Size" with the values 1 and 2 becomes "Size(可选值:1、2)".
        if (!description || description->empty())
          description = std::move(hint);
        else
          description = *description + "(" + hint + ")";
      }
    }
  }

  // Must follow the enum step, which may have just set the type to string.
  if (const json::string* f = text_of(work.get("format")); f != nullptr && type) {
    if (format_kept(*type, *f)) out.insert_or_assign("format", *f);
  }
  if (const json::string* t = text_of(work.get("title"))) out.insert_or_assign("title", *t);
  for (std::string_view key : {"minimum", "maximum", "minItems", "maxItems"}) {
    const json::value* v = work.get(key);
    if (v != nullptr && v->is_number()) out.insert_or_assign(key, *v);
  }
  // Written this late because the enum step may have extended the text.
  if (description) out.insert_or_assign("description", std::string_view(*description));
  if (nullable) out.insert_or_assign("nullable", true);

  // Properties outrank items, and a node with a remaining union but neither of them stays without
  // a type.
  if (!type) {
    if (props)
      type = "object";
    else if (items)
      type = "array";
    else if (variants.empty())
      type = "object";
  }
  if (type) {
    // An array with no element schema gets string elements; out may already hold "items" from a
    // folded union member.
    if (*type == "array" && !out.contains("items") && !items) {
      json::object fallback;
      fallback.emplace("type", "string");
      out.insert_or_assign("items", std::move(fallback));
    }
    out.insert_or_assign("type", std::string_view(*type));
  }
  if (props) out.insert_or_assign("properties", std::move(*props));
  if (items) out.insert_or_assign("items", std::move(*items));
  if (!variants.empty()) out.insert_or_assign("anyOf", std::move(variants));

  // Removes just what this node pushed, so a sibling may use the same definition without being
  // taken for a cycle. A new early return above would have to do the same.
  fold.ref_path.resize(fold.ref_path.size() - pushed);
  return out;
}

json::value clean_schema_for_gemini(const json::value& schema) {
  // The schema is both the root for references and the first node; each call starts with a full
  // budget and an empty path.
  SchemaFold fold(schema);
  return fold_schema(fold, schema, 0);
}

}  // namespace dialect
