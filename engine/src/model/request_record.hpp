#pragma once

// The record of one finished gateway request, as the gateway builds it, the accounting sink tallies
// it and the request log keeps it (one compact line of "requests.jsonl" each). Plain values; the
// field order is the written key order.

#include "common/result.hpp"
#include "model/enums.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// One attempt of a request, sent to one provider with one of its API keys.
struct Hop {
  std::string provider;      // provider name
  std::string model;         // model name sent upstream
  std::uint32_t key = 0;     // position of the API key used, counted from 1
  std::uint16_t status = 0;  // 200 on success, else the failure's status (504 time-out, 502 other)
  std::uint64_t ms = 0;      // from the attempt's start to its outcome
  std::string error;         // scrubbed failure text, at most 160 characters; empty on success

  friend bool operator==(const Hop&, const Hop&) = default;
};

// One distinct value the privacy masking found in the request. The full value is never kept.
struct MaskNote {
  std::string kind;       // kind name as in the placeholder
  std::uint32_t len = 0;  // length of the value in characters
  std::string head;       // at most the first 4 characters; empty when withheld
  bool warn = false;      // only reported (warn or block mode), left in the request
  bool block = false;     // the request is refused for it (block mode)

  friend bool operator==(const MaskNote&, const MaskNote&) = default;
};

struct RequestRecord {
  std::int64_t ts = 0;  // Unix milliseconds when handling began
  std::string id;
  model::Kind client = model::Kind::openai_chat;
  std::string tool;
  std::string model;
  std::string provider_id;
  std::string provider_name;
  std::string upstream_model;
  std::uint16_t status = 0;
  bool stream = false;
  std::uint64_t input = 0;   // includes cached and cache_write
  std::uint64_t output = 0;  // includes reasoning
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t charged = 0;
  bool estimated = false;
  std::uint64_t latency_ms = 0;
  std::uint64_t ttfb_ms = 0;
  std::uint32_t attempts = 0;
  std::string error;
  std::string note;
  std::string key;     // access key name; empty for the local key
  std::string key_id;  // access key id; empty for the local key
  std::vector<Hop> trace;
  std::vector<MaskNote> masked;

  // Compact one-line JSON text, without the line feed.
  std::string serialize() const;
  // Reads one line's text (a trailing line feed is fine); the error names what did not read.
  static common::Result<RequestRecord> from_json(std::string_view text);

  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

}  // namespace gateway
