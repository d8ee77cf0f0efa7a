/*
 * Turns the JSON a provider sends about an account into amounts with a unit, or into a sentence
 * saying that none could be read. The readers find their number by walking a dotted path or by a
 * direct member lookup, then pass it through numeric, which gives none for a missing, non-numeric
 * or non-finite value. The remaining functions sum amounts into one display text, cut an address
 * down to its origin and put a key into a template. No state is kept between calls.
 */
#include "balance/balance.hpp"

#include "util/money.hpp"
#include "util/text.hpp"
#include "util/web_url.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <map>

namespace balance {

namespace {

// A decimal floating-point text, as a whole; a leading "+" is allowed.
std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars takes no leading "+", so it is removed first. A second sign is refused here
  // because "+-5" would otherwise be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must reach the end of the text, so "12abc" gives none rather than 12.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parsing into an unsigned type refuses a minus sign, so a negative index gives none, as does one
// too large for size_t.
std::optional<std::size_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Reading one(std::optional<double> value, std::string unit) {
  return Reading(std::vector<Amount>{Amount{value, std::move(unit)}});
}

Reading single(const boost::json::value& reply, std::string_view path, std::string_view unit) {
  auto v = numeric(value_at(reply, path));
  if (!v) return Reading(std::string(kNoBalance));
  return one(*v, std::string(unit));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A code without a symbol keeps a trailing space, so that an amount reads "GBP 12.50"; a missing,
// empty or non-text currency gives an empty unit.
std::string currency_unit(const boost::json::object& element) {
  const auto* c = element.if_contains("currency");
  if (!c || !c->is_string() || c->get_string().empty()) return {};
  std::string code = ascii_upper(std::string_view(c->get_string()));
  if (code == "CNY" || code == "RMB") return "¥";
  if (code == "USD") return "$";
  if (code == "EUR") return "€";
  return code + " ";
}

}  // namespace

// The type of the current value decides how a piece is read: "0" is a member name in an object and
// a position in an array. The result points into reply and is valid only as long as reply is; null
// means that a step did not match.
const boost::json::value* value_at(const boost::json::value& reply, std::string_view path) {
  const boost::json::value* cur = &reply;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t dot = path.find('.', pos);
    std::string_view piece =
        path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // After the last piece pos moves one past the end, which stops the loop; a trailing dot merely
    // yields one more empty piece.
    pos = dot == std::string_view::npos ? path.size() + 1 : dot + 1;
    if (piece.empty()) continue;
    if (cur->is_object()) {
      cur = cur->get_object().if_contains(piece);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      auto idx = parse_index(piece);
      const auto& arr = cur->get_array();
      if (!idx || *idx >= arr.size()) return nullptr;
      cur = &arr[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

std::optional<double> numeric(const boost::json::value* v) {
  if (!v) return std::nullopt;
  std::optional<double> d;
  if (v->is_number()) {
    d = v->to_number<double>();
  } else if (v->is_string()) {
    d = parse_decimal(util::trim(std::string_view(v->get_string())));
  }
  // std::from_chars accepts texts such as "inf" and "nan", so they are filtered out here, before
  // any arithmetic or display.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

Reading openrouter(const boost::json::value& reply) {
  auto credits = numeric(value_at(reply, "data.total_credits"));
  if (!credits) return Reading(std::string(kNoBalance));
  // Missing usage counts as 0, while missing credits are an error. The difference is held at 0 or
  // above: credits of 10 with usage of 12.5 give 0.
  double usage = numeric(value_at(reply, "data.total_usage")).value_or(0.0);
  return one(std::max(*credits - usage, 0.0), "$");
}

Reading siliconflow(const boost::json::value& reply, std::string_view unit) {
  return single(reply, "data.totalBalance", unit);
}

Reading moonshot(const boost::json::value& reply, std::string_view unit) {
  return single(reply, "data.available_balance", unit);
}

Reading deepseek(const boost::json::value& reply) {
  if (!reply.is_object()) return Reading(std::string(kNoBalance));
  const auto* infos = reply.get_object().if_contains("balance_infos");
  if (!infos || !infos->is_array()) return Reading(std::string(kNoBalance));
  std::vector<Amount> out;
  for (const auto& el : infos->get_array()) {
    // An unusable element is skipped so that it does not hide the other currencies; the error is
    // returned only when no element gives an amount.
    if (!el.is_object()) continue;
    auto total = numeric(el.get_object().if_contains("total_balance"));
    if (!total) continue;
    out.push_back(Amount{*total, currency_unit(el.get_object())});
  }
  if (out.empty()) return Reading(std::string(kNoBalance));
  return Reading(std::move(out));
}

Reading new_api(const boost::json::value& subscription, const boost::json::value& usage) {
  if (!subscription.is_object()) return Reading(std::string(kNoBalance));
  const auto& sub = subscription.get_object();
  const auto* member = sub.if_contains("hard_limit_usd");
  // The second name is tried only when the first is absent. A first member that is present but
  // null or not numeric ends in the error below.
  if (!member) member = sub.if_contains("system_hard_limit_usd");
  auto limit = numeric(member);
  if (!limit) return Reading(std::string(kNoBalance));
  // A limit this high is reported as unlimited, which an Amount expresses by having no value;
  // usage is then not looked at.
  if (*limit >= 100000000.0) return one(std::nullopt, "$");
  double used = 0.0;
  if (usage.is_object())
    used = numeric(usage.get_object().if_contains("total_usage")).value_or(0.0);
  // Usage counts in hundredths of the limit's unit: a limit of 20 with total_usage 550 gives 20 -
  // 5.5 = 14.5.
  return one(std::max(*limit - used / 100.0, 0.0), "$");
}

// With "data.quota / 500000" and a quota of 1250000 the result is 2.5. The expression is checked
// before the reply is read, so a mistake in its form is reported ahead of a missing value.
Reading custom(const boost::json::value& reply, std::string_view expression,
               std::string_view unit) {
  static constexpr std::string_view kBadExpression =
      "取数字的路径写法不对,比如 data.balance 或 data.quota / 500000";
  auto w = util::split_words(expression);
  // Stays 0 when the expression is a path alone; the switch then leaves the value as it was read.
  char op = 0;
  double n = 0.0;
  if (w.size() == 3) {
    if (w[1] != "*" && w[1] != "+" && w[1] != "-" && w[1] != "/")
      return Reading(std::string(kBadExpression));
    auto operand = parse_decimal(w[2]);
    if (!operand) return Reading(fmt::format("路径里的「{}」不是数字", w[2]));
    op = w[1][0];
    n = *operand;
  } else if (w.size() != 1) {
    return Reading(std::string(kBadExpression));
  }
  auto v = numeric(value_at(reply, w[0]));
  if (!v) return Reading(fmt::format("返回的内容里没有找到「{}」", w[0]));
  double result = *v;
  switch (op) {
    case '*':
      result = *v * n;
      break;
    case '+':
      result = *v + n;
      break;
    case '-':
      result = *v - n;
      break;
    case '/':
      // Floating-point division by zero would not fail but give infinity or NaN, so it is caught
      // here.
      if (n == 0.0) return Reading(std::string("不能除以 0"));
      result = *v / n;
      break;
    default:
      break;
  }
  return one(result, std::string(util::trim(unit)));
}

// For example, 5 and 2.5 in "$" with 1 in "¥" give "$7.50 + ¥1.00"; no amounts give an empty text.
std::string total_text(const std::vector<Amount>& amounts) {
  struct Group {
    double total = 0.0;
    bool unlimited = false;
  };
  std::map<std::string, Group> groups;
  for (const auto& a : amounts) {
    auto& g = groups[a.unit];
    if (a.value) {
      g.total += *a.value;
    } else {
      // One unlimited amount makes its whole unit unlimited: the sum for that unit is then not
      // shown, and neither is the unit.
      g.unlimited = true;
    }
  }
  std::string out;
  for (const auto& [unit, g] : groups) {
    if (!out.empty()) out += " + ";
    if (g.unlimited) {
      out += "不限额";
      continue;
    }
    out += unit;
    // Two decimals would show 0.0042 as 0.00, so small non-zero totals get four; an exact zero
    // keeps two.
    const bool tiny = g.total != 0.0 && std::fabs(g.total) < 0.01;
    out += util::fixed(g.total, tiny ? 4 : 2);
  }
  return out;
}

std::optional<std::string> origin_of(std::string_view base_url) {
  // The browser's reading of the address: it is how the provider is known by its origin, whatever
  // way the user wrote the host (percent escapes, numeric IPv4 forms, international names).
  auto u = util::parse_web_url(util::trim(base_url));
  if (!u || !u->has_host || u->host.empty()) return std::nullopt;
  std::string out = u->scheme + "://" + u->host;
  if (u->port) out += fmt::format(":{}", *u->port);
  return out;
}

std::string fill_key(std::string_view tmpl, std::string_view key) {
  static constexpr std::string_view kPlaceholder = "{key}";
  std::string out;
  out.reserve(tmpl.size() + key.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = tmpl.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(tmpl.substr(pos, hit - pos));
    out.append(key);
    // The search goes on in the template, behind the placeholder, so a "{key}" inside the key
    // itself is not replaced again.
    pos = hit + kPlaceholder.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace balance
