#pragma once

// Pieces the chat-completions and responses dialects read and write alike. Both come from one
// maker, so their bodies share member names and conventions even where the layouts differ.

#include "ir/ir.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dialect::openai {

// ---- Requests ---------------------------------------------------------------------------------

// "model", "stream", "temperature", "top_p", "parallel_tool_calls" and "user" of a request body.
void read_common_settings(const boost::json::value& body, ir::Request& req);

// A token limit: absent unless a number, and clamped to 32 bits.
std::optional<std::uint32_t> read_count(const boost::json::value* v);

// Where the two dialects' content parts differ.
struct ContentWords {
  std::string_view image_type;
  // Goes before the type of a part that is dropped.
  std::string_view dropped_note;
  // Noted for an image part without an address; such parts are dropped silently without it.
  std::optional<std::string_view> unaddressed_image_note;
};

// The parts of a "content" (string or array of typed parts). Text parts of any of the text types
// count, so that content written for one dialect reads in the other.
std::vector<ir::Part> read_content(const boost::json::value* content, const ContentWords& words,
                                   std::vector<std::string>& notes);

// A data URL for inline data, else the link.
std::string image_address(const ir::Part::Image& img);

// What a missing schema or parameter object stands for.
boost::json::object object_type_schema();
boost::json::object empty_parameters();

// The reasoning effort word closest to a thinking budget in tokens.
std::string effort_for_budget(std::uint32_t budget);

// ---- Replies ----------------------------------------------------------------------------------

// The message of a reply's non-null "error" member ("上游返回了错误" when it has none); absent
// without an error.
std::optional<std::string> error_message(const boost::json::value& body);

// ---- Streams ----------------------------------------------------------------------------------

// The JSON of one stream event. It lives only while that event is read, so it is parsed into a
// stack arena instead of the heap. Null for blank data, "[DONE]" and text that is not JSON.
class EventJson {
 public:
  explicit EventJson(std::string_view data);
  EventJson(const EventJson&) = delete;
  EventJson& operator=(const EventJson&) = delete;

  const boost::json::value* get() const { return value_ ? &*value_ : nullptr; }

 private:
  unsigned char arena_[4096];
  boost::json::monotonic_resource scratch_;
  std::optional<boost::json::value> value_;
};

// Appends a Usage event for the "usage" object of `holder` when it counts input or output.
void push_usage(const boost::json::value& holder, std::vector<ir::Event>& out);

}  // namespace dialect::openai
