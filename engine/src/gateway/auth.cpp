#include "gateway/auth.hpp"

#include "util/text.hpp"

namespace gateway {

namespace {

bool header_value_ok(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 || c > 126) && c != '\t') return false;
  return true;
}

// Constant-time match of one stored key against every candidate, with no early exit.
bool any_equal(std::string_view stored, const std::vector<std::string_view>& candidates) {
  bool hit = false;
  for (const auto& c : candidates) hit |= keys_equal(stored, c);
  return hit;
}

}  // namespace

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string_view> offered_keys(const Headers& headers,
                                           std::optional<std::string_view> query) {
  std::vector<std::string_view> out;
  if (const auto* auth = headers.find("authorization"); auth && header_value_ok(*auth)) {
    std::string_view v = util::trim(*auth);
    if (!v.empty()) {
      auto space = v.find(' ');
      if (space == 6 && util::ascii_iequals(v.substr(0, 6), "bearer")) v = util::trim(v.substr(7));
      out.emplace_back(v);
    }
  }
  for (const char* name : {"x-api-key", "x-goog-api-key"}) {
    if (const auto* h = headers.find(name); h && header_value_ok(*h)) {
      std::string_view v = util::trim(*h);
      if (!v.empty()) out.emplace_back(v);
    }
  }
  if (query) {
    std::string_view q = *query;
    while (true) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      if (piece.size() >= 4 && piece.substr(0, 4) == "key=") out.emplace_back(piece.substr(4));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return out;
}

common::Result<Caller> authenticate(std::string_view local_key, std::span<const KeyAuth> keys,
                                    const Headers& headers,
                                    std::optional<std::string_view> query,
                                    std::int64_t now_secs) {
  auto candidates = offered_keys(headers, query);
  bool local = !local_key.empty() && any_equal(local_key, candidates);
  const KeyAuth* matched = nullptr;
  for (const auto& k : keys) {
    bool hit = !k.key.empty() && any_equal(k.key, candidates);
    if (hit && !matched) matched = &k;
  }
  if (local) return Caller{};
  if (!matched) return common::err(std::string(kBadKey), 401);
  if (!matched->enabled) return common::err(std::string(kKeyDisabled), 401);
  if (matched->expires_at > 0 && now_secs >= matched->expires_at)
    return common::err(std::string(kKeyExpired), 401);
  return Caller{matched->id, matched->name, matched->models};
}

}  // namespace gateway
