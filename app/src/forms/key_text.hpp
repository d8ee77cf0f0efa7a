#pragma once

// Reading the key form back: the quota, cost and expiry texts, the whole key from the fields, and
// the texts the form starts from. Pure functions; dates use the process's time zone rules.

#include "common/result.hpp"
#include "model/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::forms::key {

inline constexpr std::string_view kNameMissing = "给这个密钥起个名字,方便认出是谁在用";
inline constexpr std::string_view kTokensBad =
    "token 额度写不对:写一个数字,可以带单位,如 500万、2M";
inline constexpr std::string_view kCostBad = "费用额度写不对:写一个美元数,如 5";
inline constexpr std::string_view kDateBad = "有效期的日期写不对:写成 年-月-日,如 2027-01-31";
inline constexpr std::string_view kDateMissing = "有效期的日期不对";

// The fields as the form read them: texts trimmed, the model lines split.
struct KeyFields {
  std::string name;
  std::vector<std::string> models;
  std::optional<std::string> period;  // the chosen value text
  std::string tokens;
  std::string cost;
  std::string expires;
  std::string note;
  bool enabled = true;
};

// Empty: 0 (no limit); else an amount with an optional unit ("500万", "2M").
common::Result<std::uint64_t> read_tokens(std::string_view text);
// Empty: 0 (no limit); else US dollars ("$5").
common::Result<double> read_cost(std::string_view text);
// Empty: 0 (never); else "%Y-%m-%d" at 23:59:59 local time, the later instant when the clock
// shows that time twice.
common::Result<std::int64_t> read_expiry(std::string_view text);

// The key to save: `base` (the stored key, or a new one) with the fields put in; the first
// failing field's message.
common::Result<model::ClientKey> read_key(const KeyFields& fields, model::ClientKey base);

// The local calendar date `days` after the day of `now`, "%Y-%m-%d".
std::string date_after(std::int64_t now, unsigned days);

// What the fields start with: the token quota in digits and the cost in its shortest decimal
// form, each empty when there is no limit.
std::string tokens_text(std::uint64_t tokens);
std::string cost_text(double cost);

}  // namespace zirozuru::forms::key
