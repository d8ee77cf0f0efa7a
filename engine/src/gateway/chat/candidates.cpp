/*
 * Narrows a resolved route down to the attempts one request may really make. Control passes
 * through hints_for first, which reads today's use and the sticky target from the shared state,
 * and then through candidates, which expands the route with those hints and drops attempts whose
 * provider has spent its budget. The sticky lookup depends on a key built from the request alone,
 * so the same conversation gives the same key on each turn.
 */
#include "gateway/chat/candidates.hpp"

#include "common/json.hpp"
#include "gateway/shared.hpp"
#include "util/hex.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace gateway::chat {

namespace json = boost::json;

namespace {

// Accepts tab and the bytes 32 to 126 only. A header that passes can therefore never bring in the
// U+0001 that separates the fields of the sticky key.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

bool has_role(const json::value& v, std::initializer_list<std::string_view> roles) {
  auto* obj = v.if_object();
  if (!obj) return false;
  auto* role = obj->if_contains("role");
  if (!role || !role->is_string()) return false;
  for (auto r : roles)
    if (role->as_string() == r) return true;
  return false;
}

// Tries the headers, then the body members, then a hash, and the first text that is not blank
// wins. The prefix keeps the sources apart: "abc" in a header gives "h:abc", the same text in a
// body member "b:abc".
std::string conversation_part(const ChatCtx& ctx) {
  static constexpr std::array<std::string_view, 6> kHeaders = {
      "x-session-id",    "x-claude-code-session-id", "session_id",
      "conversation_id", "x-conversation-id",        "x-thread-id"};
  for (auto name : kHeaders) {
    const auto* v = ctx.headers.find(name);
    if (!v || !header_text_ok(*v)) continue;
    auto trimmed = util::trim(*v);
    if (!trimmed.empty()) return "h:" + std::string(trimmed);
  }
  const json::value& body = ctx.body ? *ctx.body : json::value();
  for (std::string_view pointer : {"/metadata/user_id", "/prompt_cache_key", "/user"}) {
    boost::system::error_code ec;
    // The error_code overload gives null for a missing path, or a body that is no object, instead
    // of throwing.
    const auto* v = body.find_pointer(pointer, ec);
    if (!v || !v->is_string()) continue;
    auto trimmed = util::trim(std::string_view(v->as_string()));
    if (!trimmed.empty()) return "b:" + std::string(trimmed);
  }
  std::string text;
  if (const auto* obj = body.if_object()) {
    // Only the opening is hashed. A client that resends its history appends turns after it, so the
    // hash stays the same as the conversation grows.
    for (std::string_view key :
         {"system", "instructions", "systemInstruction", "system_instruction"})
      if (const auto* v = obj->if_contains(key)) common::json::write_to(text, *v);
    for (std::string_view key : {"messages", "input", "contents"}) {
      const auto* v = obj->if_contains(key);
      if (!v) continue;
      if (v->is_string()) {
        text += v->as_string();
      } else if (const auto* arr = v->if_array()) {
        for (const auto& m : *arr) {
          if (has_role(m, {"developer", "system"})) {
            common::json::write_to(text, m);
            break;
          }
        }
        const json::value* first_user = nullptr;
        for (const auto& m : *arr) {
          if (has_role(m, {"user"})) {
            first_user = &m;
            break;
          }
        }
        // Without a user message the first element stands in, so the list still contributes to the
        // hash.
        if (!first_user && !arr->empty()) first_user = &arr->front();
        if (first_user) common::json::write_to(text, *first_user);
      }
    }
  }
  return "s:" + util::sha256_hex(util::truncate_chars(text, 4000), 8);
}

std::string_view period_word(model::Period p) {
  switch (p) {
    case model::Period::day:
      return "今天";
    case model::Period::week:
      return "本周";
    case model::Period::month:
      return "本月";
    // Leaving the switch here, with no default label, lets the compiler warn about a period that
    // is added later but not handled.
    case model::Period::total:
      break;
  }
  return "累计";
}

// Rounds down to whole millionths: 1.5 gives 1500000. The negated comparison also turns NaN into
// 0.
std::uint64_t micro_dollars(double usd) {
  if (!(usd > 0)) return 0;
  double m = std::floor(usd * 1'000'000.0);
  // As a double this constant is 2^64, the first value too large for the result. Casting it, or
  // infinity, would be undefined, so both are capped.
  if (m >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(m);
}

}  // namespace

std::string sticky_key(const ChatCtx& ctx, const route::Resolved& route) {
  std::string key = route.name;
  key += '\x01';
  key += ctx.caller.id;
  key += '\x01';
  key += conversation_part(ctx);
  return key;
}

Hints hints_for(const ChatCtx& ctx, const route::Resolved& route) {
  Hints hints;
  if (route.strategy == model::Strategy::least_used) {
    for (const auto& t : route.targets) {
      // Several targets may share a provider; its use is looked up once.
      if (!t.provider || hints.used.contains(t.provider->id)) continue;
      hints.used[t.provider->id] = ctx.shared->sink().used_today(t.provider->id);
    }
  }
  // With stickiness off the key is not built, which spares writing out and hashing the body.
  if (route.sticky_minutes != 0) hints.sticky = ctx.shared->sticky().get(sticky_key(ctx, route));
  return hints;
}

Candidates candidates(Shared& shared, const route::Resolved& route, std::string_view model,
                      const Hints& hints) {
  auto attempts = route::expand(route, model, shared.health(), hints);
  // Without a spending limit among them, every attempt is kept as it is.
  if (std::none_of(attempts.begin(), attempts.end(), [](const route::Attempt& a) {
        const double limit = a.provider->budget.limit;
        return std::isfinite(limit) && limit > 0;
      }))
    return Candidates(std::move(attempts));
  // One answer per provider id, so attempts that differ only in key or model are kept or dropped
  // together, even if the spending changes during the loop.
  std::unordered_map<std::string, std::optional<std::string>> memo;
  std::vector<std::string> reasons;
  std::vector<route::Attempt> kept;
  kept.reserve(attempts.size());
  for (auto& a : attempts) {
    const auto& p = *a.provider;
    const double limit = p.budget.limit;
    if (std::isfinite(limit) && limit > 0) {
      auto it = memo.find(p.id);
      if (it == memo.end()) {
        std::optional<std::string> over;
        auto spent = shared.sink().spent(p);
        // Reaching the limit is enough: 10 spent of 10 drops the provider. When no spending figure
        // comes back, the provider stays.
        if (spent && *spent >= limit) {
          over = fmt::format("服务商「{}」{}预算已用完(已用 {} / 上限 {})", p.name,
                             period_word(p.budget.period), util::money(micro_dollars(*spent)),
                             util::money(micro_dollars(limit)));
        }
        it = memo.emplace(p.id, std::move(over)).first;
      }
      if (it->second) {
        // A provider dropped in several attempts gives its reason once, in the order of the first
        // drop.
        if (std::find(reasons.begin(), reasons.end(), *it->second) == reasons.end())
          reasons.push_back(*it->second);
        continue;
      }
    }
    kept.push_back(std::move(a));
  }
  // One attempt left is enough to go on, and the reasons collected for the others are then
  // discarded.
  if (!kept.empty() || reasons.empty()) return kept;
  std::string joined;
  for (const auto& r : reasons) {
    if (!joined.empty()) joined += ';';
    joined += r;
  }
  return joined;
}

std::size_t attempt_limit(const GatewaySettings& settings) {
  // A configured 0 gives 1, and 50 gives 12.
  return std::clamp<std::uint32_t>(settings.max_attempts, 1, 12);
}

void note_target(RequestRecord& record, const route::Attempt& attempt) {
  record.provider_id = attempt.provider->id;
  record.provider_name = attempt.provider->name;
  record.upstream_model = attempt.model;
}

}  // namespace gateway::chat
