/*
 * Gives the model's enumerations their display labels and reads chosen option values back into
 * them. The tables are indexed by an enumerator's number, so their order has to follow the
 * enumerations. Period, think and strategy options carry that index as text, while kind options
 * carry the short name. The kind, period and think readers expect the same form and fall back to a
 * default instead of failing.
 */
#include "labels/labels.hpp"

#include <array>
#include <charconv>

namespace zirozuru::labels {
namespace {

// These names are also the option values that read_kind compares, so a changed spelling no longer
// matches values already handed out.
constexpr std::array<std::string_view, 4> kKindShort{"Chat", "Responses", "Anthropic", "Gemini"};
constexpr std::array<std::string_view, 4> kProtocol{"OpenAI 兼容 (Chat)", "OpenAI Responses",
                                                    "Anthropic", "Google Gemini"};
constexpr std::array<std::string_view, 5> kStrategyName{
    "按顺序(失败再换下一个)", "轮流", "按权重随机", "最快的优先", "今天用得最少的优先"};
constexpr std::array<std::string_view, 5> kStrategyShort{"按顺序", "轮流", "按权重", "最快优先",
                                                         "用得最少优先"};
constexpr std::array<std::string_view, 4> kPeriod{"每天", "每周", "每月", "总共"};
constexpr std::array<std::string_view, 3> kThink{"原样保留", "拆成思考块", "直接丢掉"};

// The enumerations have no other values; a stray one (a cast from a bad number) shows the first.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& table, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? table[i] : table[0];
}

template <std::size_t N>
Options indexed(const std::array<std::string_view, N>& labels) {
  Options out;
  out.reserve(N);
  // For kPeriod, index 1 gives the pair "1" and "每周".
  for (std::size_t i = 0; i < N; ++i) out.emplace_back(std::to_string(i), std::string(labels[i]));
  return out;
}

}  // namespace

std::string_view kind_short(model::Kind kind) { return pick(kKindShort, kind); }
std::string_view protocol_name(model::Kind kind) { return pick(kProtocol, kind); }
std::string_view strategy_name(model::Strategy strategy) { return pick(kStrategyName, strategy); }
std::string_view strategy_short(model::Strategy strategy) { return pick(kStrategyShort, strategy); }
std::string_view period_name(model::Period period) { return pick(kPeriod, period); }

Options kind_options() {
  Options out;
  for (std::size_t i = 0; i < kKindShort.size(); ++i)
    out.emplace_back(std::string(kKindShort[i]), std::string(kProtocol[i]));
  return out;
}
Options period_options() { return indexed(kPeriod); }
Options think_options() { return indexed(kThink); }
Options strategy_options() { return indexed(kStrategyName); }

// Accepts plain decimal digits with one optional leading plus: "+7" and "007" give 7, while "",
// "-7", " 7" and "7x" give none.
std::optional<unsigned> read_index(const std::optional<std::string>& value, unsigned max) {
  if (!value) return std::nullopt;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up; a number too large for unsigned is reported through ec, a
  // smaller one above `max` by the last test.
  if (ec != std::errc() || end != s.data() + s.size() || n > max) return std::nullopt;
  return n;
}

model::Kind read_kind(const std::optional<std::string>& value) {
  // The search starts at 1 because "Chat", like an unknown or absent value, ends at the default
  // below.
  if (value)
    for (std::size_t i = 1; i < kKindShort.size(); ++i)
      if (*value == kKindShort[i]) return static_cast<model::Kind>(i);
  return model::Kind::openai_chat;
}

model::Period read_period(const std::optional<std::string>& value) {
  // 3 is the last index of kPeriod; a larger, malformed or absent value gives month.
  auto i = read_index(value, 3);
  return i ? static_cast<model::Period>(*i) : model::Period::month;
}

model::Think read_think(const std::optional<std::string>& value) {
  // 2 is the last index of kThink, which keeps the cast within the table.
  auto i = read_index(value, 2);
  return i ? static_cast<model::Think>(*i) : model::Think::keep;
}

}  // namespace zirozuru::labels
