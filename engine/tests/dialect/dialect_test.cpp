/*
 * Pins the exact output of the dialect helpers that turn a status and message into each provider's
 * error format, and of the one that joins neighbouring messages. Error bodies are compared as
 * serialised JSON text, so key order, nulls and escaping count as much as the values. The stream
 * tests build on the same bodies: for three of the four kinds the error frame must carry what
 * `body` gives for the same status and message. The merge test stands apart and works on message
 * lists alone.
 */
#include "dialect/dialect.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ir::Part;
using ir::Role;
using model::Kind;

// Serialises the result so that a test compares text; a reordered key or a number written as a
// string would fail.
std::string body(Kind k, std::uint16_t status, std::string_view msg) {
  return common::json::write(dialect::error_body(k, status, msg));
}

TEST(ErrorBody, OpenAiForm) {
  EXPECT_EQ(
      body(Kind::openai_responses, 413, "m"),
      R"({"error":{"message":"m","type":"invalid_request_error","param":null,"code":"invalid_request"}})");
  struct Case {
    std::uint16_t status;
    std::string type, code;
  };
  // The codes 500, 502, 503 and 529 share `upstream_error`, while 402, 408, 409 and 600 keep the
  // type `api_error` but get the plain code `error`. The 600 row shows that the upstream case must
  // not take in everything from 500 up.
  const Case cases[] = {
      {400, "invalid_request_error", "invalid_request"},
      {422, "invalid_request_error", "invalid_request"},
      {401, "authentication_error", "invalid_api_key"},
      {403, "permission_error", "forbidden"},
      {404, "not_found_error", "model_not_found"},
      {429, "rate_limit_error", "rate_limit_exceeded"},
      {500, "api_error", "upstream_error"},
      {502, "api_error", "upstream_error"},
      {503, "api_error", "upstream_error"},
      {529, "api_error", "upstream_error"},
      {402, "api_error", "error"},
      {408, "api_error", "error"},
      {409, "api_error", "error"},
      {600, "api_error", "error"},
  };
  for (const auto& c : cases) {
    // The message passed in is `x"y`; the raw string here holds a backslash before the quote, so
    // each row also checks JSON escaping.
    const std::string want = R"({"error":{"message":"x\"y","type":")" + c.type +
                             R"(","param":null,"code":")" + c.code + R"("}})";
    EXPECT_EQ(body(Kind::openai_chat, c.status, "x\"y"), want) << c.status;
    EXPECT_EQ(body(Kind::openai_responses, c.status, "x\"y"), want) << c.status;
  }
}

TEST(ErrorBody, AnthropicAndGeminiForms) {
  EXPECT_EQ(body(Kind::anthropic, 413, "m"),
            R"({"type":"error","error":{"type":"request_too_large","message":"m"}})");
  // 529 has a type of its own here, whereas 500 and 503 share `api_error`.
  const std::pair<std::uint16_t, std::string> anthropic[] = {
      {400, "invalid_request_error"},
      {422, "invalid_request_error"},
      {401, "authentication_error"},
      {403, "permission_error"},
      {404, "not_found_error"},
      {429, "rate_limit_error"},
      {529, "overloaded_error"},
      {500, "api_error"},
      {503, "api_error"},
  };
  // An empty message must still appear as `"message":""` rather than be left out.
  for (const auto& [status, type] : anthropic)
    EXPECT_EQ(body(Kind::anthropic, status, ""),
              R"({"type":"error","error":{"type":")" + type + R"(","message":""}})")
        << status;

  EXPECT_EQ(body(Kind::gemini, 500, "m"),
            R"({"error":{"code":500,"message":"m","status":"INTERNAL"}})");
  // Several statuses share one word, but the numeric `code` still tells them apart: 529 gives
  // `"code":529` with `UNAVAILABLE`, the same word as 503.
  const std::pair<std::uint16_t, std::string> gemini[] = {
      {400, "INVALID_ARGUMENT"},   {413, "INVALID_ARGUMENT"},  {422, "INVALID_ARGUMENT"},
      {401, "UNAUTHENTICATED"},    {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
      {429, "RESOURCE_EXHAUSTED"}, {503, "UNAVAILABLE"},       {529, "UNAVAILABLE"},
      {502, "INTERNAL"},
  };
  for (const auto& [status, text] : gemini)
    EXPECT_EQ(body(Kind::gemini, status, ""), R"({"error":{"code":)" + std::to_string(status) +
                                                  R"(,"message":"","status":")" + text + R"("}})")
        << status;
}

TEST(StreamError, FramesPerDialect) {
  const auto chat = dialect::stream_error(Kind::openai_chat, 502, "m");
  // The size checks are ASSERTs because the indexing after them would run past the end of a
  // shorter result.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0], (sse::SseOut{std::nullopt, body(Kind::openai_chat, 502, "m")}));
  // The chat form needs a second frame, the `[DONE]` end marker, after the error.
  EXPECT_EQ(chat[1], (sse::SseOut{std::nullopt, "[DONE]"}));

  const auto responses = dialect::stream_error(Kind::openai_responses, 502, "m");
  ASSERT_EQ(responses.size(), 1u);
  // This event is flat and has a null `code`, unlike the nested error body, so it is spelled out
  // in bytes, with the event name and the blank line that ends the frame.
  EXPECT_EQ(*responses[0].to_bytes(),
            "event: error\n"
            R"(data: {"type":"error","message":"m","code":null,"param":null,"sequence_number":0})"
            "\n\n");

  const auto anthropic = dialect::stream_error(Kind::anthropic, 529, "m");
  ASSERT_EQ(anthropic.size(), 1u);
  // The event name is set here, while the chat and Gemini frames leave it as `nullopt`.
  EXPECT_EQ(anthropic[0], (sse::SseOut{"error", body(Kind::anthropic, 529, "m")}));

  const auto gemini = dialect::stream_error(Kind::gemini, 429, "m");
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_EQ(gemini[0], (sse::SseOut{std::nullopt, body(Kind::gemini, 429, "m")}));
}

ir::Message dt_msg(Role role, std::vector<Part> parts) { return {role, std::move(parts)}; }

TEST(MergeAdjacent, Table) {
  using Messages = std::vector<ir::Message>;
  struct Case {
    Messages in, want;
  };
  // Messages without parts are dropped and must not keep their neighbours apart: user "a", empty
  // assistant, user image becomes one user message with both parts in order. Alternating roles
  // with content stay as three messages, and a list of only empty messages gives an empty list.
  const Case cases[] = {
      {{dt_msg(Role::User, {Part::Text{"a"}}), dt_msg(Role::User, {Part::Text{"b"}})},
       {dt_msg(Role::User, {Part::Text{"a"}, Part::Text{"b"}})}},
      {{dt_msg(Role::User, {Part::Text{"a"}}), dt_msg(Role::Assistant, {}),
        dt_msg(Role::User, {Part::Image{}})},
       {dt_msg(Role::User, {Part::Text{"a"}, Part::Image{}})}},
      {{}, {}},
      {{dt_msg(Role::User, {}), dt_msg(Role::Assistant, {})}, {}},
      {{dt_msg(Role::Assistant, {Part::Text{"a"}}), dt_msg(Role::User, {Part::Text{"b"}}),
        dt_msg(Role::Assistant, {Part::Text{"c"}})},
       {dt_msg(Role::Assistant, {Part::Text{"a"}}), dt_msg(Role::User, {Part::Text{"b"}}),
        dt_msg(Role::Assistant, {Part::Text{"c"}})}},
  };
  for (const auto& c : cases) EXPECT_EQ(dialect::merge_adjacent(c.in), c.want);
}

}  // namespace
