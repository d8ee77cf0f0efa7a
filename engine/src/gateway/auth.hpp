#pragma once

// Access-key authentication of gateway requests.

#include "common/result.hpp"
#include "gateway/http.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// One access key as the gateway checks it; quotas are looked up by id through the sink.
struct KeyAuth {
  std::string id;
  std::string name;
  std::string key;                  // an empty key never matches
  std::vector<std::string> models;  // allowed model patterns; empty = every model
  std::int64_t expires_at = 0;      // Unix seconds; 0 or less = never
  bool enabled = true;
  friend bool operator==(const KeyAuth&, const KeyAuth&) = default;
};

// Who a request authenticated as: all empty for the application's local key.
struct Caller {
  std::string id;
  std::string name;
  std::vector<std::string> models;
  bool is_local() const { return id.empty(); }
};

inline constexpr std::string_view kBadKey =
    "本地密钥不对或没有提供。请在你的工具里填入应用里显示的本地密钥。";
inline constexpr std::string_view kKeyDisabled = "这个访问密钥已被停用。";
inline constexpr std::string_view kKeyExpired = "这个访问密钥已过期。";

// The key texts a request offers: bearer authorization, x-api-key, x-goog-api-key, every "key="
// query parameter (taken as it stands, never percent-decoded). Views into `headers` and `query`.
std::vector<std::string_view> offered_keys(const Headers& headers,
                                           std::optional<std::string_view> query);

// Equality whose time depends only on the lengths, never on where the texts first differ.
bool keys_equal(std::string_view a, std::string_view b);

// Authenticates against the local key and the access keys. Every comparison runs in constant
// time and all of them run even after a match; the local key wins over an access key.
common::Result<Caller> authenticate(std::string_view local_key, std::span<const KeyAuth> keys,
                                    const Headers& headers, std::optional<std::string_view> query,
                                    std::int64_t now_secs);

}  // namespace gateway
