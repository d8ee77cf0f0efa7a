#include "net/inflate.hpp"

#include "util/text.hpp"

#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

namespace net::detail {

namespace zlib = boost::beast::zlib;

namespace {

std::uint32_t adler32(std::uint32_t adler, const unsigned char* p, std::size_t n) {
  constexpr std::uint32_t mod = 65521;
  std::uint32_t a = adler & 0xffff, b = adler >> 16;
  while (n > 0) {
    // 5552 bytes is the most that fits before the sums can overflow 32 bits.
    std::size_t run = n < 5552 ? n : 5552;
    n -= run;
    while (run--) {
      a += *p++;
      b += a;
    }
    a %= mod;
    b %= mod;
  }
  return (b << 16) | a;
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 |
         std::uint32_t(p[0]) << 24;
}

}  // namespace

struct Inflater::State {
  // `between`: a gzip member ended and the stream may end here, unless another member follows.
  enum class Step : std::uint8_t { header, body, trailer, between, done };
  enum class Wrap : std::uint8_t { gzip, zlib, raw };

  explicit State(Coding c) : coding(c) {}

  Coding coding;
  Wrap wrap = Wrap::raw;
  Step step = Step::header;
  std::string in;
  std::size_t at = 0;  // first byte of `in` not used yet
  zlib::inflate_stream stream;
  boost::crc_32_type crc;
  std::uint32_t adler = 1;
  std::uint32_t size = 0;  // decoded bytes of this gzip member, modulo 2^32

  std::size_t left() const { return in.size() - at; }
  const unsigned char* here() const {
    return reinterpret_cast<const unsigned char*>(in.data()) + at;
  }

  // Reads the wrapper's head; false means "wait for more", `bad` an invalid head.
  bool header(bool& bad) {
    const unsigned char* p = here();
    if (coding == Coding::deflate) {
      if (left() < 2) return false;
      // Some servers send raw deflate under this name: a zlib head is taken only when it checks.
      const bool zlib_head =
          (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0;
      if (zlib_head && (p[1] & 0x20)) {
        bad = true;  // a preset dictionary nobody gave us
        return false;
      }
      wrap = zlib_head ? Wrap::zlib : Wrap::raw;
      if (zlib_head) at += 2;
      return true;
    }
    if (left() < 10) return false;
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
      bad = true;
      return false;
    }
    const unsigned flags = p[3];
    std::size_t n = 10;
    if (flags & 4) {  // extra field
      if (left() < n + 2) return false;
      n += 2 + (std::size_t(p[n]) | std::size_t(p[n + 1]) << 8);
    }
    for (unsigned bit : {8u, 16u}) {  // file name, comment: zero-terminated
      if (!(flags & bit)) continue;
      for (;;) {
        if (left() <= n) return false;
        if (p[n++] == 0) break;
      }
    }
    if (flags & 2) n += 2;  // header CRC
    if (left() < n) return false;
    at += n;
    wrap = Wrap::gzip;
    crc.reset();
    size = 0;
    return true;
  }

  bool trailer() {
    const unsigned char* p = here();
    if (wrap == Wrap::gzip) {
      if (left() < 8) return false;
      bad_trailer = le32(p) != crc.checksum() || le32(p + 4) != size;
      at += 8;
    } else if (wrap == Wrap::zlib) {
      if (left() < 4) return false;
      bad_trailer = be32(p) != adler;
      at += 4;
    }
    return true;
  }

  bool bad_trailer = false;
};

Inflater::Named Inflater::parse(std::string_view value) {
  value = util::trim(value);
  if (value.empty() || util::ascii_iequals(value, "identity")) return {};
  if (util::ascii_iequals(value, "gzip") || util::ascii_iequals(value, "x-gzip"))
    return {Coding::gzip, true};
  if (util::ascii_iequals(value, "deflate")) return {Coding::deflate, true};
  return {std::nullopt, false};
}

Inflater::Inflater(Coding coding) : s_(std::make_unique<State>(coding)) {}
Inflater::~Inflater() = default;

void Inflater::feed(std::string_view compressed) {
  auto& s = *s_;
  if (s.at == s.in.size()) {
    s.in.clear();
    s.at = 0;
  }
  s.in.append(compressed);
}

bool Inflater::pending() const { return s_->left() > 0 && s_->step != State::Step::done; }

bool Inflater::finished() const {
  return s_->step == State::Step::done || s_->step == State::Step::between;
}

bool Inflater::drain(std::string& out, std::size_t limit) {
  auto& s = *s_;
  const std::size_t start = out.size();
  for (;;) {
    switch (s.step) {
      case State::Step::header: {
        bool bad = false;
        if (!s.header(bad)) return !bad;
        s.stream.reset(15);
        s.adler = 1;
        s.step = State::Step::body;
        break;
      }
      case State::Step::body: {
        if (out.size() - start >= limit) return true;
        const std::size_t room = std::max<std::size_t>(limit - (out.size() - start), 4096);
        const std::size_t was = out.size();
        out.resize(was + room);
        zlib::z_params zs;
        zs.next_in = s.here();
        zs.avail_in = s.left();
        zs.next_out = out.data() + was;
        zs.avail_out = room;
        boost::system::error_code ec;
        s.stream.write(zs, zlib::Flush::sync, ec);
        const std::size_t produced = room - zs.avail_out;
        out.resize(was + produced);
        s.at += s.left() - zs.avail_in;
        auto* made = reinterpret_cast<const unsigned char*>(out.data() + was);
        if (s.wrap == State::Wrap::gzip) {
          s.crc.process_bytes(made, produced);
          s.size += static_cast<std::uint32_t>(produced);
        } else if (s.wrap == State::Wrap::zlib) {
          s.adler = adler32(s.adler, made, produced);
        }
        if (ec == zlib::error::end_of_stream) {
          s.step = State::Step::trailer;
          break;
        }
        if (ec && ec != zlib::error::need_buffers) return false;
        // Nothing more can be made of the input at hand.
        if (produced == 0 && (zs.avail_in == 0 || ec == zlib::error::need_buffers)) return true;
        break;
      }
      case State::Step::trailer:
        if (!s.trailer()) return true;
        if (s.bad_trailer) return false;
        s.step = s.wrap == State::Wrap::gzip ? State::Step::between : State::Step::done;
        break;
      case State::Step::between:
        // Another gzip member may follow; anything else after the end is ignored. Whether it is a
        // member can take two bytes to tell, and they may arrive in different reads.
        if (s.left() == 0 || (s.left() == 1 && s.here()[0] == 0x1f)) return true;
        s.step =
            s.here()[0] == 0x1f && s.here()[1] == 0x8b ? State::Step::header : State::Step::done;
        break;
      case State::Step::done:
        return true;
    }
  }
}

}  // namespace net::detail
