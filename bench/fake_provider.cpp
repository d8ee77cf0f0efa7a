// A fast fake model provider for benchmarks and manual fault drills. It answers the four dialects'
// generation endpoints (OpenAI chat completions and responses, Anthropic messages, Gemini
// generateContent / streamGenerateContent), streamed or not, with replies built once at start-up
// so that it costs far less per request than anything placed in front of it.
//
// Every streamed text event carries the provider's monotonic clock ("T~<nanoseconds>~") so a load
// driver on the same machine can tell how long the event took to reach it.
//
// Listens on 127.0.0.1 only; prints the port it got on the first line of standard output.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "listen.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using std::chrono::milliseconds;

// Answers model requests with canned replies and can delay, fail, cut off or withhold them on
// demand. main turns the arguments into Options, and Provider builds its Content from them once.
// accept_loop then starts one session per connection, which reads requests in turn, has classify
// name the dialect and uses that as the index of the prepared text. Sessions share the one
// Provider: its options and content do not change after construction, and its request counter is
// atomic. Awaiting with kTuple returns the error code as a value instead of throwing, so each
// await is followed by its own check where failure matters.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The defaults inject no fault: zero durations, status 200 and reset_after -1 all mean off. A
// reset_after of 0 is a real setting and resets a stream before its first text event.
struct Options {
  std::uint16_t port = 0;
  unsigned threads = 2;
  milliseconds latency{0};        // before the reply's head
  unsigned events = 64;           // text events of a stream
  milliseconds pace{0};           // between two stream events
  std::size_t body_bytes = 1024;  // text of a reply that is not streamed
  std::size_t event_bytes = 16;   // text of one stream event besides its time stamp
  unsigned status = 200;          // an error status to answer with instead of a reply
  unsigned error_every = 1;       // with --status: every n-th request fails, the others succeed
  unsigned retry_after = 0;       // seconds, sent with error answers when not 0
  long reset_after = -1;          // reset the connection after this many events (or half the body)
  milliseconds slow_head{0};      // the head goes out one byte at a time, this long apart
  bool hang = false;              // read the request, never answer
  bool endless = false;           // a stream that never ends
};

void usage() {
  std::fputs(
      "usage: fake_provider [options]\n"
      "  --port N            listen on 127.0.0.1:N (0 = any free port; printed on stdout)\n"
      "  --threads N         I/O threads (default 2)\n"
      "  --latency-ms N      wait before answering\n"
      "  --events N          text events per stream (default 64)\n"
      "  --pace-ms N         wait between stream events\n"
      "  --body-bytes N      reply text size when not streamed (default 1024)\n"
      "  --event-bytes N     text per stream event besides its time stamp (default 16)\n"
      "  --status N          answer with this error status ...\n"
      "  --error-every N     ... on every N-th request only (default 1: all)\n"
      "  --retry-after N     send Retry-After: N with error answers\n"
      "  --reset-after N     reset the connection after N stream events (or half a body)\n"
      "  --slow-head-ms N    send the reply head one byte every N ms\n"
      "  --hang              never answer\n"
      "  --endless           streams never end\n",
      stderr);
}

// Returns false on an unknown option, a missing value or a value that is not wholly a decimal
// integer. `o` may be partly filled by then. A repeated option takes its last value.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--hang") {
      o.hang = true;
      continue;
    }
    if (a == "--endless") {
      o.endless = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    long long v = 0;
    std::string_view s = argv[++i];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first character that is no digit, so the end has to be
    // checked too: "10ms" would otherwise pass as 10.
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    // Thread counts and error intervals below 1 are raised to 1. session divides by error_every,
    // so it must never be zero.
    if (a == "--port")
      o.port = static_cast<std::uint16_t>(v);
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(v < 1 ? 1 : v);
    else if (a == "--latency-ms")
      o.latency = milliseconds(v);
    else if (a == "--events")
      o.events = static_cast<unsigned>(v);
    else if (a == "--pace-ms")
      o.pace = milliseconds(v);
    else if (a == "--body-bytes")
      o.body_bytes = static_cast<std::size_t>(v);
    else if (a == "--event-bytes")
      o.event_bytes = static_cast<std::size_t>(v);
    else if (a == "--status")
      o.status = static_cast<unsigned>(v);
    else if (a == "--error-every")
      o.error_every = static_cast<unsigned>(v < 1 ? 1 : v);
    else if (a == "--retry-after")
      o.retry_after = static_cast<unsigned>(v);
    else if (a == "--reset-after")
      o.reset_after = static_cast<long>(v);
    else if (a == "--slow-head-ms")
      o.slow_head = milliseconds(v);
    else
      return false;
  }
  return true;
}

