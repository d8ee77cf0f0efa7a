#pragma once

// The Gemini form of the gateway's model list: one entry per served model name the caller may
// use. The gateway wraps the entries as {"models": entries}.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace dialect::gemini {

// (context, max output) token limits of a served model name, 0 meaning none on record; the
// gateway answers it from its route table.
using LimitsLookup = std::function<std::pair<std::uint32_t, std::uint32_t>(std::string_view)>;

// {"name": "models/<name>", "displayName", "supportedGenerationMethods", "inputTokenLimit",
// "outputTokenLimit"}, each limit only when not 0.
boost::json::object model_entry(std::string_view name, std::uint32_t context,
                                std::uint32_t max_output);

// The entries for `names` in order, keeping only names matched by one of `patterns`
// (util::glob_match) when there are any.
boost::json::array collect_models(std::span<const std::string> names, const LimitsLookup& limits,
                                  std::span<const std::string> patterns);

}  // namespace dialect::gemini
