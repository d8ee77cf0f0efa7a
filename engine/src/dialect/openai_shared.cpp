/*
 * Turns JSON members that two dialects share into ir types, and a few ir values back into JSON or
 * text. The request readers fill an ir::Request and a list of parts, and report dropped parts as
 * notes instead of failing. The reply and stream helpers pull out errors and usage. The functions
 * keep no state between calls; only EventJson holds memory, which its parsed value borrows.
 */
#include "dialect/openai_shared.hpp"

#include "dialect/openai_chat.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace dialect::openai {

namespace json = boost::json;
using ir::Part;

void read_common_settings(const json::value& body, ir::Request& req) {
  // A missing or mistyped flag leaves the value already in req, whereas the model is overwritten,
  // with an empty string when it is missing.
  req.model = std::string(ir::str_of(body, "model").value_or(""));
  if (const auto* v = ir::member(body, "stream"); v && v->is_bool()) req.stream = v->get_bool();
  if (const auto* v = ir::member(body, "temperature")) req.temperature = ir::number_to_double(*v);
  if (const auto* v = ir::member(body, "top_p")) req.top_p = ir::number_to_double(*v);
  if (const auto* v = ir::member(body, "parallel_tool_calls"); v && v->is_bool())
    req.parallel_tool_calls = v->get_bool();
  if (const auto u = ir::str_of(body, "user")) req.user = std::string(*u);
}

std::optional<std::uint32_t> read_count(const json::value* v) {
  if (!v) return std::nullopt;
  const auto n = ir::number_to_u64(*v);
  if (!n) return std::nullopt;
  // Clamped while still 64 bits wide: 4294967296 becomes 4294967295, where a bare cast would wrap
  // it to 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// The address under "image_url": the string itself or its "url".
std::string_view image_url_of(const json::value& part) {
  const auto* iu = ir::member(part, "image_url");
  if (!iu) return {};
  if (const auto* s = iu->if_string()) return *s;
  return ir::str_of(*iu, "url").value_or(std::string_view{});
}

// An image part for a data URL or a link; absent for an empty address.
std::optional<Part> image_part(std::string_view url) {
  // Tried first, since the link case below takes whatever non-empty string is left.
  if (const auto du = ir::split_data_url(url))
    return Part::Image{std::string(du->media_type), std::string(du->data), std::nullopt};
  if (!url.empty()) return Part::Image{std::nullopt, std::nullopt, std::string(url)};
  return std::nullopt;
}

}  // namespace

std::vector<Part> read_content(const json::value* content, const ContentWords& words,
                               std::vector<std::string>& notes) {
  std::vector<Part> parts;
  if (!content) return parts;
  if (const auto* s = content->if_string()) {
    if (!s->empty()) parts.push_back(Part::Text{std::string(*s)});
    return parts;
  }
  const auto* arr = content->if_array();
  if (!arr) return parts;
  parts.reserve(arr->size());
  for (const auto& el : *arr) {
    if (!el.is_object()) continue;
    // A part without a type counts as text, so {"text": "hi"} is kept.
    const std::string_view type = ir::str_of(el, "type").value_or("text");
    if (type == "text" || type == "input_text" || type == "output_text") {
      if (const auto t = ir::str_of(el, "text"); t && !t->empty())
        parts.push_back(Part::Text{std::string(*t)});
    } else if (type == "refusal") {
      if (const auto t = ir::str_of(el, "refusal")) parts.push_back(Part::Text{std::string(*t)});
    } else if (type == words.image_type) {
      if (auto image = image_part(image_url_of(el)))
        parts.push_back(std::move(*image));
      else if (words.unaddressed_image_note)
        notes.emplace_back(*words.unaddressed_image_note);
    } else {
      notes.push_back(std::string(words.dropped_note) + std::string(type));
    }
  }
  return parts;
}

std::string image_address(const Part::Image& img) {
  // Inline data wins over a link; with neither, the result is empty.
  if (img.data)
    return fmt::format("data:{};base64,{}", img.media_type.value_or("image/png"), *img.data);
  return img.url.value_or(std::string());
}

json::object object_type_schema() {
  json::object o;
  o["type"] = "object";
  return o;
}

json::object empty_parameters() {
  json::object o;
  o["type"] = "object";
  o["properties"] = json::object();
  return o;
}

std::string effort_for_budget(std::uint32_t budget) {
  // The upper bounds are exclusive: 2047 gives low, 2048 medium, 8192 high.
  return budget == 0 ? "minimal" : budget < 2048 ? "low" : budget < 8192 ? "medium" : "high";
}

std::optional<std::string> error_message(const json::value& body) {
  const auto* err = ir::member(body, "error");
  if (!err || err->is_null()) return std::nullopt;
  return std::string(ir::str_of(*err, "message").value_or("上游返回了错误"));
}

namespace {

std::optional<json::value> parse_event(std::string_view data, json::storage_ptr storage) {
  // Trimmed first so that padding around the [DONE] marker does not hide it from the comparison.
  data = util::trim(data);
  if (data.empty() || data == "[DONE]") return std::nullopt;
  return ir::parse_json(data, std::move(storage));
}

}  // namespace

// Members are initialised in declaration order, so arena_ and scratch_ exist before the parse uses
// them, and value_ is destroyed before the memory it points into. An event too big for arena_
// makes the resource take further blocks from the heap.
EventJson::EventJson(std::string_view data)
    : scratch_(arena_, sizeof arena_), value_(parse_event(data, &scratch_)) {}

void push_usage(const json::value& holder, std::vector<ir::Event>& out) {
  const auto* u = ir::member(holder, "usage");
  if (!u || !u->is_object()) return;
  const auto usage = openai_chat::usage_of(*u);
  // One non-zero count is enough: input 0 with output 5 is still reported.
  if (usage.input != 0 || usage.output != 0) out.push_back(ir::Event::Usage{usage});
}

}  // namespace dialect::openai
