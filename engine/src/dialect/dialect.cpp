/*
 * Holds what the dialects share outside their own readers and writers. An HTTP status is mapped to
 * each dialect's error words, error_body wraps them with the message, and stream_error puts that
 * body into the frames that end a running stream. The rest serves requests and bodies: arena
 * storage, the merging of neighbouring messages and the table of tools that need their original
 * form back. The functions keep no state between calls.
 */
#include "dialect/dialect.hpp"

#include "common/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace dialect {

namespace {

// Gives the type and the code, both views of literals and so valid for good. An unlisted server
// status such as 503 becomes "upstream_error", while 418 becomes plain "error".
std::pair<std::string_view, std::string_view> openai_type_code(std::uint16_t status) {
  switch (status) {
    case 400:
    case 413:
    case 422:
      return {"invalid_request_error", "invalid_request"};
    case 401:
      return {"authentication_error", "invalid_api_key"};
    case 403:
      return {"permission_error", "forbidden"};
    case 404:
      return {"not_found_error", "model_not_found"};
    case 429:
      return {"rate_limit_error", "rate_limit_exceeded"};
    default:
      if (status >= 500 && status <= 599) return {"api_error", "upstream_error"};
      return {"api_error", "error"};
  }
}

// Differs from the OpenAI table in giving 413 and 529 types of their own. Other unlisted statuses,
// 500 and 503 among them, share "api_error".
std::string_view anthropic_type(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

// 529 is not a standard HTTP status and joins 503 here; 500 and 502 fall to "INTERNAL".
std::string_view gemini_status(std::uint16_t status) {
  switch (status) {
    case 400:
    case 413:
    case 422:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 503:
    case 529:
      return "UNAVAILABLE";
    default:
      return "INTERNAL";
  }
}

}  // namespace

boost::json::value error_body(model::Kind kind, std::uint16_t status, std::string_view message) {
  boost::json::object inner;
  boost::json::object body;
  switch (kind) {
    case model::Kind::openai_chat:
    case model::Kind::openai_responses: {
      const auto [type, code] = openai_type_code(status);
      inner["message"] = message;
      inner["type"] = type;
      inner["param"] = nullptr;
      inner["code"] = code;
      body["error"] = std::move(inner);
      break;
    }
    case model::Kind::anthropic:
      body["type"] = "error";
      inner["type"] = anthropic_type(status);
      inner["message"] = message;
      body["error"] = std::move(inner);
      break;
    case model::Kind::gemini:
      // Here code is the numeric status, whereas the OpenAI form above puts a word under the same
      // key.
      inner["code"] = status;
      inner["message"] = message;
      inner["status"] = gemini_status(status);
      body["error"] = std::move(inner);
      break;
  }
  return body;
}

std::vector<sse::SseOut> stream_error(model::Kind kind, std::uint16_t status,
                                      std::string_view message) {
  std::vector<sse::SseOut> out;
  switch (kind) {
    case model::Kind::openai_chat:
      out.push_back({std::nullopt, common::json::write(error_body(kind, status, message))});
      out.push_back({std::nullopt, "[DONE]"});
      break;
    case model::Kind::openai_responses: {
      // Not the error body: the responses stream has its own error event, and its sequence number
      // restarts at 0 whatever the stream carried before.
      boost::json::object o;
      // The status does not appear in this event, so the message alone tells the client what went
      // wrong.
      o["type"] = "error";
      o["message"] = message;
      o["code"] = nullptr;
      o["param"] = nullptr;
      o["sequence_number"] = 0;
      out.push_back({"error", common::json::write(o)});
      break;
    }
    case model::Kind::anthropic:
      out.push_back({"error", common::json::write(error_body(kind, status, message))});
      break;
    case model::Kind::gemini:
      out.push_back({std::nullopt, common::json::write(error_body(kind, status, message))});
      break;
  }
  return out;
}

// The arena is reference counted through the storage_ptr copies its values hold, and is freed with
// the last of them. Until then, memory given up by a value that grows or is replaced is not
// reused.
boost::json::storage_ptr new_body_storage() {
  return boost::json::make_shared_resource<boost::json::monotonic_resource>();
}

std::vector<ir::Message> merge_adjacent(std::vector<ir::Message> messages) {
  // Merged in place: the messages kept move forward within the list they came in, which every
  // request would otherwise copy into a new one.
  std::size_t kept = 0;
  // Everything before kept is finished: no empty messages and no two neighbours of one role. kept
  // never passes i, so a write cannot hit a message not yet read. For example, user [a], assistant
  // [], user [b] becomes user [a, b], because the empty message is skipped before roles are
  // compared.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (m.parts.empty()) continue;
    if (kept != 0 && messages[kept - 1].role == m.role) {
      auto& parts = messages[kept - 1].parts;
      parts.insert(parts.end(), std::make_move_iterator(m.parts.begin()),
                   std::make_move_iterator(m.parts.end()));
      continue;
    }
    // When nothing was dropped so far the message is already in place, and moving it onto itself
    // could lose its parts.
    if (kept != i) messages[kept] = std::move(m);
    ++kept;
  }
  // What remains past kept is empty or moved from, so it has to be cut off.
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(kept), messages.end());
  return messages;
}

ClientTools client_tools(const ir::Request& req) {
  ClientTools tools;
  const auto plain = [](const ir::Tool& t) { return t.space.empty() && !t.freeform; };
  // The usual request ends here without filling a map; a request without tools does too, as all_of
  // holds for an empty list.
  if (std::ranges::all_of(req.tools, plain)) return tools;
  // Plain tools go in as well and are removed only afterwards, so that the first offer of a name
  // decides. If "run" comes first plain and then freeform, the plain entry blocks the second and
  // is then erased, leaving no entry for "run".
  for (const auto& t : req.tools) tools.try_emplace(t.name, ClientTool{t.space, t.freeform});
  std::erase_if(tools, [](const auto& entry) {
    return entry.second.space.empty() && !entry.second.freeform;
  });
  return tools;
}

}  // namespace dialect