// The first four values serve as indexes 0 to 3 into Content's arrays, so their order must match
// the order there. models and unknown have no slot and must be dealt with before such a cast.
enum class Dialect { chat, responses, anthropic, gemini, models, unknown };

// The monotonic clock does not jump when the wall clock is set, and processes on one machine read
// the same one, so a stamp can be subtracted from a reading taken elsewhere.
std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Returns exactly n bytes by cutting the last repeat: 120 is 50 + 50 + 20. The words hold no
// quotes, backslashes or control characters, so the result can be pasted into a JSON string
// without escaping.
std::string filler(std::size_t n) {
  static constexpr std::string_view kWords = "lorem ipsum dolor sit amet consectetur adipiscing ";
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += kWords.substr(0, std::min(kWords.size(), n - s.size()));
  return s;
}

// Everything a reply needs that does not change between requests.
struct Content {
  std::string reply[4];  // non-streamed reply bodies by dialect
  std::string error[4];  // error bodies by dialect
  std::string models;
  // Stream frames: each text event is prefix + stamp + suffix.
  std::string open[4];
  // The prefix stops inside an open JSON string, right after "T~"; the suffix starts with the
  // second "~", closes the string and the object, and adds the blank line that ends the event.
  // Only the digits between them are made per event.
  std::string event_prefix[4];
  std::string event_suffix[4];
  std::string close[4];

  // JSON is put together as plain text here, so whatever is inserted must already be valid at that
  // spot.
  explicit Content(const Options& o) {
    const std::string text = filler(o.body_bytes);
    const std::string ev_text = filler(o.event_bytes);
    // A rough count of one token per four bytes, plus one so that it is never zero: 1024 bytes
    // give 257.
    const std::string usage_out = std::to_string(o.body_bytes / 4 + 1);
    reply[0] =
        R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":")" +
        text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":)" +
        usage_out + R"(,"total_tokens":)" + usage_out + "}}";
    reply[1] =
        R"({"id":"resp_bench","object":"response","created_at":1700000000,"status":"completed","model":"bench","output":[{"type":"message","id":"msg_bench","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" +
        text + R"(","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":)" + usage_out +
        R"(,"total_tokens":)" + usage_out + "}}";
    reply[2] =
        R"({"id":"msg_bench","type":"message","role":"assistant","model":"bench","content":[{"type":"text","text":")" +
        text +
        R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":)" +
        usage_out + "}}";
    reply[3] =
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text +
        R"("}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":)" +
        usage_out + R"(,"totalTokenCount":)" + usage_out + R"(},"modelVersion":"bench"})";
    error[0] = error[1] =
        R"({"error":{"message":"fake provider error","type":"server_error","code":null}})";
    error[2] = R"({"type":"error","error":{"type":"api_error","message":"fake provider error"}})";
    // Of the error bodies only this one repeats the HTTP status, so it depends on the options.
    error[3] = R"({"error":{"code":)" + std::to_string(o.status) +
               R"(,"message":"fake provider error","status":"UNAVAILABLE"}})";
    models =
        R"({"object":"list","data":[{"id":"bench","object":"model","created":0,"owned_by":"bench"}]})";

    open[0] = "";
    event_prefix[0] =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench","choices":[{"index":0,"delta":{"content":"T~)";
    event_suffix[0] = "~" + ev_text +
                      R"("},"finish_reason":null}]})"
                      "\n\n";
    // Usage counts one token per text event: 64 events give 64 completion tokens and, with the 12
    // of the prompt, 76 in total.
    close[0] =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":)" +
        std::to_string(o.events) + R"(,"total_tokens":)" + std::to_string(o.events + 12) +
        "}}\n\ndata: [DONE]\n\n";

    open[1] =
        "event: response.created\n"
        R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_bench","object":"response","created_at":1700000000,"status":"in_progress","model":"bench","output":[]}})"
        "\n\n"
        "event: response.output_item.added\n"
        R"(data: {"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"message","id":"msg_bench","status":"in_progress","role":"assistant","content":[]}})"
        "\n\n"
        "event: response.content_part.added\n"
        R"(data: {"type":"response.content_part.added","sequence_number":2,"item_id":"msg_bench","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})"
        "\n\n";
    event_prefix[1] =
        "event: response.output_text.delta\n"
        R"(data: {"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_bench","output_index":0,"content_index":0,"delta":"T~)";
    event_suffix[1] = "~" + ev_text +
                      R"("})"
                      "\n\n";
    close[1] =
        "event: response.output_item.done\n"
        R"(data: {"type":"response.output_item.done","sequence_number":4,"output_index":0,"item":{"type":"message","id":"msg_bench","status":"completed","role":"assistant","content":[]}})"
        "\n\n"
        "event: response.completed\n"
        R"(data: {"type":"response.completed","sequence_number":5,"response":{"id":"resp_bench","object":"response","created_at":1700000000,"status":"completed","model":"bench","output":[],"usage":{"input_tokens":12,"output_tokens":)" +
        std::to_string(o.events) + R"(,"total_tokens":)" + std::to_string(o.events + 12) +
        "}}}\n\n";

    // The message and its content block are opened here and closed in reverse order by close[2].
    // The block index 0 must agree in the opening, the deltas and the closing.
    open[2] =
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"bench","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})"
        "\n\n"
        "event: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n";
    event_prefix[2] =
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"T~)";
    event_suffix[2] = "~" + ev_text +
                      R"("}})"
                      "\n\n";
    close[2] =
        "event: content_block_stop\n"
        R"(data: {"type":"content_block_stop","index":0})"
        "\n\n"
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":)" +
        std::to_string(o.events) +
        "}}\n\n"
        "event: message_stop\n"
        R"(data: {"type":"message_stop"})"
        "\n\n";

    open[3] = "";
    event_prefix[3] = R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"T~)";
    event_suffix[3] = "~" + ev_text +
                      R"("}]},"index":0}],"modelVersion":"bench"})"
                      "\n\n";
    // The last frame carries empty text with the finish reason and usage. No end marker follows
    // it; the end of the HTTP body ends the stream.
    close[3] =
        R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":)" +
        std::to_string(o.events) + R"(,"totalTokenCount":)" + std::to_string(o.events + 12) +
        R"(},"modelVersion":"bench"})"
        "\n\n";
  }
};

