/*
 * Builds the Gemini model list: collect_models filters the names, asks the limits lookup about
 * each one it keeps, and has model_entry shape the JSON object.
 */
#include "dialect/gemini_models.hpp"

#include "util/glob.hpp"

#include <algorithm>

namespace dialect::gemini {

namespace json = boost::json;

json::object model_entry(std::string_view name, std::uint32_t context, std::uint32_t max_output) {
  json::object o;
  o.emplace("name", "models/" + std::string(name));
  o.emplace("displayName", name);
  o.emplace("supportedGenerationMethods", json::array{"generateContent", "streamGenerateContent"});
  if (context != 0) o.emplace("inputTokenLimit", context);
  if (max_output != 0) o.emplace("outputTokenLimit", max_output);
  return o;
}

json::array collect_models(std::span<const std::string> names, const LimitsLookup& limits,
                           std::span<const std::string> patterns) {
  json::array out;
  for (const auto& name : names) {
    // With no patterns each name passes; otherwise one matching pattern is enough, and a rejected
    // name never reaches the limits lookup.
    if (!patterns.empty() &&
        std::none_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return util::glob_match(p, name); }))
      continue;
    const auto [context, max_output] = limits(name);
    out.push_back(model_entry(name, context, max_output));
  }
  return out;
}

}  // namespace dialect::gemini
