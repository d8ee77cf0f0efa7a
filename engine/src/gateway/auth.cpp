#include "gateway/auth.hpp"

#include "util/text.hpp"

namespace gateway {

namespace {

bool header_value_ok(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 || c > 126) && c != '\t') return false;
  return true;
}

// Calls `take` with each key text the request offers, in the order offered_keys lists them.
template <class Take>
void each_offered_key(const Headers& headers, std::optional<std::string_view> query, Take&& take) {
  if (const auto* auth = headers.find("authorization"); auth && header_value_ok(*auth)) {
    std::string_view v = util::trim(*auth);
    if (!v.empty()) {
      auto space = v.find(' ');
      if (space == 6 && util::ascii_iequals(v.substr(0, 6), "bearer")) v = util::trim(v.substr(7));
      take(v);
    }
  }
  for (const char* name : {"x-api-key", "x-goog-api-key"}) {
    if (const auto* h = headers.find(name); h && header_value_ok(*h)) {
      std::string_view v = util::trim(*h);
      if (!v.empty()) take(v);
    }
  }
  if (query) {
    std::string_view q = *query;
    while (true) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      if (piece.size() >= 4 && piece.substr(0, 4) == "key=") take(piece.substr(4));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
}

}  // namespace

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string_view> offered_keys(const Headers& headers,
                                           std::optional<std::string_view> query) {
  std::vector<std::string_view> out;
  each_offered_key(headers, query, [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

common::Result<Caller> authenticate(std::string_view local_key, std::span<const KeyAuth> keys,
                                    const Headers& headers, std::optional<std::string_view> query,
                                    std::int64_t now_secs) {
  // Each offered text is compared with the local key and with every stored key as it is found,
  // without a list of them; the first stored key, in their order, that any text equals matches.
  bool local = false;
  const KeyAuth* matched = nullptr;
  each_offered_key(headers, query, [&](std::string_view offered) {
    local |= !local_key.empty() && keys_equal(local_key, offered);
    for (const auto& k : keys) {
      const bool hit = !k.key.empty() && keys_equal(k.key, offered);
      if (hit && (!matched || &k < matched)) matched = &k;
    }
  });
  if (local) return Caller{};
  if (!matched) return common::err(std::string(kBadKey), 401);
  if (!matched->enabled) return common::err(std::string(kKeyDisabled), 401);
  if (matched->expires_at > 0 && now_secs >= matched->expires_at)
    return common::err(std::string(kKeyExpired), 401);
  return Caller{matched->id, matched->name, matched->models};
}

}  // namespace gateway
