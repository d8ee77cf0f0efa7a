/*
 * Walks a parsed JSON document provider by provider and gathers priced models into a flat map
 * keyed by normalised model id. The provider list sets the order, so the first usable listing of a
 * key wins and later ones are passed over. The two helpers turn missing or malformed numbers into
 * "none" for prices and 0 for limits, which lets the walk skip bad data without an error path.
 */
#include "catalog/overlay.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace catalog {

namespace {

// The providers whose listings are taken, in order of trust: a model key that an earlier provider
// gave is not taken again from a later one.
constexpr std::array<std::string_view, 29> kProviders = {
    "openai",        "anthropic",   "google",         "deepseek",   "moonshotai",
    "moonshotai-cn", "zai",         "zhipuai",        "alibaba",    "alibaba-cn",
    "xai",           "mistral",     "minimax",        "minimax-cn", "stepfun",
    "volcengine",    "groq",        "cerebras",       "perplexity", "cohere",
    "openrouter",    "siliconflow", "siliconflow-cn", "togetherai", "fireworks-ai",
    "deepinfra",     "nvidia",      "huggingface",    "modelscope"};

// A JSON number that is finite and not negative. Numeric texts do not count.
std::optional<double> price_of(const boost::json::object& cost, std::string_view key) {
  const auto* v = cost.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  // Integers and doubles both arrive here as a double, so a price of 0 written either way is
  // accepted as a real price.
  const double d = v->to_number<double>();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  return d;
}

// A non-negative JSON integer, limited to the 32-bit range; anything else is 0.
std::uint32_t limit_of(const boost::json::value& model, std::string_view key) {
  const auto* limit = model.get_object().if_contains("limit");
  if (!limit || !limit->is_object()) return 0;
  const auto* v = limit->get_object().if_contains(key);
  if (!v) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Boost.JSON's parser keeps an integer as int64 when it fits, so this branch mostly sees values
  // above the int64 range. The cap comes before the cast, which would otherwise wrap: 5000000000
  // gives 4294967295, not 705032704.
  if (v->is_uint64())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get_uint64(), kMax));
  if (v->is_int64() && v->get_int64() >= 0)
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(v->get_int64()), kMax));
  return 0;
}

}  // namespace

Models parse_model_database(const boost::json::value& doc) {
  Models out;
  if (!doc.is_object()) return out;
  for (std::string_view provider : kProviders) {
    const auto* p = doc.get_object().if_contains(provider);
    if (!p || !p->is_object()) continue;
    const auto* models = p->get_object().if_contains("models");
    if (!models || !models->is_object()) continue;
    for (const auto& kv : models->get_object()) {
      const std::string_view id = kv.key();
      if (id.find(":free") != std::string_view::npos) continue;
      const auto& model = kv.value();
      if (!model.is_object()) continue;
      const auto* cost = model.get_object().if_contains("cost");
      if (!cost || !cost->is_object()) continue;
      auto input = price_of(cost->get_object(), "input");
      auto output = price_of(cost->get_object(), "output");
      // A listing without both prices does not claim its key, so a later provider can still supply
      // it.
      if (!input || !output) continue;
      std::string key = normalize(id);
      // Different ids may normalise to one key, within a provider too; the first one met stays.
      if (key.empty() || out.contains(key)) continue;
      Entry e;
      e.input = *input;
      e.output = *output;
      e.cache_read = price_of(cost->get_object(), "cache_read");
      e.cache_write = price_of(cost->get_object(), "cache_write");
      e.context = limit_of(model, "context");
      e.max_output = limit_of(model, "output");
      out.emplace(std::move(key), e);
    }
  }
  return out;
}

}  // namespace catalog
