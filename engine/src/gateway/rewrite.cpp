/*
 * Edits a parsed JSON request body in place for one provider, and separates tagged reasoning from
 * answer text. For bodies, apply runs the provider's own sets and drops first, then inserts the
 * system prompt, and lowers the output limit last, so later steps see what earlier ones left.
 * leaves_body_alone tests the same settings without a body, so a new step in apply needs a
 * matching test there. For text, ThinkSplitter keeps a buffer and an inside flag across push
 * calls, and finish must follow the last push to release what is held. split_think_parts drives
 * one splitter over each complete text part.
 */
#include "gateway/rewrite.hpp"

#include "usage/pricing.hpp"
#include "util/text.hpp"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace gateway::rewrite {

namespace json = boost::json;

namespace {

// Recurses only where both sides hold an object; any other pair is replaced whole, arrays
// included, and a null is stored rather than deleting the member. Merging {"a":{"y":2}} into
// {"a":{"x":1}} gives {"a":{"x":1,"y":2}}.
void merge_into(json::object& into, const json::object& add) {
  for (const auto& member : add) {
    auto* existing = into.if_contains(member.key());
    if (existing && existing->is_object() && member.value().is_object()) {
      merge_into(existing->as_object(), member.value().as_object());
    } else {
      // Assignment keeps an existing member in its place; a new one is appended.
      into[member.key()] = member.value();
    }
  }
}

// An array index as the drop paths write it: unsigned decimal, an optional leading "+".
std::optional<std::size_t> index_of(std::string_view seg) {
  if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
  if (seg.empty()) return std::nullopt;
  // Checking each character also refuses a second sign, so "+2" gives 2 while "++2" and "-1" give
  // nothing. Leading zeros pass: "007" is 7.
  for (char c : seg)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
  // Digits too large for size_t end here as an error, so they count as no index instead of
  // wrapping to a small one.
  if (ec != std::errc() || p != seg.data() + seg.size()) return std::nullopt;
  return n;
}

// The result has at least one element, which drop_path relies on when it calls back(). Empty
// segments are kept ("a..b" gives "a", "" and "b"), and a member name that itself contains a dot
// cannot be addressed. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = path.find('.');
    out.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

// Walks to the container that holds the last segment, then removes that element from it. For
// "messages.0.name" the loop goes through "messages" and index 0, and "name" is erased from the
// object found there. A missing member, a bad index or a scalar on the way ends the walk with the
// body unchanged.
void drop_path(json::value& body, std::string_view path) {
  auto segs = split_dots(path);
  json::value* at = &body;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    if (auto* arr = at->if_array()) {
      auto idx = index_of(segs[i]);
      if (!idx || *idx >= arr->size()) return;
      at = &(*arr)[*idx];
    } else if (auto* obj = at->if_object()) {
      at = obj->if_contains(segs[i]);
      if (!at) return;
    } else {
      return;
    }
  }
  std::string_view last = segs.back();
  if (auto* arr = at->if_array()) {
    auto idx = index_of(last);
    // Later elements move down, so the following paths of the same list see new indices: "a.0" and
    // then "a.1" remove what were elements 0 and 2.
    if (idx && *idx < arr->size()) arr->erase(arr->begin() + static_cast<std::ptrdiff_t>(*idx));
  } else if (auto* obj = at->if_object()) {
    // A plain erase may move the last member into the gap; stable_erase keeps the order.
    if (auto it = obj->find(last); it != obj->end()) obj->stable_erase(it);
  }
}

bool blank(std::string_view s) { return util::trim(s).empty(); }

// With "A" existing and "B" as prompt, append gives "A\n\nB" and otherwise "B\n\nA". A blank
// existing text is replaced outright, so the result does not begin or end with a stray separator.
std::string join(std::string_view existing, std::string_view prompt, bool append) {
  if (blank(existing)) return std::string(prompt);
  std::string out;
  if (append) {
    out.append(existing).append("\n\n").append(prompt);
  } else {
    out.append(prompt).append("\n\n").append(existing);
  }
  return out;
}

