#include "model/enums.hpp"

namespace model {

namespace {
constexpr std::string_view kKind[] = {"openai_chat", "openai_responses", "anthropic", "gemini"};
constexpr std::string_view kStrategy[] = {"priority", "round_robin", "weighted", "fastest",
                                          "least_used"};
constexpr std::string_view kPeriod[] = {"day", "week", "month", "total"};
constexpr std::string_view kThink[] = {"keep", "split", "strip"};
constexpr std::string_view kMaskMode[] = {"off", "mask", "warn", "block"};
constexpr std::string_view kTheme[] = {"system", "light", "dark"};
}  // namespace

template <>
std::span<const std::string_view> variant_names<Kind>() {
  return kKind;
}
template <>
std::span<const std::string_view> variant_names<Strategy>() {
  return kStrategy;
}
template <>
std::span<const std::string_view> variant_names<Period>() {
  return kPeriod;
}
template <>
std::span<const std::string_view> variant_names<Think>() {
  return kThink;
}
template <>
std::span<const std::string_view> variant_names<MaskMode>() {
  return kMaskMode;
}
template <>
std::span<const std::string_view> variant_names<Theme>() {
  return kTheme;
}

}  // namespace model
