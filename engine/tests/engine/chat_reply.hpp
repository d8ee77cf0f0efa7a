#pragma once

// The fake upstream's answer to every chat call: one OpenAI chat completion with usage.

#include "support/fake_upstream.hpp"

namespace engine_test {

inline fake::Reply greeting(const fake::Seen&) {
  fake::Reply r;
  r.headers.emplace_back("content-type", "application/json");
  r.body =
      R"({"id":"up-1","object":"chat.completion","created":1,"model":"fake-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello from upstream"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})";
  return r;
}

}  // namespace engine_test