// Only the end of the path counts, so any prefix works: "/v1/chat/completions?x=1" is chat. The
// method matters for the model list alone; a POST to "/models" is unknown.
Dialect classify(std::string_view target, http::verb method) {
  // The query goes first, or a target such as "...:streamGenerateContent?alt=sse" would not match
  // by its ending.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (method == http::verb::get && target.ends_with("/models")) return Dialect::models;
  if (target.ends_with("/chat/completions")) return Dialect::chat;
  if (target.ends_with("/responses")) return Dialect::responses;
  if (target.ends_with("/messages")) return Dialect::anthropic;
  if (target.ends_with(":generateContent") || target.ends_with(":streamGenerateContent"))
    return Dialect::gemini;
  return Dialect::unknown;
}

// The body asks for a stream; a plain search is enough for the bodies clients send.
bool wants_stream(std::string_view target, std::string_view body) {
  // Gemini asks for a stream by the method name in the path, so its body need not say so.
  if (target.find(":streamGenerateContent") != std::string_view::npos) return true;
  for (std::string_view pat :
       {std::string_view(R"("stream":true)"), std::string_view(R"("stream": true)")})
    if (body.find(pat) != std::string_view::npos) return true;
  return false;
}

// Frames bytes as one HTTP chunk: hexadecimal size, line break, data, line break. 26 bytes start
// with "1a". An empty input would yield "0" and a blank line, which is the mark that ends the
// whole body, so callers must not pass one.
std::string chunk(std::string_view bytes) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + bytes.size() + 2);
  out.append(size, static_cast<std::size_t>(n));
  out.append(bytes);
  out += "\r\n";
  return out;
}

// One instance serves all connections on all threads, and must outlive every session since
// accept_loop holds it by reference.
class Provider {
 public:
  Provider(const Options& o) : opt_(o), content_(o) {}

  const Options& options() const { return opt_; }

