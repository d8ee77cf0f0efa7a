#include "ir/ir.hpp"

#include "common/json.hpp"
#include "util/text.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

namespace ir {

std::optional<std::uint32_t> Reasoning::budget_tokens() const {
  if (budget) return budget;
  if (!effort) return std::nullopt;
  const std::string_view e = *effort;
  if (e == "none" || e == "minimal") return 0u;
  if (e == "low") return 1024u;
  if (e == "high" || e == "xhigh" || e == "max") return 16384u;
  return 4096u;
}

std::optional<boost::json::value> parse_json(std::string_view text,
                                             boost::json::storage_ptr storage) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, std::move(storage), opts);
  if (ec) return std::nullopt;
  return v;
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  return o->if_contains(key);
}

std::span<const boost::json::value> arr_of(const boost::json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return {};
  const auto* a = m->if_array();
  if (!a) return {};
  return {a->data(), a->size()};
}

std::optional<std::string_view> str_of(const boost::json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  const auto* s = m->if_string();
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::uint64_t> number_to_u64(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::int64: {
      const auto i = v.get_int64();
      return i < 0 ? 0u : static_cast<std::uint64_t>(i);
    }
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d) || d <= 0) return 0u;
      // 2^64 is exactly representable; anything at or above it does not fit.
      if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> number_to_double(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::double_:
      return v.get_double();
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> u64_of(const boost::json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  return number_to_u64(*m);
}

boost::json::value args_value(std::string_view text) {
  const auto t = util::trim(text);
  if (t.empty()) return boost::json::object();
  auto parsed = parse_json(t);
  if (!parsed) return boost::json::object();
  return std::move(*parsed);
}

std::string args_text(const boost::json::value* v) {
  if (!v || v->is_null()) return "{}";
  if (const auto* s = v->if_string()) {
    if (util::trim(*s).empty()) return "{}";
    return std::string(*s);
  }
  return common::json::write(*v);
}

std::string plain_text(std::span<const Part> parts) {
  std::string out;
  for (const auto& p : parts) {
    const auto* t = p.as<Part::Text>();
    if (!t) continue;
    if (!out.empty()) out.push_back('\n');
    out += t->text;
  }
  return out;
}

std::optional<DataUrl> split_data_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  const auto rest = url.substr(kPrefix.size());
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto header = rest.substr(0, comma);
  if (header.find("base64") == std::string_view::npos) return std::nullopt;
  auto media = header.substr(0, header.find(';'));
  if (media.empty()) media = "application/octet-stream";
  return DataUrl{media, rest.substr(comma + 1)};
}

std::uint64_t estimate_text(std::string_view text) {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      ++ascii;
    else if ((c & 0xC0) != 0x80)  // a lead byte starts one non-ASCII character
      ++other;
  }
  return other + (ascii + 3) / 4;
}

std::uint64_t estimate_parts(std::span<const Part> parts) {
  std::uint64_t n = 0;
  for (const auto& p : parts) {
    std::visit(
        [&n](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<T, Part::Text>) {
            n += estimate_text(alt.text);
          } else if constexpr (std::is_same_v<T, Part::Image>) {
            n += 800;
          } else if constexpr (std::is_same_v<T, Part::Thinking>) {
            n += estimate_text(alt.text);
          } else if constexpr (std::is_same_v<T, Part::ToolCall>) {
            n += estimate_text(alt.name) + estimate_text(alt.arguments);
          } else {
            n += estimate_parts(alt.content);
          }
        },
        p.v);
  }
  return n;
}

std::uint64_t estimate_request_tokens(const Request& req) {
  std::uint64_t n = 0;
  for (const auto& s : req.system) n += estimate_text(s);
  for (const auto& m : req.messages) n += estimate_parts(m.parts) + 4;
  for (const auto& t : req.tools) {
    n += estimate_text(t.name) + estimate_text(t.description) +
         estimate_text(common::json::write(t.parameters));
  }
  return n;
}

std::uint64_t estimate_response_tokens(std::span<const Part> parts) {
  std::uint64_t n = 0;
  for (const auto& p : parts) {
    if (const auto* t = p.as<Part::Text>())
      n += estimate_text(t->text);
    else if (const auto* th = p.as<Part::Thinking>())
      n += estimate_text(th->text);
    else if (const auto* c = p.as<Part::ToolCall>())
      n += estimate_text(c->name) + estimate_text(c->arguments);
  }
  return n;
}

}  // namespace ir
