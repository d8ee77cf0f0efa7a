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

std::unique_ptr<Decoder> decoder(model::Kind kind);

// `model` is the name the encoder writes into its frames. `include_usage` matters for the OpenAI
// chat encoder only (whether the stream ends with a usage chunk); the others always report usage.
// `calls_interleave` tells whether the events may come from a stream whose parallel tool calls
// interleave their fragments (an OpenAI chat upstream); only then do encoders whose client takes
// one call at a time hold later calls (and, once one is held, what follows) while one is open.
// `tools` matters for the OpenAI responses encoder only: how its client offered the tools that
// upstreams know by name alone (see client_tools).
std::unique_ptr<Encoder> encoder(model::Kind kind, std::string model, bool include_usage,
                                 bool calls_interleave = true, ClientTools tools = {});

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
