#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace model {

// Each enum is stored as its variant number; the names are its text form in records.
enum class Kind : std::uint8_t { openai_chat = 0, openai_responses = 1, anthropic = 2, gemini = 3 };
enum class Strategy : std::uint8_t {
  priority = 0,
  round_robin = 1,
  weighted = 2,
  fastest = 3,
  least_used = 4
};
enum class Period : std::uint8_t { day = 0, week = 1, month = 2, total = 3 };
enum class Think : std::uint8_t { keep = 0, split = 1, strip = 2 };
enum class MaskMode : std::uint8_t { off = 0, mask = 1, warn = 2, block = 3 };
enum class Theme : std::uint8_t { system = 0, light = 1, dark = 2 };

// Variant names in variant-number order, for every enum above.
template <class E>
std::span<const std::string_view> variant_names();

template <class E>
std::string_view name_of(E e) {
  auto names = variant_names<E>();
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}

// Exact, case-sensitive match of a variant name.
template <class E>
std::optional<E> enum_from_name(std::string_view s) {
  auto names = variant_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace model
