#pragma once

// The four dialects chosen by model::Kind: the request and reply readers and writers, and the
// stream codecs (a decoder for a stream from an upstream of that dialect and an encoder for a
// stream to a client of it; each call makes a fresh codec, owned by one stream).

#include "common/result.hpp"
#include "dialect/dialect.hpp"
#include "ir/ir.hpp"
#include "model/enums.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dialect {

// `whole_calls`: every tool call comes out whole, its announcement and all its argument fragments
// before any other event, as the encoders of clients that take one call at a time need them
// (every encoder but OpenAI chat's takes the next other event as the end of the open call). So
// the decoder holds back what an upstream sends out of that order: the events of an Anthropic
// block or an OpenAI responses item that began while an earlier one had not ended yet wait for
// it; with OpenAI chat, whose calls never say they are done, everything after the first call
// (later calls, text, reasoning) waits for the reply's finish. Gemini sends each call whole and
// holds nothing. Without it, events come out as they arrive and nothing is held.
std::unique_ptr<Decoder> decoder(model::Kind kind, bool whole_calls = true);

// Whether the encoder of a client of this dialect needs its events with every call whole (see
// decoder): all but OpenAI chat, which numbers each fragment with its call.
bool takes_calls_whole(model::Kind client);

// `model` is the name the encoder writes into its frames. `include_usage` matters for the OpenAI
// chat encoder only (whether the stream ends with a usage chunk); the others always report usage.
// `tools` matters for the OpenAI responses encoder only: how its client offered the tools that
// upstreams know by name alone (see client_tools).
std::unique_ptr<Encoder> encoder(model::Kind kind, std::string model, bool include_usage,
                                 ClientTools tools = {});

common::Result<ir::Request> parse_request(model::Kind kind, const boost::json::value& body);
// `arena`: where the body's values are made (one the caller drops when the body is written, say);
// without one each dialect's writer makes its own.
boost::json::value build_request(model::Kind kind, const ir::Request& req, const Target& target,
                                 boost::json::monotonic_resource* arena = nullptr);
common::Result<ir::Response> parse_response(model::Kind kind, const boost::json::value& body);
// A reply's successful parse_response read straight from its text, where the dialect has such a
// reader (Anthropic) and the reply is of the shape it reads; otherwise none, and the caller parses
// the text whole.
std::optional<ir::Response> read_response(model::Kind kind, std::string_view text);

// A reply read only as far as parse_response needs it for its usage and for telling an answer from
// an error: the members that carry those whole, the answer's own member only in outline (see
// ir::scan_members). parse_response of it succeeds or fails as for the whole document, with the
// same usage or message, and upstream error checks read it alike; the parts it gives are not the
// reply's. Each dialect lists the members it keeps beside its parse_response.
// None when the whole document is needed: not a JSON object, or (Gemini) a function call, whose
// reading has effects beyond the reply.
std::optional<boost::json::object> scan_reply(model::Kind kind, std::string_view text,
                                              boost::json::storage_ptr storage = {});
// `tools` as for `encoder`; `arena` as for openai_chat::build_response (the other dialects build
// on the heap).
boost::json::value build_response(model::Kind kind, const ir::Response& resp,
                                  std::string_view model, const ClientTools& tools = {},
                                  boost::json::memory_resource* arena = nullptr);

}  // namespace dialect
