#pragma once

// The seam between the gateway and the dialect modules: the stream decoder and encoder
// interfaces, the builder options every `build_request` takes, the error bodies and stream error
// frames the gateway answers a client with, and the message merging every request reader applies.

#include "ir/ir.hpp"
#include "model/enums.hpp"
#include "sse/sse.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dialect {

// What a request builder needs to know about the chosen upstream besides the request.
struct Target {
  std::string model;  // the upstream model name to write into the body
  // The provider's base address is the official OpenAI service or an Azure OpenAI resource.
  bool official = false;
};

// Why a decoder or an encoder holds events back (see their held_bytes).
enum class Holding : std::uint8_t {
  // Events of a block or item that began before an earlier one ended wait for it to end.
  overlap,
  // What follows a call waits for the reply's end: the provider's calls never say they ended.
  after_call,
  // One call's arguments wait to be whole.
  one_call,
  // Several calls' arguments wait to be whole, to go out together.
  calls,
};

// Turns an upstream provider's server-sent events into ir::Event values. One decoder belongs to
// one upstream stream: it keeps its own state between calls and is used by one task at a time
// (it may move between worker threads).
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Possibly empty; never fails (upstream errors become ir::Event::Error).
  virtual std::vector<ir::Event> feed(const sse::SseEvent& event) = 0;
  // Called once after the upstream stream ended, or before a failure ends the client's stream:
  // the events still held back.
  virtual std::vector<ir::Event> finish() { return {}; }
  // About how many bytes the events held back take (see decoder in codecs.hpp).
  virtual std::size_t held_bytes() const { return 0; }
  virtual Holding holding() const { return Holding::overlap; }
};

// Turns ir::Event values into the client dialect's frames. One encoder belongs to one client
// stream, like a decoder.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Possibly empty; never fails.
  virtual std::vector<sse::SseOut> encode(const ir::Event& event) = 0;
  // Called once after the last event: closes what is still open and returns the final frames.
  virtual std::vector<sse::SseOut> finish() = 0;
  // About how many bytes of events taken and not yet written it holds, and why.
  virtual std::size_t held_bytes() const { return 0; }
  virtual Holding holding() const { return Holding::one_call; }
};

// The error body of a dialect for an HTTP status, carrying `message` unchanged. The two OpenAI
// dialects share one form. Never fails: an unlisted status takes the generic error type.
boost::json::value error_body(model::Kind kind, std::uint16_t status, std::string_view message);

// The frames that end an already answered client stream with an error: for openai_chat the
// error body and "[DONE]", for openai_responses one "error" event (sequence number 0), for
// anthropic one "error" event with the error body, for gemini one unnamed frame.
std::vector<sse::SseOut> stream_error(model::Kind kind, std::uint16_t status,
                                      std::string_view message);

// Drops messages without parts and folds each message into its predecessor when both have the
// same role (parts are moved in order, never joined).
std::vector<ir::Message> merge_adjacent(std::vector<ir::Message> messages);

// How a responses client offered a tool that upstreams know by its name alone: the namespace it
// grouped the tool in (empty for none), and whether the tool is freeform. A call of it goes back to
// that client in the same form.
struct ClientTool {
  std::string space;
  bool freeform = false;
  friend bool operator==(const ClientTool&, const ClientTool&) = default;
};
using ClientTools = std::map<std::string, ClientTool, std::less<>>;

// The tools of a request that are namespaced or freeform, by name; empty when it has none. A name
// offered more than once keeps the form it came with first.
ClientTools client_tools(const ir::Request& req);

// Storage for one request or reply body that a builder makes: a monotonic arena owned by the
// values allocated from it. Bodies are built once, written out and dropped, so node-by-node heap
// allocation and freeing would be wasted work.
boost::json::storage_ptr new_body_storage();

// The text every request reader refuses a non-object body with.
inline constexpr std::string_view kNotAnObject = "请求体必须是 JSON 对象";

}  // namespace dialect
