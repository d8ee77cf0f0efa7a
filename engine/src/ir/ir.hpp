#pragma once

// The dialect-neutral form of requests, replies and stream events.
//
// Every dialect reader turns a client body into an ir::Request and every dialect writer turns one
// into an upstream body; dialects are never translated into each other directly. Non-stream
// replies travel as ir::Response, streams as a sequence of ir::Event between an upstream decoder
// and a client encoder (dialect/dialect.hpp).
//
// All types here are plain values: they own their texts, lists and JSON values, copy deeply and
// may move between threads. An absent optional differs from an empty text. Helpers below are pure
// functions without shared state.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ir {

enum class Role : std::uint8_t { User, Assistant };

// Why generation ended.
enum class FinishReason : std::uint8_t {
  Stop,
  Length,
  ToolCalls,
  StopSequence,
  ContentFilter,
  Other
};

// One content part. Construct from any of the nested alternatives:
//   Part p = Part::Text{"hi"};   if (auto* t = p.as<Part::Text>()) ...
struct Part {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Inline (`data` is base64 without any "data:" prefix, `media_type` when known) or by address.
  struct Image {
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    std::optional<std::string> url;
    friend bool operator==(const Image&, const Image&) = default;
  };
  // Reasoning produced earlier, with the provider's signature of it when there is one.
  struct Thinking {
    std::string text;
    std::optional<std::string> signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  // `arguments` is the JSON text of the arguments object; `signature` is an opaque provider
  // signature attached to the call (only when an upstream gave one).
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    std::optional<std::string> signature;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // The answer to a tool call; `content` holds Text and Image parts.
  struct ToolResult {
    std::string tool_call_id;
    std::vector<Part> content;
    std::optional<std::string> name;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };

  using Variant = std::variant<Text, Image, Thinking, ToolCall, ToolResult>;
  Variant v;

  Part() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Part>)Part(T&& alt)
      : v(std::forward<T>(alt)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&v);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Part&, const Part&) = default;
};

struct Message {
  Role role = Role::User;
  std::vector<Part> parts;
  friend bool operator==(const Message&, const Message&) = default;
};

