#pragma once

// The steps of a chat request before any upstream is chosen (the model allow-list and the sink's
// admission, privacy masking), and the small services that end or account a request: the error
// reply that records the request, the hop error text, input estimates and the charge.

#include "gateway/chat/context.hpp"
#include "ir/ir.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway::chat {

// A JSON error reply in the dialect's error form.
Response error_reply(model::Kind kind, std::uint16_t status, std::string_view message);

// None when the caller may use the model and the sink admits it; else the finished reply (403 for
// a model outside the key's patterns, without asking the sink; the sink's refusal otherwise, with
// "retry-after" when it names a wait).
std::optional<Response> gate(Shared& shared, model::Kind client, const Caller& caller,
                             std::string_view model);

// Masks the body in place by the current masker.
Masked mask_body(Shared& shared, boost::json::value& body);

// Input tokens of a request whose upstream reported none.
std::uint64_t estimate_input(model::Kind client, const boost::json::value& body,
                             const ir::Request* parsed);

// Tokens of a text by characters: the non-ASCII ones plus a quarter of the ASCII ones, rounded up.
std::uint64_t estimate_chars(std::uint64_t ascii, std::uint64_t other);
std::uint64_t estimate_text_chars(std::string_view text);

// (input + output) times the rate, halves away from zero; a negative or non-finite rate counts
// as 1.
std::uint64_t charge(std::uint64_t input, std::uint64_t output, double rate);

// Completes the record with the status, the time taken and the (cut) text, hands it to the sink
// and answers the client with the whole text.
Response fail(const ChatCtx& ctx, RequestRecord record, std::uint16_t status,
              std::string_view message);

// The text kept in a hop: secrets scrubbed, at most 160 characters.
std::string hop_error(std::string_view message);

// The record as a request starts: ts, id, client, tool, model, key, key_id, stream, masked.
RequestRecord start_record(const ChatCtx& ctx);

// The answer when no attempt succeeded: the last failure's status (401 to 403 and statuses outside
// 400 to 599 become 502) and its text after the provider's name.
struct LastFailure {
  AttemptError error;
  std::string provider;
};
Response fail_after_attempts(const ChatCtx& ctx, RequestRecord record,
                             const std::optional<LastFailure>& last);

std::string mask_blocked_text(const std::vector<std::string>& kinds);

}  // namespace gateway::chat
