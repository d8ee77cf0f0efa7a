#pragma once

// Readers of provider balance replies: each turns one reply shape into a list of amounts (never
// empty) or one short sentence for the user. Pure functions of their arguments; any thread.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace balance {

struct Amount {
  std::optional<double> value;  // absent: unlimited
  std::string unit;             // shown in front of the number; may be empty

  friend bool operator==(const Amount&, const Amount&) = default;
};

// The amounts read from a reply, or the error text for the user.
class Reading {
 public:
  Reading(std::vector<Amount> amounts) : v_(std::move(amounts)) {}
  Reading(std::string error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  const std::vector<Amount>& amounts() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::vector<Amount>, std::string> v_;
};

inline constexpr std::string_view kNoBalance = "返回的内容里没有找到余额";

// The value at a dotted path ("data.list.0.left"); empty pieces are skipped, so "" is the reply.
const boost::json::value* value_at(const boost::json::value& reply, std::string_view path);

// A finite number given as a JSON number or as a text holding a decimal number.
std::optional<double> numeric(const boost::json::value* v);

Reading openrouter(const boost::json::value& reply);
Reading siliconflow(const boost::json::value& reply, std::string_view unit);
Reading moonshot(const boost::json::value& reply, std::string_view unit);
Reading deepseek(const boost::json::value& reply);
Reading new_api(const boost::json::value& subscription, const boost::json::value& usage);

// The user's own query: "path" or "path <op> number" with op one of * + - /.
Reading custom(const boost::json::value& reply, std::string_view expression, std::string_view unit);

// One display text: amounts summed per unit, units in byte order, joined by " + ".
std::string total_text(const std::vector<Amount>& amounts);

// Scheme, "://", host and a non-default port of a base address; none when it has no host.
std::optional<std::string> origin_of(std::string_view base_url);

// The template with every "{key}" replaced by the key, left to right, not overlapping.
std::string fill_key(std::string_view tmpl, std::string_view key);

}  // namespace balance