void insert_part(json::array& arr, json::value part, bool append) {
  if (append)
    arr.push_back(std::move(part));
  else
    arr.insert(arr.begin(), std::move(part));
}

json::object text_block(std::string_view prompt) {
  json::object o;
  o["type"] = "text";
  o["text"] = prompt;
  return o;
}

void add_system(json::object& body, model::Kind kind, std::string_view prompt, bool append) {
  switch (kind) {
    case model::Kind::openai_chat: {
      auto* messages = body.if_contains("messages");
      if (!messages || !messages->is_array()) return;
      auto& arr = messages->as_array();
      // Only the first message with a system or developer role takes the prompt; later ones stay
      // as they are. Elements that are not objects or have no string role are passed over.
      for (auto& m : arr) {
        auto* obj = m.if_object();
        if (!obj) continue;
        auto* role = obj->if_contains("role");
        if (!role || !role->is_string()) continue;
        if (role->as_string() != "system" && role->as_string() != "developer") continue;
        auto* content = obj->if_contains("content");
        // A string is joined and an array gains a text block. Content that is absent or of another
        // type, such as null, is overwritten with the prompt.
        if (content && content->is_string()) {
          *content = join(content->as_string(), prompt, append);
        } else if (content && content->is_array()) {
          insert_part(content->as_array(), text_block(prompt), append);
        } else {
          (*obj)["content"] = prompt;
        }
        return;
      }
      // With no such message, a new one goes to the front whatever `append` says, since there is
      // nothing to place it after.
      json::object sys;
      sys["role"] = "system";
      sys["content"] = prompt;
      arr.insert(arr.begin(), std::move(sys));
      return;
    }
    case model::Kind::openai_responses: {
      auto* cur = body.if_contains("instructions");
      std::string_view existing = cur && cur->is_string() ? std::string_view(cur->as_string()) : "";
      // join copies into a new string before the assignment replaces the one that `existing`
      // points into. A value that is not a string is overwritten.
      body["instructions"] = join(existing, prompt, append);
      return;
    }
    case model::Kind::anthropic: {
      auto* sys = body.if_contains("system");
      if (sys && sys->is_string()) {
        *sys = join(sys->as_string(), prompt, append);
      } else if (sys && sys->is_array()) {
        insert_part(sys->as_array(), text_block(prompt), append);
      } else {
        body["system"] = prompt;
      }
      return;
    }
    case model::Kind::gemini: {
      // Both spellings are accepted. The one already in the body is reused, so the prompt does not
      // create a second member beside it; if both are present, the snake_case one is edited.
      std::string_view name =
          body.contains("system_instruction") ? "system_instruction" : "systemInstruction";
      auto* si = body.if_contains(name);
      if (!si) {
        // Starting with an empty array lets the new object take the same path below as an existing
        // one.
        json::object fresh;
        fresh["parts"] = json::array();
        si = &(body[name] = std::move(fresh));
      }
      auto* obj = si->if_object();
      if (!obj) return;
      json::object part;
      part["text"] = prompt;
      auto* parts = obj->if_contains("parts");
      if (parts && parts->is_array()) {
        insert_part(parts->as_array(), std::move(part), append);
      } else {
        (*obj)["parts"] = json::array{std::move(part)};
      }
      return;
    }
  }
}

// Lowers a numeric member above the limit to the limit; true when it was lowered.
bool clamp_member(json::object& obj, std::string_view key, std::uint64_t limit) {
  auto* v = obj.if_contains(key);
  if (!v) return false;
  auto n = ir::number_to_u64(*v);
  // An absent or unreadable value is left alone, so a limit is never added to a request that set
  // none. A value equal to the limit also returns false, which the anthropic case of clamp depends
  // on.
  if (!n || *n <= limit) return false;
  *v = limit;
  return true;
}

