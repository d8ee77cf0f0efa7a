/*
 * Turns the configured providers and routes into lookup tables and answers which targets serve a
 * model name. build keeps the usable routes in configured order, with two parallel vectors beside
 * them, then gathers the providers' own models. lookup searches these in order of precedence and
 * resolve adds the fallback; limits goes through resolve, so it weighs the same targets a request
 * would get.
 */
#include "gateway/route/table.hpp"

#include "common/utf8.hpp"
#include "util/glob.hpp"
#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

namespace gateway::route {

std::string lower_name(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would become a dotless letter and equal names would stop matching.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

RouteTable RouteTable::build(const std::vector<model::Provider>& providers,
                             const std::vector<model::Route>& routes, std::string_view fallback) {
  RouteTable t;

  // Enabled providers by id, a later one of the same id replacing an earlier one; the list keeps
  // the configured order for the model entries.
  std::unordered_map<std::string, ProviderRef> by_id;
  std::vector<ProviderRef> enabled;
  for (const auto& p : providers) {
    if (!p.enabled) continue;
    auto ref = std::make_shared<const model::Provider>(p);
    by_id[p.id] = ref;
    enabled.push_back(ref);
  }

  for (const auto& r : routes) {
    if (!r.enabled) continue;
    std::string name(util::trim(r.name));
    if (name.empty()) continue;
    std::vector<Target> targets;
    for (const auto& rt : r.targets) {
      auto it = by_id.find(rt.provider_id);
      if (it == by_id.end()) continue;
      targets.push_back(
          Target{std::string(util::trim(rt.model)), it->second, std::max(rt.weight, 1u)});
    }
    // A route whose targets all name unknown or disabled providers is left out, so its name can
    // still reach a wildcard route or a provider's model.
    if (targets.empty()) continue;
    const bool glob = name.find('*') != std::string::npos;
    const std::size_t stars = static_cast<std::size_t>(std::count(name.begin(), name.end(), '*'));
    // The three vectors grow together because lookup reads them by one index. Specificity counts
    // characters, not bytes: "gpt-4*" gives 6 - 1 = 5, "gpt-*" gives 4.
    t.route_keys_.push_back(lower_name(name));
    t.route_specificity_.push_back(common::utf8::count(name) - stars);
    t.routes_.push_back(
        Explicit{std::move(name), std::move(targets), r.sticky_minutes, glob, r.strategy});
  }

  for (const auto& ref : enabled) {
    for (const auto& m : ref->models) {
      std::string id(util::trim(m.id));
      if (id.empty()) continue;
      auto [it, inserted] = t.models_.try_emplace(lower_name(id));
      if (inserted) it->second.display = id;
      auto& list = it->second.targets;
      // A provider that lists a model twice, or in spellings that lower-case alike, gets one
      // target; further providers are appended in configured order.
      const bool present = std::any_of(list.begin(), list.end(),
                                       [&](const Target& x) { return x.provider->id == ref->id; });
      if (!present) list.push_back(Target{id, ref, 1});
    }
  }

  t.fallback_ = std::string(util::trim(fallback));
  return t;
}

std::optional<Resolved> RouteTable::lookup(std::string_view name) const {
  const std::string key = lower_name(name);
  // Exact names are tried over all routes first, so a wildcard configured earlier cannot hide one.
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].glob || route_keys_[i] != key) continue;
    const auto& r = routes_[i];
    return Resolved{r.name, r.targets, r.sticky_minutes, r.strategy};
  }
  const Explicit* best = nullptr;
  std::size_t best_specificity = 0;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (!routes_[i].glob || !util::glob_match(routes_[i].name, name)) continue;
    // Strictly greater, so the first configured of equally specific patterns wins; !best admits a
    // bare "*", whose specificity is 0.
    if (!best || route_specificity_[i] > best_specificity) {
      best = &routes_[i];
      best_specificity = route_specificity_[i];
    }
  }
  if (best) return Resolved{best->name, best->targets, best->sticky_minutes, best->strategy};
  auto it = models_.find(key);
  if (it != models_.end())
    return Resolved{it->second.display, it->second.targets, 0, model::Strategy::priority};
  return std::nullopt;
}

std::optional<Resolved> RouteTable::resolve(std::string_view model) const {
  if (auto found = lookup(model)) return found;
  // A fallback equal to the model would only repeat the failed search. Calling lookup, not
  // resolve, keeps the fallback to a single step.
  if (fallback_.empty() || util::ascii_iequals(fallback_, model)) return std::nullopt;
  return lookup(fallback_);
}

model::Limits RouteTable::limits(std::string_view model) const {
  model::Limits out;
  auto resolved = resolve(model);
  if (!resolved) return out;
  for (const auto& target : resolved->targets) {
    const std::string_view name = target.model.empty() ? model : std::string_view(target.model);
    auto l = model::effective_limits(target.provider->models, name);
    // 0 means unknown and must not win as the smallest: contexts of 0, 200000 and 128000 give
    // 128000.
    if (l.context != 0 && (out.context == 0 || l.context < out.context)) out.context = l.context;
    if (l.max_output != 0 && (out.max_output == 0 || l.max_output < out.max_output))
      out.max_output = l.max_output;
  }
  return out;
}

std::vector<std::string> RouteTable::model_names() const {
  std::map<std::string, std::string> names;
  // Routes go in first and try_emplace keeps what is there, so a route's spelling beats a provider
  // model's under the same key.
  for (std::size_t i = 0; i < routes_.size(); ++i)
    if (!routes_[i].glob) names.try_emplace(route_keys_[i], routes_[i].name);
  for (const auto& [key, entry] : models_) names.try_emplace(key, entry.display);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& [key, display] : names) out.push_back(std::move(display));
  return out;
}

std::vector<std::string> RouteTable::describe() const {
  auto out = model_names();
  for (const auto& r : routes_)
    if (r.glob) out.push_back(r.name);
  return out;
}

}  // namespace gateway::route
