#include "ir/ir.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "ir/parse_handler.hpp"
#include "util/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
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

namespace {

// Objects of up to this many members are looked through in place by member().
constexpr std::size_t kScannedMembers = 16;

// Builds the value as Boost's own parser does, and notes on the way what the value will not show.
class ValueBuilder : public ParseHandler {
 public:
  // Repeated names are looked for only when someone asks (`track`): stream events and replies are
  // parsed by the thousand and nobody reads the note there.
  // `temp` holds the values under construction while they fit; beyond that the stack allocates.
  ValueBuilder(boost::json::storage_ptr sp, bool track, unsigned char* temp, std::size_t temp_size)
      : track_(track), st_({}, temp, temp_size) {
    st_.reset(std::move(sp));
    if (track_) {
      hashes_.reserve(32);
      starts_.reserve(8);
    }
  }

  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st_.push_array(n);
    return true;
  }
  bool on_object_begin(ec_t&) {
    if (track_) starts_.push_back(hashes_.size());
    return true;
  }
  bool on_object_end(std::size_t n, ec_t&) {
    if (track_) {
      note_repeats(starts_.back());
      hashes_.resize(starts_.back());
      starts_.pop_back();
    }
    st_.push_object(n);
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    st_.push_chars(s);
    if (track_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (track_) note_key(s);
    st_.push_key(s);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    st_.push_string(s);
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t&) {
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double d, sv s, ec_t&) {
    // The whole text is parsed in one piece, so `s` is the whole number.
    if (!std::isfinite(d) || s.find_first_of(".eE") == sv::npos) read.inexact_number = true;
    if (std::isnan(d) && read.unreadable_number.empty()) {
      read.unreadable_number.assign(s.data(), std::min<std::size_t>(s.size(), 40));
      if (s.size() > 40) read.unreadable_number += "…";
    }
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st_.push_null();
    return true;
  }

  boost::json::value release() { return st_.release(); }

  JsonRead read;

 private:
  void note_key(sv s) {
    if (key_.empty()) {
      hashes_.push_back(name_code(std::string_view(s.data(), s.size())));
      return;
    }
    key_.append(s.data(), s.size());
    hashes_.push_back(name_code(key_));
    key_.clear();
  }

  // What note_repeats compares of a name. Most names are short ("role", "content"): one of up to
  // seven bytes is its bytes and its length, which no other such name shares and which costs far
  // less than hashing it; a longer one is its hash.
  static std::size_t name_code(std::string_view name) {
    if constexpr (std::endian::native == std::endian::little && sizeof(std::size_t) == 8) {
      if (name.size() <= 7) {
        std::size_t bytes = 0;
        if (!name.empty()) std::memcpy(&bytes, name.data(), name.size());
        return bytes | (name.size() << 56);
      }
    }
    return std::hash<std::string_view>{}(name);
  }

  // Names are compared by hash: a collision only costs a needless "repeated" note.
  void note_repeats(std::size_t start) {
    const std::size_t n = hashes_.size() - start;
    if (n < 2 || read.repeated_keys) return;
    if (n <= 16) {
      for (std::size_t i = start; i < hashes_.size(); ++i)
        for (std::size_t j = i + 1; j < hashes_.size(); ++j)
          if (hashes_[i] == hashes_[j]) read.repeated_keys = true;
      return;
    }
    std::vector<std::size_t> sorted(hashes_.begin() + static_cast<std::ptrdiff_t>(start),
                                    hashes_.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) read.repeated_keys = true;
  }

  const bool track_;
  boost::json::value_stack st_;
  std::vector<std::size_t> hashes_;  // member name hashes of the open objects
  std::vector<std::size_t> starts_;  // where each open object's hashes begin
  std::string key_;                  // a name arriving in parts
};

// The text with every escaped surrogate that is not half of a pair replaced by "\ufffd" (what a
// JavaScript client leaves when it cuts a string inside an emoji); none when there is none.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const long unit = common::utf8::json_escape_unit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape, "\\" among them
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = common::utf8::json_escape_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 6;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    i += 6;
    copied = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<boost::json::value> parse_once(std::string_view text,
                                             const boost::json::storage_ptr& storage,
                                             JsonRead* read, boost::system::error_code& ec) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  // Documents of a few kilobytes (nearly every request and reply) are built without a temporary
  // allocation.
  alignas(boost::json::value) unsigned char temp[4096];
  boost::json::basic_parser<ValueBuilder> p(opts, storage, read != nullptr, temp, sizeof temp);
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return std::nullopt;
  if (read) *read = p.handler().read;
  return p.handler().release();
}

}  // namespace

std::optional<boost::json::value> parse_json(std::string_view text,
                                             boost::json::storage_ptr storage, JsonRead* read) {
  boost::system::error_code ec;
  auto v = parse_once(text, storage, read, ec);
  // A high surrogate followed by anything but an escape fails as a plain syntax error.
  if (!v && (ec == boost::json::error::illegal_leading_surrogate ||
             ec == boost::json::error::illegal_trailing_surrogate ||
             ec == boost::json::error::expected_utf16_escape || ec == boost::json::error::syntax)) {
    // Only on this rare failure is the text copied and read a second time.
    if (auto mended = mend_lone_surrogates(text)) {
      v = parse_once(*mended, storage, read, ec);
      if (v && read) read->mended_surrogates = true;
    }
  }
  return v;
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  // The objects read here mostly have a handful of members, and most names looked for are absent:
  // comparing the names in place costs a fraction of the library's lookup (which scans them too
  // below its index size). An object's names are unique, so the first match is the one.
  if (o->size() > kScannedMembers) return o->if_contains(key);
  for (const auto& kv : *o)
    if (std::string_view(kv.key()) == key) return &kv.value();
  return nullptr;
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
