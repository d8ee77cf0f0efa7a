#pragma once

// From a resolved route to the ordered upstream attempts of one request: the routing hints (use
// today for the least-used strategy, the conversation's sticky target), the session key that names
// the conversation, and the expansion without providers over their spending budget.

#include "gateway/chat/context.hpp"
#include "gateway/route/expand.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {
struct GatewaySettings;
}

namespace gateway::chat {

Hints hints_for(const ChatCtx& ctx, const route::Resolved& route);

// route name, U+0001, the caller's id, U+0001, then "h:" and a session header, "b:" and a body
// member naming the user or cache, or "s:" and 16 hex digits of the conversation's opening.
std::string sticky_key(const ChatCtx& ctx, const route::Resolved& route);

// The attempts in order; or, when every attempt was dropped for a used-up budget, the reasons
// joined by ";". An empty list (the route gave no attempt at all) is no refusal.
using Candidates = std::variant<std::vector<route::Attempt>, std::string>;
Candidates candidates(Shared& shared, const route::Resolved& route, std::string_view model,
                      const Hints& hints);

// How many attempts one request may make: the configured number, kept within 1 to 12.
std::size_t attempt_limit(const GatewaySettings& settings);

// Names the attempt's provider and model in the record, as the target that answered or failed last.
void note_target(RequestRecord& record, const route::Attempt& attempt);

}  // namespace gateway::chat
