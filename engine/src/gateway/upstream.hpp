#pragma once

// Addressing and decorating requests to providers: the URL per dialect, the request headers, the
// body passed through when the client speaks the provider's dialect, a readable message from an
// upstream error body, and the wait an upstream asks for. Pure functions; none fails.

#include "gateway/http.hpp"
#include "gateway/route/expand.hpp"
#include "model/config.hpp"
#include "model/enums.hpp"
#include "net/client.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::upstream {

// The provider's endpoint for a chat request. `base` is the provider's base address without a
// trailing "/". For gemini the model (a leading "models/" removed) is written as one
// percent-encoded path segment, so a name holding "/", "?" or "#" cannot reach another endpoint.
std::string upstream_url(model::Kind kind, std::string_view base, std::string_view model,
                         bool stream);

// The official OpenAI service or an Azure OpenAI resource, which name the output limit of chat
// requests differently from the services that copy their dialect.
bool official_base(std::string_view base);

// The upstream request's headers: content type, accept, the dialect's authentication with the
// attempt's key, version headers, with `forward` some of the client's headers, then the provider's
// own extra headers (which may replace any of the others). Values that are not acceptable in an
// HTTP header are skipped.
Headers upstream_headers(const route::Attempt& attempt, const Headers& client, bool forward,
                         bool stream);

struct Passthrough {
  boost::json::value body;
  bool usage_added = false;  // the gateway asked an OpenAI chat stream for usage on its own
};

// The client's body as it goes to a provider of the same dialect: the model replaced (except for
// gemini, whose model is in the URL) and, for an OpenAI chat stream, usage asked for.
Passthrough passthrough_body(model::Kind client, const boost::json::value& body,
                             std::string_view upstream_model, bool stream, bool client_asked_usage);

// passthrough_body as text, without building the value: the client's own bytes with only the
// top-level "model" string put in place, every other byte kept. None when passthrough_body would
// change more (usage asked for, a missing or non-string model) or the member is not written
// plainly as "model" at the top level. `text` must be the bytes `body` was read from, with no
// member named twice.
std::optional<std::string> passthrough_text(model::Kind client, std::string_view text,
                                            const boost::json::value& body,
                                            std::string_view upstream_model, bool stream,
                                            bool client_asked_usage);

// A readable message from a non-2xx reply: the JSON error message when there is one, else the
// body's text, else "上游返回了 HTTP {status}"; secrets scrubbed; at most 400 characters plus "…".
std::string error_message(std::uint16_t status, std::string_view body);

// An error document sent with a success status: an "error" member beside none of the members a
// reply of the dialect has. Such a reply is a failure, whatever its status says.
bool error_document(model::Kind upstream, const boost::json::value& doc);

// The wait a refused reply asks for: "retry-after-ms" first, then "retry-after" as seconds or as
// an HTTP date (from `now_ms`, Unix milliseconds; a past date gives zero).
std::optional<std::chrono::milliseconds> parse_retry_after(const net::Headers& headers,
                                                           std::int64_t now_ms);
std::optional<std::chrono::milliseconds> parse_retry_after(const net::Headers& headers);

// The text with every occurrence of the given API keys (of eight characters or more) replaced by
// "…": an upstream that echoes the key back must not put it in front of the user.
std::string scrub_keys(std::string text, const std::vector<std::string>& keys);
// The same for the provider's usable keys (route::usable_keys), read in place: a successful reply
// is scrubbed on every request and needs no list of its own.
std::string scrub_keys_of(std::string text, const model::Provider& provider);

// True for a value an HTTP header can carry: visible ASCII, spaces and tabs.
bool header_value_ok(std::string_view value);
// True for a non-empty HTTP token.
bool header_name_ok(std::string_view name);

}  // namespace gateway::upstream