  // Serves one connection, one request at a time, and owns its socket: returning closes it. It
  // ends when a read or write fails, when the client asked not to keep the connection, or after a
  // deliberate hang or reset.
  asio::awaitable<void> session(tcp::socket s) {
    // Without this, small stream events could be held back to be merged, which would distort the
    // delays measured from their stamps.
    s.set_option(tcp::no_delay(true));
    // Lives across requests because one read may already take in the start of the next request.
    boost::beast::flat_buffer buf;
    asio::steady_timer timer(s.get_executor());
    std::string out;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raised well above the parser's defaults for large prompts. A request beyond either limit
      // fails the read, and the connection closes without an answer.
      parser.body_limit(64u * 1024u * 1024u);
      parser.header_limit(256u * 1024u);
      auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
      (void)n;
      // A client that closes its connection between requests also ends up here.
      if (ec) co_return;
      const auto& req = parser.get();
      const bool keep = req.keep_alive();
      // Counted over all connections and before the kind of request is known, so model-list and
      // unknown requests use up numbers too. With --error-every 3, requests 3, 6 and 9 fail if
      // they are generation requests.
      const std::uint64_t nth = ++requests_;
      const Dialect d = classify(req.target(), req.method());

      // Delays every kind of answer, the 404 included.
      if (opt_.latency.count() > 0) {
        timer.expires_after(opt_.latency);
        co_await timer.async_wait(kTuple);
      }
      if (opt_.hang) {
        // Wait for the client to give up.
        char byte;
        // Completes when the client closes or sends more; the connection ends in both cases, so
        // the result is not looked at.
        co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
        co_return;
      }

      out.clear();
      // unknown and models are handled first, which leaves only dialects that are valid array
      // indexes for the branches below.
      if (d == Dialect::unknown) {
        head(out, 404, "application/json", 2, false, keep);
        out += "{}";
        if (!co_await send_head_and(s, timer, out, 0)) co_return;
      } else if (d == Dialect::models) {
        head(out, 200, "application/json", content_.models.size(), false, keep);
        out += content_.models;
        if (!co_await send_head_and(s, timer, out, 0)) co_return;
      } else if (opt_.status != 200 && nth % opt_.error_every == 0) {
        const auto& body = content_.error[static_cast<int>(d)];
        head(out, opt_.status, "application/json", body.size(), false, keep);
        out += body;
        if (!co_await send_head_and(s, timer, out, 0)) co_return;
      } else if (wants_stream(req.target(), req.body())) {
        if (!co_await stream(s, timer, static_cast<int>(d), keep)) co_return;
      } else {
        const auto& body = content_.reply[static_cast<int>(d)];
        head(out, 200, "application/json", body.size(), false, keep);
        // Taken before the body is added, so that the cut below falls in the body and never in the
        // head.
        const std::size_t head_size = out.size();
        out += body;
        // The head still announces the full length: of a 1000-byte body 500 bytes are sent before
        // the reset, so the client sees a truncated reply. The number of events given does not
        // matter here, only that it is not negative.
        if (opt_.reset_after >= 0) {
          out.resize(head_size + body.size() / 2);
          co_await send_head_and(s, timer, out, head_size);
          reset(s);
          co_return;
        }
        if (!co_await send_head_and(s, timer, out, head_size)) co_return;
      }
      if (!keep) co_return;
    }
  }

 private:
  // Appends to `out`, so the caller clears it first. `length` is ignored for a chunked reply and
  // must otherwise equal the size of the body that follows.
  void head(std::string& out, unsigned status, std::string_view type, std::size_t length,
            bool chunked, bool keep) const {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += status == 200 ? " OK\r\n" : " Error\r\n";
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n";
    } else {
      out += "Content-Length: ";
      out += std::to_string(length);
      out += "\r\n";
    }
    // Applies to every status other than 200, so the 404 for an unknown path carries it too.
    if (status != 200 && opt_.retry_after > 0) {
      out += "Retry-After: ";
      out += std::to_string(opt_.retry_after);
      out += "\r\n";
    }
    // HTTP/1.1 connections persist by default; only closing has to be announced.
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";
  }

  // Writes `out`, whose first `head_size` bytes are the head (0: the head is not set apart, it is
  // the whole start of `out` up to the blank line).
  asio::awaitable<bool> send_head_and(tcp::socket& s, asio::steady_timer& timer,
                                      const std::string& out, std::size_t head_size) {
    std::size_t from = 0;
    if (opt_.slow_head.count() > 0) {
      // The first blank line ends the head, and the 4 counts its bytes in. `out` must therefore
      // hold a complete head, though body bytes may follow it.
      if (head_size == 0) head_size = out.find("\r\n\r\n") + 4;
      // One write and one wait per byte: a 120-byte head at 50 ms takes about 6 seconds. `from` is
      // left at the first byte not yet sent.
      for (; from < head_size; ++from) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(out.data() + from, 1), kTuple);
        (void)n;
        if (ec) co_return false;
        timer.expires_after(opt_.slow_head);
        co_await timer.async_wait(kTuple);
      }
    }
    // Sends what the slow loop left over, or everything when that loop did not run.
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(out.data() + from, out.size() - from), kTuple);
    (void)n;
    co_return !ec;
  }

  // Sends one chunked event stream. True means it was finished and the connection can take another
  // request; false means a write failed or the connection was reset.
  asio::awaitable<bool> stream(tcp::socket& s, asio::steady_timer& timer, int d, bool keep) {
    std::string out;
    head(out, 200, "text/event-stream", 0, true, keep);
    // Chat and Gemini have no opening frames, and an empty chunk would end the body at once.
    if (!content_.open[d].empty()) out += chunk(content_.open[d]);
    // With nothing to wait for, the whole stream is gathered and written in one go, which saves a
    // write per event. Stamps then tell when an event was put together, not when it was written.
    // An endless stream must not be gathered, as it would never be sent and the buffer would grow
    // without limit.
    const bool batch = opt_.pace.count() == 0 && !opt_.endless && opt_.slow_head.count() == 0;
    if (!batch) {
      if (!co_await send_head_and(s, timer, out, 0)) co_return false;
      // The head and opening are out already; keeping them would send them again with the first
      // event.
      out.clear();
    }
    std::string ev;
    char stamp[24];
    for (unsigned i = 0; opt_.endless || i < opt_.events; ++i) {
      // Checked before event i is made: with 3, events 0, 1 and 2 are produced and the reset comes
      // at i = 3. If the number is at least the stream's event count, it is never reached and the
      // stream ends normally.
      if (opt_.reset_after >= 0 && static_cast<long>(i) == opt_.reset_after) {
        // When gathering, the head and the events so far are still in `out` and have to be written
        // first. Otherwise `out` is already empty here.
        if (!out.empty()) co_await asio::async_write(s, asio::buffer(out), kTuple);
        reset(s);
        co_return false;
      }
      // The wait comes before every text event, the first included: 64 events at 10 ms take at
      // least 640 ms.
      if (!batch && opt_.pace.count() > 0) {
        timer.expires_after(opt_.pace);
        co_await timer.async_wait(kTuple);
      }
      // Read after the wait, so the pace does not count as delay. to_chars writes no terminator,
      // hence the use of `end`; 24 bytes are enough for the 20 digits of the largest 64-bit value.
      const auto [end, ec] = std::to_chars(stamp, stamp + sizeof stamp, now_ns());
      (void)ec;
      ev.assign(content_.event_prefix[d]);
      ev.append(stamp, end);
      ev.append(content_.event_suffix[d]);
      out += chunk(ev);
      if (!batch) {
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple);
        (void)n;
        if (wec) co_return false;
        out.clear();
      }
    }
    out += chunk(content_.close[d]);
    // The zero-size chunk ends the body, so the client knows the reply is complete while the
    // connection stays open.
    out += "0\r\n\r\n";
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple);
    (void)n;
    co_return !wec;
  }

  // Ends the connection with a TCP reset instead of an orderly close.
  static void reset(tcp::socket& s) {
    boost::system::error_code ignored;
    // Lingering for zero seconds makes close drop unsent data and send a reset, so it must be set
    // before the close. Errors are ignored because the socket is given up in any case.
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  Options opt_;
  Content content_;
  // Atomic because sessions on different threads count at the same time.
  std::atomic<std::uint64_t> requests_{0};
};

// Accepts until the acceptor is cancelled or closed, which shows as operation_aborted. Other
// errors concern a single attempt and the loop goes on.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Provider& provider) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // The session runs on the acceptor's own executor and is detached, so the loop can accept the
    // next connection without waiting for it.
    asio::co_spawn(acceptor.get_executor(), provider.session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    usage();
    return 2;
  }
  Provider provider(opt);
  // `provider` lives on main's stack and the callback refers to it, so it stays valid while this
  // call runs. The callback's number is ignored because all acceptors share the one provider.
  return bench::serve_on_threads(
      "fake_provider", opt.port, opt.threads,
      [&](tcp::acceptor& acc, unsigned) { return accept_loop(acc, provider); });
}