void clamp(json::object& body, model::Kind kind, std::uint64_t limit) {
  switch (kind) {
    case model::Kind::openai_chat:
      clamp_member(body, "max_tokens", limit);
      clamp_member(body, "max_completion_tokens", limit);
      return;
    case model::Kind::openai_responses:
      clamp_member(body, "max_output_tokens", limit);
      return;
    case model::Kind::anthropic: {
      // The thinking budget is looked at only when max_tokens was really lowered and the limit is
      // above 1024. With a limit of 4096, a max_tokens of 8192 and a budget of 6000 become 4096
      // and 4095.
      if (!clamp_member(body, "max_tokens", limit) || limit <= 1024) return;
      auto* thinking = body.if_contains("thinking");
      if (!thinking || !thinking->is_object()) return;
      auto* budget = thinking->as_object().if_contains("budget_tokens");
      if (!budget) return;
      std::optional<std::uint64_t> b;
      // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are read. A
      // negative or fractional budget leaves `b` unset and is not changed.
      if (budget->is_uint64()) b = budget->as_uint64();
      if (budget->is_int64() && budget->as_int64() >= 0)
        b = static_cast<std::uint64_t>(budget->as_int64());
      if (b && *b >= limit) *budget = limit - 1;
      return;
    }
    case model::Kind::gemini:
      // Both spellings of the object and of the member are tried, in every combination, and each
      // one found is clamped.
      for (std::string_view cfg : {"generationConfig", "generation_config"}) {
        auto* c = body.if_contains(cfg);
        if (!c || !c->is_object()) continue;
        clamp_member(c->as_object(), "maxOutputTokens", limit);
        clamp_member(c->as_object(), "max_output_tokens", limit);
      }
      return;
  }
}

}  // namespace

void apply_fields(json::value& body, const model::Provider& provider) {
  auto add_text = util::trim(provider.body_set);
  if (!add_text.empty() && body.is_object()) {
    auto added = ir::parse_json(add_text);
    if (added && added->is_object()) merge_into(body.as_object(), added->as_object());
  }
  // Paths run in list order and after the merge, so a drop can also remove a member that body_set
  // has just added.
  for (const auto& entry : provider.body_drop) {
    auto path = util::trim(entry);
    if (!path.empty()) drop_path(body, path);
  }
}

// Errs towards false: a body_set that is not blank but does not parse as an object returns false,
// although apply_fields would then merge nothing.
bool leaves_body_alone(const model::Provider& provider, std::string_view upstream_model,
                       const model::Policies& policies) {
  if (!blank(provider.body_set)) return false;
  for (const auto& entry : provider.body_drop)
    if (!blank(entry)) return false;
  if (policies.system.on && !blank(policies.system.text)) return false;
  return !policies.clamp_output ||
         model::effective_limits(provider.models, upstream_model).max_output == 0;
}

void apply(json::value& body, const model::Provider& provider, std::string_view upstream_model,
           const model::Policies& policies) {
  apply_fields(body, provider);
  auto* obj = body.if_object();
  if (!obj) return;
  if (policies.system.on) {
    auto prompt = util::trim(policies.system.text);
    if (!prompt.empty()) add_system(*obj, provider.kind, prompt, policies.system.append);
  }
  // Clamping last means that a limit brought in by body_set is lowered too. A max_output of 0
  // stands for no known limit and skips the step.
  if (policies.clamp_output) {
    auto limit = model::effective_limits(provider.models, upstream_model).max_output;
    if (limit != 0) clamp(*obj, provider.kind, limit);
  }
}

// ---- thinking text ------------------------------------------------------------------------------

namespace {

// Neither tag is a prefix of the other, because they differ at the seventh character, so two tags
// cannot match at the same position. Any closing tag ends a passage, whichever opening tag began
// it.
constexpr std::array<std::string_view, 2> kOpen = {"<think>", "<thinking>"};
constexpr std::array<std::string_view, 2> kClose = {"</think>", "</thinking>"};

}  // namespace

// Text inside a passage survives only in split mode. Empty pieces make no event, so tags that
// touch leave nothing between them.
void ThinkSplitter::emit(std::string_view piece, std::vector<ir::Event>& out) const {
  if (piece.empty()) return;
  if (!inside_) {
    out.emplace_back(ir::Event::Text{std::string(piece)});
  } else if (mode_ == model::Think::split) {
    out.emplace_back(ir::Event::Thinking{std::string(piece)});
  }
}

