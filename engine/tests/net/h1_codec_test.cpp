// The answer's head and chunk framing are written by hand for speed; they must stay the bytes Beast
// writes for the same message.
#include "net/h1_codec.hpp"

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

TEST(AnswerHead, SameBytesAsBeast) {
  const Fields plain{{"content-type", "application/json"}, {"access-control-allow-origin", "*"}};
  const Fields padded{{"retry-after", "  7 \t"}, {"x-empty", ""}};
  struct Case {
    unsigned status, version;
    const Fields* fields;
    bool keep_alive;
    bool streamed;  // chunked where the version allows, else until the close
    std::size_t length;
  } cases[] = {
      {200, 11, &plain, true, false, 42}, {200, 11, &plain, false, false, 0},
      {200, 10, &plain, true, false, 5},  {200, 10, &plain, false, false, 5},
      {204, 11, &plain, true, false, 0},  {429, 11, &padded, true, false, 3},
      {599, 11, &plain, true, false, 1},  {200, 11, &plain, true, true, 0},
      {200, 10, &plain, true, true, 0},   {503, 11, &padded, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " HTTP/" << c.version << " keep-alive "
                                    << c.keep_alive << " streamed " << c.streamed);
    std::ostringstream beast;
    std::string ours;
    if (!c.streamed) {
      http::response<http::string_body> out{static_cast<http::status>(c.status), c.version};
      for (const auto& h : *c.fields) out.insert(h.name, h.value);
      out.body() = std::string(c.length, 'x');
      out.keep_alive(c.keep_alive);
      out.prepare_payload();
      beast << out.base();
      ours = net::h1::answer_head(c.status, c.version, *c.fields, c.keep_alive, c.length, false);
    } else {
      const bool chunked = c.version == 11;
      http::response<http::empty_body> out{static_cast<http::status>(c.status), c.version};
      for (const auto& h : *c.fields) out.insert(h.name, h.value);
      out.keep_alive(c.keep_alive && chunked);
      out.chunked(chunked);
      beast << out.base();
      ours = net::h1::answer_head(c.status, c.version, *c.fields, c.keep_alive && chunked,
                                  std::nullopt, chunked);
    }
    EXPECT_EQ(ours, beast.str());
  }
  // A field that would end the head early is left out, wherever in a long or short name or value
  // the break stands.
  const Fields broken{{"x-a", "1\r\nx-injected: 2"},
                      {"x-b", "2"},
                      {"x-c\n", "3"},
                      {"x-d", "0123456789abcdef\r"},
                      {"x-e", "0123456\n89abcdefgh"},
                      {"x-f-long-name\r", "4"},
                      {"x-g", "a value of 23 bytes, ok"}};
  EXPECT_EQ(
      net::h1::answer_head(200, 11, broken, true, 0, false),
      "HTTP/1.1 200 OK\r\nx-b: 2\r\nx-g: a value of 23 bytes, ok\r\nContent-Length: 0\r\n\r\n");
}

TEST(FieldText, EveryBreakIsFoundWhereverItStands) {
  // The scan reads eight bytes at a time with an overlapping tail: a break at any place of any
  // length is found, a NUL only where it is asked about, and high bytes (UTF-8) are no break.
  for (std::size_t n = 1; n <= 25; ++n) {
    const std::string clean(n, '\xe4');
    EXPECT_FALSE(net::h1::breaks_line(clean, true)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (char c : {'\r', '\n', '\0'}) {
        std::string text = clean;
        text[at] = c;
        EXPECT_TRUE(net::h1::breaks_line(text, true)) << n << " " << at << " " << int(c);
        EXPECT_EQ(net::h1::breaks_line(text), c != '\0') << n << " " << at << " " << int(c);
      }
    }
  }
  EXPECT_FALSE(net::h1::breaks_line(""));
}

TEST(ChunkFraming, SameBytesAsBeast) {
  for (std::size_t size : {std::size_t{1}, std::size_t{9}, std::size_t{10}, std::size_t{15},
                           std::size_t{16}, std::size_t{255}, std::size_t{4096}, std::size_t{65535},
                           std::size_t{1} << 20, std::size_t{0xfedcba98}, ~std::size_t{0}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(net::h1::ChunkSize(size).text(),
              boost::beast::buffers_to_string(http::chunk_header(size)));
  }
  // A copy keeps its own text.
  const net::h1::ChunkSize a(0x2a);
  const net::h1::ChunkSize b = a;
  EXPECT_EQ(b.text(), "2a\r\n");
  EXPECT_EQ(net::h1::kChunkEnd, boost::beast::buffers_to_string(http::chunk_crlf()));
  EXPECT_EQ(net::h1::kLastChunk, boost::beast::buffers_to_string(http::make_chunk_last()));
}

}  // namespace
