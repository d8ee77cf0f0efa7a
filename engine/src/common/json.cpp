#include "common/json.hpp"

#include "common/cpu.hpp"
#include "common/pool_allocator.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace common::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kWriteReserve = 1024;

// Whether any of the eight bytes in `w` must be escaped in a JSON string: a control character,
// '"' or '\\'. Bytes from 0x80 up (UTF-8) never need it. Exact for the question "any?", which is
// all the caller asks; it then finds which byte one at a time.
bool any_to_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHighs;
  return (below_space | quote | backslash) != 0;
}

// A byte that goes into a JSON string as it is.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The bytes that go into a JSON string as they are: all but control characters, '"' and '\\'.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = plain(static_cast<unsigned char>(c));
  return t;
}();

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at `p` that must be escaped.
unsigned escape_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned v <= 0x1f exactly when min(v, 0x1f) is v.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i special =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
}
#endif

#if defined(ZZ_AVX2_AT_RUN_TIME)
// The same test thirty-two bytes at a time, on processors that have AVX2 (the build targets those
// without it too): where the first byte to escape stands, or npos with `i` moved past every whole
// block of plain bytes.
__attribute__((target("avx2"))) std::size_t plain_blocks(const char* p, std::size_t n,
                                                         std::size_t& i) {
  const __m256i top = _mm256_set1_epi8(0x1f);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, top), v);
    const __m256i special =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, special)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return std::string_view::npos;
}

#endif

// How many of the `n` bytes at `p` go into a JSON string as they are, before the first that must be
// escaped: thirty-two or sixteen at a time where the processor has AVX2 or SSE2, else eight.
std::size_t plain_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(ZZ_AVX2_AT_RUN_TIME)
  if (common::has_avx2() && n >= 32) {
    if (const std::size_t hit = plain_blocks(p, n, i); hit != std::string_view::npos) return hit;
  }
#endif
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16)
      if (const unsigned mask = escape_mask(p + i))
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
    if (i == n) return n;
    // The last sixteen bytes, overlapping some already found plain: a hit can only be past them.
    const unsigned mask = escape_mask(p + n - 16);
    return mask ? n - 16 + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (any_to_escape(w)) break;
  }
  // Every whole word plain: the last eight bytes, overlapping some already found plain, answer for
  // the rest at once.
  if (n >= 8 && i != n && i + 8 > n) {
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    if (!any_to_escape(w)) return n;
  }
  while (i < n && kPlainByte[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void write_value(std::string& out, const boost::json::value& v, int indent, bool pretty);

void newline(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_value(std::string& out, const boost::json::value& v, int indent, bool pretty) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      append_int(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      append_uint(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double(out, v.get_double());
      return;
    case boost::json::kind::string:
      append_string(out, v.get_string());
      return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        write_value(out, e, indent + 1, pretty);
      }
      if (pretty) newline(out, indent);
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        append_string(out, kv.key());
        out += pretty ? ": " : ":";
        write_value(out, kv.value(), indent + 1, pretty);
      }
      if (pretty) newline(out, indent);
      out.push_back('}');
      return;
    }
  }
}

// The compact text: a document is hundreds of short pieces (keys, punctuation, numbers, strings).
class Compact : TextOut {
 public:
  using TextOut::TextOut;

  void value(const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        put_text("null");
        return;
      case boost::json::kind::bool_:
        put_text(v.get_bool() ? std::string_view("true") : std::string_view("false"));
        return;
      case boost::json::kind::int64:
        number(v.get_int64());
        return;
      case boost::json::kind::uint64:
        number(v.get_uint64());
        return;
      case boost::json::kind::double_:
        // Rare in the documents passed on; written by the one function that knows their form.
        append([&](std::string& out) { append_double(out, v.get_double()); });
        return;
      case boost::json::kind::string:
        string(v.get_string());
        return;
      case boost::json::kind::array: {
        const auto& a = v.get_array();
        put_char('[');
        bool first = true;
        for (const auto& e : a) {
          if (!first) put_char(',');
          first = false;
          value(e);
        }
        put_char(']');
        return;
      }
      case boost::json::kind::object: {
        const auto& o = v.get_object();
        put_char('{');
        bool first = true;
        for (const auto& kv : o) {
          if (!first) put_char(',');
          first = false;
          string(kv.key());
          put_char(':');
          value(kv.value());
        }
        put_char('}');
        return;
      }
    }
  }

 private:
  template <class Int>
  void number(Int i) {
    char* at = room(24);
    len_ += static_cast<std::size_t>(std::to_chars(at, at + 24, i).ptr - at);
  }
  // As append_string writes it.
  void string(std::string_view s) {
    std::size_t first = plain_prefix(s.data(), s.size());
    // The quotes and the plain run; a string with escapes takes more room as it goes.
    char* at = room(s.size() + 2);
    *at++ = '"';
    if (first != 0) std::memcpy(at, s.data(), first);
    len_ += first + 1;
    std::size_t done = first;
    while (done != s.size()) {
      const auto c = static_cast<unsigned char>(s[done++]);
      switch (c) {
        case '"':
          put_text("\\\"");
          break;
        case '\\':
          put_text("\\\\");
          break;
        case '\b':
          put_text("\\b");
          break;
        case '\f':
          put_text("\\f");
          break;
        case '\n':
          put_text("\\n");
          break;
        case '\r':
          put_text("\\r");
          break;
        case '\t':
          put_text("\\t");
          break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          put_text(std::string_view(u, sizeof u));
        }
      }
      first = plain_prefix(s.data() + done, s.size() - done);
      put_text(s.substr(done, first));
      done += first;
    }
    put_char('"');
  }
};

}  // namespace

