/*
 * Builds what a request sends upstream (address, headers, body) and reads what comes back: whether
 * a reply is an error, its message, how long to wait, and provider keys repeated in it. For a body
 * passed through, passthrough_text tries to edit the client's own bytes and returns none when that
 * cannot be done; passthrough_body makes the change on the parsed document. Keys, forwarded client
 * fields and the provider's own headers pass header_value_ok before they are set, and one that
 * fails is left out without an error. The functions share no state; the one thing kept between
 * calls is a per-thread buffer for the bearer value.
 */
#include "gateway/upstream.hpp"

#include "common/cpu.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "gateway/route/keys.hpp"
#include "util/clock.hpp"
#include "util/scrub.hpp"
#include "util/text.hpp"

#include <boost/json/parse.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace gateway::upstream {

namespace {

// Sent when the client's own version is not forwarded, is missing or fails header_value_ok.
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The size test comes first: without it the subtraction would wrap around for an `s` shorter than
// the tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One path segment: everything but the unreserved characters is percent-encoded.
std::string path_segment(std::string_view s) {
  // The high half of the byte picks the first digit and the low half the second: '/' is 0x2F and
  // becomes "%2F"; a two-byte UTF-8 letter becomes two such triples.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned on purpose: a byte of 0x80 or more read as a negative char would index before the
  // table.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Returns a view into `s`, so it lives no longer than the text behind it; text of nothing but
// white space gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A bad name or value drops this one field and the request goes on without it.
void set_checked(Headers& out, std::string_view name, std::string_view value) {
  if (!header_name_ok(name) || !header_value_ok(value)) return;
  out.set(name, value);
}

// set_checked for a name that is a lower-case constant (and so a valid one): copied as it is.
void set_known(Headers& out, std::string_view lower_name, std::string_view value) {
  if (!header_value_ok(value)) return;
  const Headers::Entry field{lower_name, value};
  out.set_lower(std::span(&field, 1));
}

// The value a client sent, or null both when it is absent and when it holds a byte header_value_ok
// refuses. The pointer leads into `client`, which must outlive its use.
const std::string_view* client_value(const Headers& client, std::string_view lower_name) {
  const std::string_view* v = client.find(lower_name);
  return (v && header_value_ok(*v)) ? v : nullptr;
}

// The first place of the error chain that exists decides: a string there is the message,
// anything else means there is none.
std::optional<std::string> json_message(std::string_view text) {
  // Error bodies may nest deeper than the parser's default limit; beyond 256 levels the parse
  // fails and the caller falls back to the plain text.
  boost::json::parse_options options;
  options.max_depth = 256;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  const boost::json::value* found = nullptr;
  // Never examined: find_pointer reports a missing path by returning null, and that is all the
  // chain needs.
  boost::system::error_code pec;
  found = doc.find_pointer("/error/message", pec);
  if (!found && doc.is_object()) {
    const auto& obj = doc.get_object();
    if (auto it = obj.find("message"); it != obj.end())
      found = &it->value();
    else if (auto d = obj.find("detail"); d != obj.end())
      found = &d->value();
  }
  // Tried before the bare "error" member below, which would otherwise be found first as an object
  // and end the search without a message. A body like {"error":"quota"} gets through to that last
  // step and yields "quota".
  if (!found) found = doc.find_pointer("/error/error/message", pec);
  if (!found && doc.is_object()) {
    const auto& obj = doc.get_object();
    if (auto it = obj.find("error"); it != obj.end()) found = &it->value();
  }
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// Drops the fraction and clamps at the largest count, because converting a floating value beyond
// the integer's range is undefined. Callers pass values that are finite and not negative.
std::chrono::milliseconds saturating_ms(long double ms) {
  constexpr auto max = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  if (ms >= static_cast<long double>(max)) return std::chrono::milliseconds(max);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// Reads the whole of `s` as a decimal number, exponent allowed. from_chars takes no leading plus,
// so one is removed here, and a second sign after it is refused ("+-5" is none). "inf" and "nan"
// do parse, so the caller must test for finiteness.
std::optional<double> parse_float(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Digits only, after one optional plus. A number beyond 64 bits makes from_chars report a range
// error and gives none instead of a wrapped value.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that the leap day falls at its end: January and February
  // belong to the year before. For 1970-01-01 this gives year 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero; the shift by 399 makes it round down for a negative year,
  // which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before the n-th month after March: 31 for April (n =
  // 1), 61 for May (n = 2).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Plain digits only, with the count of digits within the given bounds. The callers allow four at
// most, so the sum cannot overflow.
std::optional<unsigned> small_number(std::string_view s, std::size_t min_digits,
                                     std::size_t max_digits) {
  if (s.size() < min_digits || s.size() > max_digits) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// An RFC 2822 date ("Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200") as Unix seconds.
std::optional<std::int64_t> parse_rfc2822(std::string_view s) {
  static constexpr std::array<std::string_view, 7> days{"mon", "tue", "wed", "thu",
                                                        "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 12> months{
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Stays empty when the text has no comma; the check against the date is then skipped.
  std::optional<unsigned> weekday;  // 0 = Monday
  if (auto comma = s.find(','); comma != std::string_view::npos) {
    auto name = trim_ascii(s.substr(0, comma));
    for (unsigned i = 0; i < days.size(); ++i)
      if (util::ascii_iequals(name, days[i])) weekday = i;
    if (!weekday) return std::nullopt;
    s = s.substr(comma + 1);
  }
  // Day, month, year, time and zone: exactly five words, so a trailing comment such as "(UTC)"
  // makes the date unreadable.
  std::vector<std::string_view> parts;
  while (true) {
    s = trim_ascii(s);
    if (s.empty()) break;
    auto end = s.find_first_of(" \t");
    parts.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s = s.substr(end);
  }
  if (parts.size() != 5) return std::nullopt;
  auto day = small_number(parts[0], 1, 2);
  unsigned month = 0;
  for (unsigned i = 0; i < months.size(); ++i)
    if (util::ascii_iequals(parts[1], months[i])) month = i + 1;
  auto year_raw = small_number(parts[2], 2, 4);
  if (!day || month == 0 || !year_raw) return std::nullopt;
  std::int64_t year = *year_raw;
  // Short years: 49 becomes 2049, 50 becomes 1950, and three digits count from 1900, so 115 is
  // 2015. This must come before the leap year test below, which needs the full year.
  if (parts[2].size() == 2)
    year += year < 50 ? 2000 : 1900;
  else if (parts[2].size() == 3)
    year += 1900;
  static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned dim = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (*day < 1 || *day > dim) return std::nullopt;

  std::string_view time = parts[3];
  auto c1 = time.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  // The seconds are optional. In "07:28:00" the colons stand at 2 and 5 and the minutes are the
  // two characters between; in "07:28" there is no second colon, the minutes run to the end and
  // the seconds stay 0.
  auto c2 = time.find(':', c1 + 1);
  auto hh = small_number(time.substr(0, c1), 2, 2);
  auto mm = small_number(
      time.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2,
      2);
  std::optional<unsigned> ss = 0u;
  if (c2 != std::string_view::npos) ss = small_number(time.substr(c2 + 1), 2, 2);
  // Second 60 is let through for leap seconds; the sum at the end turns 23:59:60 into the first
  // second of the next day.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;

  std::string_view zone = parts[4];
  std::int64_t offset = 0;
  // "+0200" gives (2 * 60 + 0) * 60 = 7200 seconds. The offset is how far local time is ahead of
  // UTC, so it is subtracted at the end.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto zh = small_number(zone.substr(1, 2), 2, 2);
    auto zm = small_number(zone.substr(3, 2), 2, 2);
    if (!zh || !zm || *zm > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(*zh) * 60 + *zm) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    struct Named {
      std::string_view name;
      int hours;
    };
    static constexpr Named named[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},
                                      {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                      {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
    bool known = false;
    for (const auto& n : named)
      if (util::ascii_iequals(zone, n.name)) {
        offset = static_cast<std::int64_t>(n.hours) * 3600;
        known = true;
      }
    // Other military zones carry no reliable offset and count as UTC.
    if (!known && !(zone.size() == 1 &&
                    ((zone[0] >= 'A' && zone[0] <= 'Z') || (zone[0] >= 'a' && zone[0] <= 'z'))))
      return std::nullopt;
  }
  // 21 Oct 2015 is day 16729, and (16729 + 3) % 7 is 2, a Wednesday counted from Monday as 0. The
  // second remainder keeps the result positive for dates before 1970.
  const std::int64_t date = days_from_civil(year, month, *day);
  // A day name that contradicts the date makes the date impossible (1970-01-01 was a Thursday).
  if (weekday && static_cast<unsigned>(((date + 3) % 7 + 7) % 7) != *weekday) return std::nullopt;
  // For 07:28:00 GMT on that day: 16729 * 86400 + 26880 = 1445412480.
  return date * 86400 + *hh * 3600 + *mm * 60 + *ss - offset;
}

}  // namespace

// Tab and printable ASCII pass. Line breaks must not, since they would end the field and start
// another; other control characters and bytes from 0x80 up are refused too. An empty value is
// accepted.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Letters, digits and the marks listed below; an empty name, a space or a colon is refused.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool official_base(std::string_view base) {
  // Asked for every translated attempt: the address is searched in place, letter case aside,
  // instead of through a lowered copy.
  auto contains = [base](std::string_view lower_needle) {
    if (base.size() < lower_needle.size()) return false;
    // Setting bit 0x20 folds the case of ASCII letters, a cheap first test that skips most places.
    // It may let a wrong byte through, so ascii_iequals still decides.
    for (std::size_t i = 0; i + lower_needle.size() <= base.size(); ++i)
      if ((base[i] | 0x20) == (lower_needle[0] | 0x20) &&
          util::ascii_iequals(base.substr(i, lower_needle.size()), lower_needle))
        return true;
    return false;
  };
  return contains("://api.openai.com") || contains(".openai.azure.com");
}

// An "error" member alone is not proof, because a good reply may carry it as null:
// {"error":null,"output":[]} from the responses kind is no error. Only when the member that holds
// the kind's reply is missing as well does the document count as one.
bool error_document(model::Kind upstream, const boost::json::value& doc) {
  const auto* o = doc.if_object();
  if (!o || !o->contains("error")) return false;
  std::string_view reply_member = "choices";
  switch (upstream) {
    case model::Kind::openai_chat:
      reply_member = "choices";
      break;
    case model::Kind::openai_responses:
      reply_member = "output";
      break;
    case model::Kind::anthropic:
      reply_member = "content";
      break;
    case model::Kind::gemini:
      reply_member = "candidates";
      break;
  }
  return !o->contains(reply_member);
}

std::string upstream_url(model::Kind kind, std::string_view base, std::string_view model,
                         bool stream) {
  // Percent-encoding turns one byte into three at worst, hence the model's size times three in the
  // reservation.
  std::string url;
  // The longest tail below, besides a gemini model name.
  url.reserve(base.size() + model.size() * 3 + 48);
  url.append(base);
  switch (kind) {
    case model::Kind::openai_chat:
      url += "/chat/completions";
      break;
    case model::Kind::openai_responses:
      url += "/responses";
      break;
    case model::Kind::anthropic:
      url += ends_with(base, "/v1") ? "/messages" : "/v1/messages";
      break;
    case model::Kind::gemini: {
      // The path below already has "models/"; left in the name, the prefix would come out a second
      // time with its slash encoded.
      if (model.starts_with("models/")) model.remove_prefix(7);
      url += "/v1beta/models/";
      url += path_segment(model);
      // Without alt=sse the streaming method answers with a JSON array instead of server-sent
      // events.
      url += stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
      break;
    }
  }
  return url;
}

// Nothing of the client's headers is copied wholesale: with `forward` set, user-agent and, for an
// anthropic provider, the version and beta fields are taken, and without it none. The client's own
// credentials therefore never go upstream. `attempt.provider` must not be null.
Headers upstream_headers(const route::Attempt& attempt, const Headers& client, bool forward,
                         bool stream) {
  Headers out;
  const Headers::Entry fixed[] = {{"content-type", "application/json"},
                                  {"accept", stream ? "text/event-stream" : "application/json"}};
  out.set_lower(fixed);
  // Stored keys may have white space around them. An empty key sends no credential field at all,
  // which suits a provider that needs none.
  const std::string_view key = util::trim(attempt.key);
  const model::Provider& provider = *attempt.provider;
  switch (provider.kind) {
    case model::Kind::openai_chat:
    case model::Kind::openai_responses:
      if (!key.empty()) {
        // Copied into the list at once: one buffer per thread serves every request's value.
        thread_local std::string bearer;
        bearer.assign("Bearer ");
        bearer.append(key);
        set_known(out, "authorization", bearer);
      }
      break;
    case model::Kind::anthropic: {
      if (!key.empty()) set_known(out, "x-api-key", key);
      const std::string_view* version =
          forward ? client_value(client, "anthropic-version") : nullptr;
      out.set("anthropic-version", version ? std::string_view(*version) : kAnthropicVersion);
      if (forward)
        if (const std::string_view* beta = client_value(client, "anthropic-beta"))
          out.set("anthropic-beta", *beta);
      break;
    }
    case model::Kind::gemini:
      if (!key.empty()) set_known(out, "x-goog-api-key", key);
      break;
  }
  if (forward)
    if (const std::string_view* agent = client_value(client, "user-agent"))
      out.set("user-agent", *agent);
  // The provider's configured fields come last, after the gateway's and the client's. Names and
  // values are trimmed before the check, and an entry it refuses is skipped.
  for (const auto& [name, value] : provider.headers) {
    auto n = util::trim(name);
    if (n.empty()) continue;
    set_checked(out, n, util::trim(value));
  }
  return out;
}

Passthrough passthrough_body(model::Kind client, const boost::json::value& body,
                             std::string_view upstream_model, bool stream,
                             bool client_asked_usage) {
  // Works on a copy, so the client's parsed body stays as it was for another attempt. A body that
  // is no object is returned unchanged.
  Passthrough out{body, false};
  if (!out.body.is_object()) return out;
  auto& obj = out.body.get_object();
  // A gemini request names its model in the address (see upstream_url), not in the body.
  if (client != model::Kind::gemini) obj.insert_or_assign("model", upstream_model);
  // A chat stream reports token counts only when asked. When the client did not ask, the option is
  // switched on beside its other stream options, and usage_added tells the caller that the request
  // for usage was not the client's. A "stream_options" that is no object is left alone and the
  // flag stays false.
  if (client == model::Kind::openai_chat && stream && !client_asked_usage) {
    auto it = obj.find("stream_options");
    if (it == obj.end()) it = obj.emplace("stream_options", boost::json::object()).first;
    if (it->value().is_object()) {
      it->value().get_object().insert_or_assign("include_usage", true);
      out.usage_added = true;
    }
  }
  return out;
}

namespace {

// Where the string value of the top-level member `name` lies in the JSON object `text`, quotes
// included; none when the member is not found written exactly so or its value is no string. The
// text is known to be one valid JSON document.
std::optional<std::pair<std::size_t, std::size_t>> top_level_string(std::string_view text,
                                                                    std::string_view name) {
  // The end of the string that opens at `at` (one past its closing quote).
  const auto string_end = [text](std::size_t at) -> std::size_t {
    // A backslash also skips the byte after it, so an escaped quote does not close the string,
    // while in "a\\" the second backslash is skipped and the quote does close it.
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"')
        return i + 1;
    }
    return text.size();
  };
  const auto skip_space = [text](std::size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
    return i;
  };
  // 1 inside the outermost object; members of nested objects stand at 2 or more and are passed
  // over. In {"a":{"model":"x"},"model":"y"} the result for "model" is 27 and 30, the place of "y"
  // with its quotes.
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      // Strings are jumped over whole, so that brackets and quotes inside them do not disturb the
      // depth.
      const std::size_t end = string_end(i);
      // At the top level a string followed by a colon is a member name.
      const std::size_t colon = skip_space(end);
      if (depth == 1 && colon < text.size() && text[colon] == ':') {
        // Compares the raw bytes between the quotes. A name written with escapes does not match,
        // and the caller then has to go by way of the parsed body.
        if (text.substr(i + 1, end - i - 2) == name) {
          const std::size_t value = skip_space(colon + 1);
          if (value >= text.size() || text[value] != '"') return std::nullopt;
          return std::pair{value, string_end(value)};
        }
      }
      // One short of the end, because the loop's own step adds it.
      i = end - 1;
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives the request text to send without serializing `body` again, which keeps the client's number
// formats, member order and spacing. None means the text cannot serve and passthrough_body must
// make the change. `body` has to be the parsed form of `text`.
std::optional<std::string> passthrough_text(model::Kind client, std::string_view text,
                                            const boost::json::value& body,
                                            std::string_view upstream_model, bool stream,
                                            bool client_asked_usage) {
  if (!body.is_object()) return std::string(text);
  // Here the usage option has to be added, an edit not attempted on the text.
  if (client == model::Kind::openai_chat && stream && !client_asked_usage) return std::nullopt;
  if (client == model::Kind::gemini) return std::string(text);
  const auto* model = body.get_object().if_contains("model");
  if (!model || !model->is_string()) return std::nullopt;
  // The parsed value is compared, so a model name written with escapes is recognized as equal too.
  if (model->get_string() == upstream_model) return std::string(text);
  const auto span = top_level_string(text, "model");
  if (!span) return std::nullopt;
  std::string out;
  // The extra 8 leaves room for the quotes and a few escapes; a name that needs more only makes
  // the string grow.
  out.reserve(text.size() + upstream_model.size() + 8);
  // Swaps the value and nothing else: in {"model":"a","n":1} the span is 9 to 12, so the text
  // before and after it is copied byte for byte around the new name. The span includes the old
  // quotes.
  out.append(text.substr(0, span->first));
  common::json::append_string(out, upstream_model);
  out.append(text.substr(span->second));
  return out;
}

// The body's own message comes first, then the start of its plain text (an HTML page, for
// example), and the bare status only for a blank body. Invalid UTF-8 is repaired before anything
// else, so parsing and cutting work on whole characters.
std::string error_message(std::uint16_t status, std::string_view body) {
  const std::string text = common::utf8::repaired(body);
  std::string message;
  if (auto found = json_message(text)) {
    message = std::move(*found);
  } else {
    auto trimmed = util::trim(text);
    if (!trimmed.empty())
      message = std::string(common::utf8::cut(trimmed, 300));
    else
      message = "上游返回了 HTTP " + std::to_string(status);
  }
  // Secrets are removed before this last cut, so one lying across the limit in a long JSON message
  // is still whole when it is looked for.
  return util::truncate_chars(util::scrub_secrets(message), 400);
}

// `now_ms` is Unix time in milliseconds and matters only for a wait given as a date. None means
// that neither field could be read; zero means there is nothing left to wait.
std::optional<std::chrono::milliseconds> parse_retry_after(const net::Headers& headers,
                                                           std::int64_t now_ms) {
  // The finer field wins when it holds a finite number of zero or more ("1500.7" gives 1500 ms).
  // With anything else in it the standard field is still tried.
  if (auto ms = net::find_header(headers, "retry-after-ms"); ms && header_value_ok(*ms)) {
    if (auto v = parse_float(trim_ascii(*ms)); v && std::isfinite(*v) && *v >= 0.0)
      return saturating_ms(static_cast<long double>(*v));
  }
  auto value = net::find_header(headers, "retry-after");
  if (!value || !header_value_ok(*value)) return std::nullopt;
  auto text = trim_ascii(*value);
  // Multiplied as long double: a large count of seconds times 1000 would wrap in 64 bits, while
  // here it saturates.
  if (auto secs = parse_unsigned(text))
    return saturating_ms(static_cast<long double>(*secs) * 1000.0L);
  // With the date at 1445412480 and now_ms at 1445412470500, the wait is 9500 ms; a date already
  // past gives zero.
  if (auto at = parse_rfc2822(text)) {
    const long double left =
        static_cast<long double>(*at) * 1000.0L - static_cast<long double>(now_ms);
    return left <= 0 ? std::chrono::milliseconds(0) : saturating_ms(left);
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> parse_retry_after(const net::Headers& headers) {
  return parse_retry_after(headers, util::now_ms());
}

namespace {

#if defined(ZZ_AVX2_AT_RUN_TIME)
// The same test thirty-two places at a time, on processors that have AVX2 (the build targets
// those without it too). Returns where the key stands, or npos with `at` moved past every place
// tested.
__attribute__((target("avx2"))) std::size_t find_key_wide(std::string_view text, std::size_t& at,
                                                          std::string_view key) {
  // The key must have at least three bytes, since k - 3 is used as a length below.
  const std::size_t k = key.size();
  const __m256i first = _mm256_set1_epi8(key[0]);
  const __m256i second = _mm256_set1_epi8(key[1]);
  const __m256i last = _mm256_set1_epi8(key[k - 1]);
  // Loaded in place: a lambda would not share this function's instruction set.
  const char* const base = text.data();
  // The furthest load starts at at + k - 1 and reads 32 bytes, so at + k + 31 bytes must exist.
  // With a key of 20 and `at` 0, that load covers bytes 19 to 50 and the text needs 51.
  for (; at + k + 31 <= text.size(); at += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + 1));
    const __m256i end = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + k - 1));
    const __m256i hits = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(next, second)),
        _mm256_cmpeq_epi8(end, last));
    // Bit i stands for the place at + i; taking the lowest bit first returns the earliest
    // occurrence.
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    while (mask != 0) {
      const std::size_t p = at + static_cast<std::size_t>(__builtin_ctz(mask));
      // The first two bytes and the last one are known to match, which leaves the k - 3 bytes
      // between them.
      if (std::memcmp(text.data() + p + 2, key.data() + 2, k - 3) == 0) return p;
      // Clears the lowest set bit, moving on to the next candidate.
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

#endif

// Where `key` (three bytes or more) next occurs in `text` from `at`; npos when nowhere. Every
// successful reply is searched for every key of its provider: thirty-two or sixteen places at a
// time are tested for the key's first two bytes and its last one together, and the key is compared
// only where all three stand; the few places left at the end one by one. Where the processor has
// no such instructions, memmem searches.
std::size_t find_key(std::string_view text, std::size_t at, std::string_view key) {
  const std::size_t k = key.size();
#if defined(ZZ_AVX2_AT_RUN_TIME)
  // On a miss `at` has been moved forward by reference, so the search below goes on from there and
  // tests no place twice.
  if (common::has_avx2() && text.size() >= at + k + 31) {
    if (const std::size_t p = find_key_wide(text, at, key); p != std::string_view::npos) return p;
  }
#endif
#if defined(__SSE2__)
  if (text.size() >= at + k + 15) {
    const __m128i first = _mm_set1_epi8(key[0]);
    const __m128i second = _mm_set1_epi8(key[1]);
    const __m128i last = _mm_set1_epi8(key[k - 1]);
    const auto load = [&text](std::size_t from) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    };
    // The same bound as in the wide search, with 16 bytes to a load.
    for (; at + k + 15 <= text.size(); at += 16) {
      const __m128i hits = _mm_and_si128(
          _mm_and_si128(_mm_cmpeq_epi8(load(at), first), _mm_cmpeq_epi8(load(at + 1), second)),
          _mm_cmpeq_epi8(load(at + k - 1), last));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      while (mask != 0) {
        const std::size_t p = at + static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(text.data() + p + 2, key.data() + 2, k - 3) == 0) return p;
        mask &= mask - 1;
      }
    }
  }
  // Takes the places too near the end for a full load, and the whole of a text that is too short
  // for one.
  for (; at + k <= text.size(); ++at)
    if (text[at] == key[0] && std::memcmp(text.data() + at + 1, key.data() + 1, k - 1) == 0)
      return at;
  return std::string_view::npos;
#else
  // Also keeps the subtraction below from wrapping when `at` lies beyond the end.
  if (at >= text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + at, text.size() - at, key.data(), k);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
#endif
}

// Replaces each occurrence in place. Keys under 8 bytes are skipped, as such short text could be
// part of ordinary words; this also meets find_key's minimum of three bytes.
void scrub_key(std::string& text, std::string_view key) {
  if (key.size() < 8) return;
  constexpr std::string_view kCut = "…";
  std::size_t at = 0;
  while (at < text.size()) {
    at = find_key(text, at, key);
    if (at == std::string_view::npos) break;
    text.replace(at, key.size(), kCut);
    // Goes on behind the mark just written, so the search always advances and does not read its
    // own replacement.
    at += kCut.size();
  }
}

}  // namespace

std::string scrub_keys(std::string text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) scrub_key(text, key);
  return text;
}

// Trimmed as in upstream_headers: the provider was sent the trimmed key, so that is the form a
// reply would repeat.
std::string scrub_keys_of(std::string text, const model::Provider& provider) {
  for (const auto& key : provider.api_keys) scrub_key(text, util::trim(key));
  return text;
}

}  // namespace gateway::upstream
