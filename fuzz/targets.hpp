#pragma once

// Entry points for fuzzing every reader of outside input: client request bodies and upstream
// replies of the four dialects, upstream event streams, event framing, state files, the schema
// cleaner, the masker, the restorers, the coding agents' TOML files, compressed upstream bodies, the
// pass-through splice and the reading of a reply's members without its document; and the header
// list, driven through its operations against a plain model. Each takes arbitrary bytes, must
// never crash, leak or hang, and returns 0 (libFuzzer's convention). The same functions replay the
// committed corpus in the test suite.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

extern "C" {
int zz_fuzz_openai_chat_body(const std::uint8_t* data, std::size_t size);
int zz_fuzz_openai_responses_body(const std::uint8_t* data, std::size_t size);
int zz_fuzz_anthropic_body(const std::uint8_t* data, std::size_t size);
int zz_fuzz_gemini_body(const std::uint8_t* data, std::size_t size);
int zz_fuzz_openai_chat_stream(const std::uint8_t* data, std::size_t size);
int zz_fuzz_openai_responses_stream(const std::uint8_t* data, std::size_t size);
int zz_fuzz_anthropic_stream(const std::uint8_t* data, std::size_t size);
int zz_fuzz_gemini_stream(const std::uint8_t* data, std::size_t size);
int zz_fuzz_sse(const std::uint8_t* data, std::size_t size);
int zz_fuzz_config_record(const std::uint8_t* data, std::size_t size);
int zz_fuzz_request_record(const std::uint8_t* data, std::size_t size);
int zz_fuzz_gemini_schema(const std::uint8_t* data, std::size_t size);
int zz_fuzz_mask_request(const std::uint8_t* data, std::size_t size);
int zz_fuzz_mask_restore(const std::uint8_t* data, std::size_t size);
int zz_fuzz_toml_document(const std::uint8_t* data, std::size_t size);
int zz_fuzz_http_body(const std::uint8_t* data, std::size_t size);
int zz_fuzz_passthrough_text(const std::uint8_t* data, std::size_t size);
int zz_fuzz_reply_members(const std::uint8_t* data, std::size_t size);
int zz_fuzz_headers(const std::uint8_t* data, std::size_t size);
}

namespace fuzz {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  std::string_view name;  // also the corpus folder's name
  Entry entry;
};

// Every target, in a fixed order.
std::span<const Target> targets();

}  // namespace fuzz