// A function tool. `description` is empty when the client gave none; `parameters` is the JSON
// Schema of the arguments.
struct Tool {
  std::string name;
  std::string description;
  boost::json::value parameters;
  // The namespace a responses client grouped the tool in; empty for an ungrouped tool. Upstreams
  // know the tool by `name` alone, and its calls go back to that client with the namespace.
  std::string space{};
  // A responses client's freeform tool (one text in, no arguments object), offered here as a
  // function of one string argument; its calls go back to that client as the text alone.
  bool freeform = false;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct Reasoning {
  std::optional<std::string> effort;  // "minimal", "low", "medium", "high", ... as the client said
  std::optional<std::uint32_t> budget;  // explicit thinking budget in tokens

  // The thinking budget for upstreams that want a token count: the explicit budget when there is
  // one, else the effort word mapped case-sensitively ("none"/"minimal" 0, "low" 1024,
  // "high"/"xhigh"/"max" 16384, every other word 4096); absent with neither.
  std::optional<std::uint32_t> budget_tokens() const;

  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

struct ResponseFormat {
  enum class Kind : std::uint8_t { JsonObject, JsonSchema };
  Kind kind = Kind::JsonObject;
  std::string name;           // JsonSchema only
  boost::json::value schema;  // JsonSchema only
  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;
};

struct ToolChoice {
  enum class Kind : std::uint8_t { Auto, None, Required, Named };
  Kind kind = Kind::Auto;
  std::string name;  // Named only: the function that must be called
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// Token counts. `input` includes tokens read from and written to a prompt cache; `reasoning` is
// included in `output`.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t cache_write = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// One request. A field the client's dialect cannot express keeps its empty value (absent, empty
// list, false, Auto).
struct Request {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::string model;                // the model name the client asked for
  std::vector<std::string> system;  // system instructions, in order
  // After dialect::merge_adjacent: no message without parts, no two neighbours of one role.
  std::vector<Message> messages;
  std::vector<Tool> tools;
  std::vector<std::string> stop;
  // One short note per item of the client body that was dropped or changed on the way; they reach
  // the request log.
  std::vector<std::string> ignored;
  std::optional<std::string> user;
  std::optional<Reasoning> reasoning;
  std::optional<ResponseFormat> response_format;
  ToolChoice tool_choice;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> top_k;
  bool stream = false;
  bool include_usage = false;  // a client stream is to end with a usage report
  std::optional<bool> parallel_tool_calls;

  friend bool operator==(const Request&, const Request&) = default;
};

// One complete reply.
struct Response {
  std::string id;           // empty when the upstream gave none
  std::string model;        // empty when the upstream gave none
  std::vector<Part> parts;  // Thinking, Text and ToolCall parts in the order met
  Usage usage;              // all zero when the upstream reported none
  FinishReason finish = FinishReason::Stop;
  friend bool operator==(const Response&, const Response&) = default;
};

// One step of a streamed reply.
struct Event {
  // `input_tokens` only when the upstream announced a non-zero prompt size at the start.
  struct Start {
    std::string id;
    std::string model;
    std::optional<std::uint64_t> input_tokens;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    std::string text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct Signature {
    std::string text;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  // A new tool call; `index` numbers the calls of one stream from 0 in order of appearance, as
  // the decoder assigns them.
  struct ToolCall {
    std::uint32_t index = 0;
    std::string id;
    std::string name;
    std::optional<std::string> signature;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // The next fragment of the JSON text of the arguments of call `index`.
  struct ToolArgs {
    std::uint32_t index = 0;
    std::string delta;
    friend bool operator==(const ToolArgs&, const ToolArgs&) = default;
  };
  struct Usage {
    ir::Usage usage;  // token counts so far
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct Finish {
    FinishReason reason = FinishReason::Stop;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  // The upstream reported an error inside the stream.
  struct Error {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  using Variant =
      std::variant<Start, Text, Thinking, Signature, ToolCall, ToolArgs, Usage, Finish, Error>;
  Variant v;

  Event() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Event>)Event(T&& alt)
      : v(std::forward<T>(alt)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&v);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Event&, const Event&) = default;
};

// ---- JSON reading helpers -----------------------------------------------------------------------

// What a lenient read of JSON text let pass that the value no longer shows.
struct JsonRead {
  // An object named a member twice; the value keeps the last, which another reader of the same
  // text may not.
  bool repeated_keys = false;
  // A number the value cannot hold as written: an integer beyond 64 bits (kept as a rounded
  // double) or a number beyond the range of a double (kept as infinity, written as null).
  bool inexact_number = false;
  // Of those, the text of the first number the reader could not read at all: a zero written with
  // an exponent beyond the range of a double ("0e400") reads as not-a-number. Longer than 40 bytes,
  // it is cut there and "…" follows.
  std::string unreadable_number;
  // An escaped lone surrogate was read as U+FFFD.
  bool mended_surrogates = false;

  // Whether the text says something else than the value, so that it must not stand for it.
  bool text_differs() const { return repeated_keys || mended_surrogates; }
};

// Parses client or upstream JSON text leniently (duplicate keys keep the last; an escaped lone
// surrogate reads as U+FFFD) with a nesting limit of kMaxJsonDepth; absent when the text is not
// one JSON document. `read`, when given, tells what the leniency let pass.
inline constexpr std::size_t kMaxJsonDepth = 512;
// `storage` lets a caller put the document in an arena (a request's or one event's).
std::optional<boost::json::value> parse_json(std::string_view text,
                                             boost::json::storage_ptr storage = {},
                                             JsonRead* read = nullptr);

// The array under `key` of an object, as a view; empty when `v` is not an object, the key is
// missing or the member is not an array.
std::span<const boost::json::value> arr_of(const boost::json::value& v, std::string_view key);
// The string under `key` of an object, as a view; absent when it is not a string.
std::optional<std::string_view> str_of(const boost::json::value& v, std::string_view key);
// The number under `key` of an object by number_to_u64; absent when it is not a number.
std::optional<std::uint64_t> u64_of(const boost::json::value& v, std::string_view key);
// A JSON number as an unsigned count: negative gives 0, a float is truncated toward zero (NaN
// gives 0, beyond range gives the maximum); absent when `v` is not a number.
std::optional<std::uint64_t> number_to_u64(const boost::json::value& v);
// A JSON number as a double (integers converted); absent when `v` is not a number.
std::optional<double> number_to_double(const boost::json::value& v);
// The member under `key` when `v` is an object holding it, else nullptr.
const boost::json::value* member(const boost::json::value& v, std::string_view key);

// ---- Tool-call arguments --------------------------------------------------------------------

// Arguments text as a JSON value: blank or unparsable text gives an empty object.
boost::json::value args_value(std::string_view text);
// Arguments as JSON text: absent or null gives "{}"; a string its content ("{}" when blank);
// anything else its compact JSON text.
std::string args_text(const boost::json::value* v);

// ---- Text helpers -----------------------------------------------------------------------------

// The Text parts joined with "\n" (a separator goes before every text once something was
// gathered, so an empty text between two others leaves a blank line).
std::string plain_text(std::span<const Part> parts);

// A "data:" URL split into media type and (undecoded) data; views into `url`. Absent unless the
// prefix is exactly "data:", there is a ',' and the header mentions "base64". An empty media
// type reads as "application/octet-stream".
struct DataUrl {
  std::string_view media_type;
  std::string_view data;
  friend bool operator==(const DataUrl&, const DataUrl&) = default;
};
std::optional<DataUrl> split_data_url(std::string_view url);

// ---- Token estimates (for upstreams that report no usage) -------------------------------------

// One text counts N + ceil(A / 4), A being its ASCII characters and N all others.
std::uint64_t estimate_text(std::string_view text);
// Per part: Text its text, Image 800, Thinking its text, ToolCall name + arguments, ToolResult
// its content.
std::uint64_t estimate_parts(std::span<const Part> parts);
// System texts, each message's parts plus 4, each tool's name + description + compact
// parameters.
std::uint64_t estimate_request_tokens(const Request& req);
// Text, Thinking and ToolCall (name + arguments) parts; images and tool results count nothing.
std::uint64_t estimate_response_tokens(std::span<const Part> parts);

}  // namespace ir