std::vector<ir::Event> ThinkSplitter::push(std::string_view delta) {
  std::vector<ir::Event> out;
  buf_.append(delta);
  for (;;) {
    // Only tags that can change the current state are searched for, so an opening tag inside a
    // passage is ordinary text and passages do not nest.
    const auto& tags = inside_ ? kClose : kOpen;
    std::size_t best = std::string::npos;
    std::size_t best_len = 0;
    for (auto tag : tags) {
      auto at = buf_.find(tag);
      if (at < best) {
        best = at;
        best_len = tag.size();
      }
    }
    if (best == std::string::npos) {
      // Hold back the longest end of the buffer that may still grow into a tag.
      std::size_t keep = 0;
      for (auto tag : tags) {
        // A whole tag would have been found above, so the longest candidate is one character
        // shorter. For "a <thi" this keeps 4: "a " is emitted and "<thi" waits, and a following
        // "nk>" completes the tag.
        for (std::size_t n = std::min(tag.size() - 1, buf_.size()); n > keep; --n) {
          if (std::string_view(buf_).substr(buf_.size() - n) == tag.substr(0, n)) {
            keep = n;
            break;
          }
        }
      }
      emit(std::string_view(buf_).substr(0, buf_.size() - keep), out);
      buf_.erase(0, buf_.size() - keep);
      return out;
    }
    // The text before the tag belongs to the state that the tag ends, so it must be emitted before
    // the flag flips. The loop then rescans the rest: "x<think>y</think>z" in one delta gives x as
    // text, y as thinking and z as text.
    emit(std::string_view(buf_).substr(0, best), out);
    buf_.erase(0, best + best_len);
    inside_ = !inside_;
  }
}

// A held partial tag can no longer be completed, so it goes out as ordinary characters of the
// current state.
std::vector<ir::Event> ThinkSplitter::finish() {
  std::vector<ir::Event> out;
  emit(buf_, out);
  buf_.clear();
  return out;
}

std::vector<ir::Part> split_think_parts(std::vector<ir::Part> parts, model::Think think) {
  if (think == model::Think::keep) return parts;
  std::vector<ir::Part> out;
  out.reserve(parts.size());
  for (auto& part : parts) {
    auto* text = part.as<ir::Part::Text>();
    if (!text) {
      out.push_back(std::move(part));
      continue;
    }
    // A new splitter for each part keeps an unclosed passage from spilling into the next one.
    ThinkSplitter splitter(think);
    auto events = splitter.push(text->text);
    for (auto& e : splitter.finish()) events.push_back(std::move(e));
    // A text that is not empty can also yield no events, such as "<think></think>", or a text
    // wholly inside a passage in strip mode. Such a part is dropped.
    if (events.empty()) {
      // Nothing to say either way (an empty text): the part stays as it was.
      if (text->text.empty()) out.push_back(std::move(part));
      continue;
    }
    // Consecutive deltas of one kind become one part.
    bool last_thinking = false;
    bool have = false;
    for (auto& e : events) {
      bool thinking = e.is<ir::Event::Thinking>();
      std::string& piece =
          thinking ? e.as<ir::Event::Thinking>()->text : e.as<ir::Event::Text>()->text;
      // `have` limits joining to pieces of this part, so neighbouring input parts stay separate.
      // Stripping "a<think>b</think>c" yields two text events, which become the single part "ac".
      if (have && thinking == last_thinking) {
        if (thinking)
          out.back().as<ir::Part::Thinking>()->text += piece;
        else
          out.back().as<ir::Part::Text>()->text += piece;
        continue;
      }
      if (thinking)
        out.emplace_back(ir::Part::Thinking{std::move(piece), std::nullopt});
      else
        out.emplace_back(ir::Part::Text{std::move(piece)});
      have = true;
      last_thinking = thinking;
    }
  }
  return out;
}

}  // namespace gateway::rewrite