[[gnu::noinline]] void TextOut::grow(std::size_t n) {
  out_.resize(std::max({out_.capacity(), out_.size() * 2, len_ + n + 256}));
}

void append_string(std::string& out, std::string_view s) {
  std::size_t first = plain_prefix(s.data(), s.size());
  if (first == s.size()) {
    // Nothing to escape, as for nearly every key and value: one copy between the quotes, a short
    // one in a single append (each append or push_back is an out-of-line call).
    if (s.size() <= 126) {
      char quoted[128];
      quoted[0] = '"';
      std::memcpy(quoted + 1, s.data(), s.size());
      quoted[s.size() + 1] = '"';
      out.append(quoted, s.size() + 2);
      return;
    }
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s.data(), s.size());
    out.push_back('"');
    return;
  }
  out.reserve(out.size() + s.size() + 8);
  out.push_back('"');
  // Runs of plain bytes go in whole, each escaped byte on its own: a text with many line breaks is
  // still copied a run at a time.
  std::size_t at = 0;
  for (;;) {
    out.append(s.data() + at, first);
    at += first;
    if (at == s.size()) break;
    const auto c = static_cast<unsigned char>(s[at++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
    first = plain_prefix(s.data() + at, s.size() - at);
  }
  out.push_back('"');
}

char* put_string(char* at, std::string_view s) {
  *at++ = '"';
  std::size_t done = 0;
  for (;;) {
    const std::size_t run = plain_prefix(s.data() + done, s.size() - done);
    if (run != 0) std::memcpy(at, s.data() + done, run);
    at += run;
    done += run;
    if (done == s.size()) break;
    const auto c = static_cast<unsigned char>(s[done++]);
    *at++ = '\\';
    switch (c) {
      case '"':
        *at++ = '"';
        break;
      case '\\':
        *at++ = '\\';
        break;
      case '\b':
        *at++ = 'b';
        break;
      case '\f':
        *at++ = 'f';
        break;
      case '\n':
        *at++ = 'n';
        break;
      case '\r':
        *at++ = 'r';
        break;
      case '\t':
        *at++ = 't';
        break;
      default: {
        const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        std::memcpy(at, u, sizeof u);
        at += sizeof u;
      }
    }
  }
  *at++ = '"';
  return at;
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits first, then laid out the way a reader expects: plain decimals for
  // ordinary magnitudes, exponent form only for very large or very small values.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  if (negative) out.push_back('-');
  if (kk >= n && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, kk - 1);
  }
}

std::string double_text(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_uint(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_to(std::string& out, const boost::json::value& v) { Compact(out).value(v); }

std::string write(const boost::json::value& v) {
  std::string s;
  // Room for a usual body up front, rather than growing through every power of two to it.
  s.reserve(kWriteReserve);
  write_to(s, v);
  return s;
}

void write_pretty_to(std::string& out, const boost::json::value& v) {
  write_value(out, v, 0, true);
}

std::string write_pretty(const boost::json::value& v) {
  std::string s;
  write_pretty_to(s, v);
  return s;
}

namespace {

// The arena with its first block from the thread's block pool (common/block_pool.hpp): a request
// makes one and lets it go, and a block of this size from the C allocator is a slow path there
// that also merges its small free blocks on the way.
class PooledArena final : public boost::json::memory_resource {
 public:
  // The block is left uninitialised: the arena writes before it reads.
  PooledArena() : arena_(reinterpret_cast<unsigned char*>(block_.at), kArenaInline) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  using Words = common::block_pool::Allocator<std::max_align_t>;
  static constexpr std::size_t kWords = kArenaInline / sizeof(std::max_align_t);
  // Declared before the arena that points into it, so it exists first and goes last.
  struct Block {
    Block() : at(Words().allocate(kWords)) {}
    ~Block() { Words().deallocate(at, kWords); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::max_align_t* at;
  } block_;
  boost::json::monotonic_resource arena_;
};

}  // namespace
}  // namespace common::json

// As with the arena itself, values in it are let go without freeing each one.
template <>
struct boost::json::is_deallocate_trivial<common::json::PooledArena> : std::true_type {};

namespace common::json {

boost::json::storage_ptr make_arena(std::size_t first_block) {
  if (first_block <= kArenaInline) return boost::json::make_shared_resource<PooledArena>();
  return boost::json::make_shared_resource<boost::json::monotonic_resource>(first_block);
}

}  // namespace common::json
