#include "net/h1.hpp"

#include "common/pool_allocator.hpp"
#include "common/spare_buffer.hpp"
#include "net/h1_codec.hpp"
#include "net/h1_lines.hpp"
#include "net/inflate.hpp"
#include "net/write.hpp"
#include "util/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// Not every system's <unistd.h> declares it (macOS does not).
extern char** environ;

namespace net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// One socket read; a read that fills it leaves the rest in the kernel until the reader asks again.
constexpr std::size_t kReadSize = 64 * 1024;
// Decoded bytes handed out per read of a compressed body.
constexpr std::size_t kDecodeStep = 64 * 1024;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entry of a no-proxy list that surely exempts `host`: "*", the host itself or a domain above
// it. Anything less certain (ports, address ranges) counts as no exemption, so the library,
// which knows every form, decides.
bool exempted(std::string_view list, std::string_view host) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = util::trim(list.substr(at, end - at));
    at = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (util::ascii_iequals(entry, host)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        util::ascii_iequals(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

}  // namespace

bool environment_proxy_applies(std::string_view host) {
  // Asked for every request sent: one pass over the environment finds what six lookups would, each
  // name's first entry as getenv gives it.
  static constexpr std::string_view kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                                "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  const char* found[std::size(kNames)] = {};
  for (char** e = environ; e && *e; ++e) {
    const char* entry = *e;
    const char c = entry[0];
    if (c != 'h' && c != 'H' && c != 'a' && c != 'A' && c != 'n' && c != 'N') continue;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const std::string_view name = kNames[i];
      if (entry[0] == name[0] && entry[1] == name[1] && !found[i] &&
          std::strncmp(entry + 2, name.data() + 2, name.size() - 2) == 0 &&
          entry[name.size()] == '=')
        found[i] = entry + name.size() + 1;
    }
  }
  const bool any = std::any_of(found, found + 4, [](const char* v) { return v && *v; });
  if (!any) return false;
  const char* no = found[4];
  if (!no || !*no) no = found[5];
  return !(no && exempted(no, host));
}

namespace {

// The target a URL names, before the process environment is asked about proxies.
std::optional<H1Target> parse_target(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  if (!util::ascii_iequals(url.scheme(), "http") || url.has_userinfo() || !url.has_authority())
    return std::nullopt;
  H1Target t;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      t.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name: {
      std::string_view name = url.encoded_host();
      if (name.empty() || name.find('%') != std::string_view::npos) return std::nullopt;
      t.host.assign(name);
      break;
    }
    default:
      return std::nullopt;
  }
  t.port = url.has_port() ? std::string(url.port()) : std::string("80");
  t.port_number = url.has_port() ? url.port_number() : 80;
  if (url.has_port() && (t.port.empty() || url.port_number() == 0)) return std::nullopt;
  t.host_header.assign(url.encoded_host_address());
  if (url.host_type() == boost::urls::host_type::ipv6) t.host_header = "[" + t.host_header + "]";
  if (t.port != "80") t.host_header += ":" + t.port;
  std::string_view path = url.encoded_path();
  t.target.assign(path.empty() ? std::string_view("/") : path);
  if (url.has_query()) {
    t.target += '?';
    t.target += url.encoded_query();
  }
  for (char c : t.target)
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0') return std::nullopt;
  t.key = t.host + "|" + t.port;
  return t;
}

}  // namespace

std::shared_ptr<const H1Target> h1_target(const Request& request, const ClientOptions& options) {
  if (!options.proxy.empty() || !request.resolve.empty() || request.follow_redirects)
    return nullptr;
  // A shard sends to the same few addresses over and over: the last URL's target is kept per
  // thread. The environment is asked every time, as a proxy variable may change meanwhile.
  struct Last {
    std::string url;
    std::shared_ptr<const H1Target> target;
  };
  thread_local std::optional<Last> last;
  if (!last || last->url != request.url) {
    auto parsed = parse_target(request.url);
    last =
        Last{request.url, parsed ? std::make_shared<const H1Target>(std::move(*parsed)) : nullptr};
  }
  if (!last->target || environment_proxy_applies(last->target->host)) return nullptr;
  return last->target;
}

// ---- the pool ----

struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}
  tcp::socket sock;
  boost::beast::flat_buffer buf;
  std::string head;  // the request head being written
  std::string key;
  Clock::time_point idle_since;
  std::uint64_t id = 0;
  bool watched = false;  // the idle watch is queued
  char probe = 0;        // where the idle watch reads to
};

// How long a connection lies idle before it is watched for the server's close. Under load a
// connection is taken again within microseconds, and a watch queued and cancelled for each request
// would cost a system call and a completion every time; a close the server sends meanwhile is met
// by the next request, which then goes out once more on a new connection.
constexpr std::chrono::seconds kWatchAfter{1};

struct H1Pool : std::enable_shared_from_this<H1Pool> {
  H1Pool(asio::any_io_executor e, const ClientOptions& o) : ex(e), options(o), timer(e) {}
  ~H1Pool() { timer.cancel(); }

  std::unique_ptr<Conn> take(const std::string& key);
  void give(std::unique_ptr<Conn> conn);
  void watch(Conn& conn);
  void idle_event(std::uint64_t id, error_code ec);
  // Arms the one timer for `due` unless it already fires no later.
  void want(Clock::time_point due);
  void fire();

  asio::any_io_executor ex;
  ClientOptions options;
  asio::steady_timer timer;
  bool armed = false;
  // Idle connections, the most recently used last.
  std::vector<std::unique_ptr<Conn>> idle;
  H1Exchange* live = nullptr;  // exchanges under way, linked through their own fields
  std::uint64_t next_id = 1;
  std::uint64_t pauses = 0;
};

// ---- one exchange ----

// The error for a line of an answer's framing past its bound.
constexpr auto kLineTooLong = http::error::buffer_overflow;

class Parser final : public http::basic_parser<false> {
 public:
  explicit Parser(H1Exchange& x) : held(h1::kMaxHeadBytes), x_(x) {
    header_limit(static_cast<std::uint32_t>(h1::kMaxHeadBytes));
    body_limit(boost::none);
    eager(true);
    // Room for what an answer usually carries, taken at once instead of growing by one, two, four.
    headers.reserve(8);
  }
  int status = 0;
  Headers headers;
  // What the parser holds of a chunk's size line or the trailer, and whether it consumed anything
  // since that was last looked at.
  h1::HeldLines held;
  bool moved = false;
  // What the parser is being given: the views it hands to the callbacks point into it.
  std::string_view input;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int, error_code& ec) override {
    if (reason.size() > h1::kMaxLineBytes) ec = kLineTooLong;
    status = code;
  }
  // Also called for the fields of a trailer. Beast counts its head limit from the first field it
  // could not take whole, past the fields it already handed over: the head's bound is kept here.
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    const std::size_t line = name.size() + value.size();
    if (line > h1::kMaxLineBytes) {
      ec = kLineTooLong;
      return;
    }
    if (line + 4 > head_left_) {
      ec = http::error::header_limit;
      return;
    }
    head_left_ -= line + 4;
    headers.emplace_back(util::lower_ascii(trim_ows(std::string_view(name.data(), name.size()))),
                         std::string(trim_ows(std::string_view(value.data(), value.size()))));
  }
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override;
  // A size line that came whole is held to the same bound as one still arriving. The last chunk
  // comes with its whole trailer, which follows its size line in the input.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            error_code& ec) override {
    if (extensions.size() > h1::kMaxLineBytes)
      ec = kLineTooLong;
    else if (size == 0 && !h1::trailer_fits(trailer_after(extensions)))
      ec = kLineTooLong;
  }
  // The trailer that follows the last chunk's size line, whose extensions end at `extensions`.
  std::string_view trailer_after(boost::beast::string_view extensions) const {
    const char* at = extensions.data() + extensions.size();
    const char* const end = input.data() + input.size();
    const std::less<const char*> before;
    if (before(at, input.data()) || before(end, at)) return {};
    const std::string_view rest(at, static_cast<std::size_t>(end - at));
    const std::size_t lf = rest.find('\n');
    return lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  H1Exchange& x_;
  std::size_t head_left_ = h1::kMaxHeadBytes;
};

struct H1Exchange {
  enum class Fired : std::uint8_t { none, connect, head, read, total };

  H1Exchange(std::shared_ptr<H1Pool> p, std::string u) : pool(std::move(p)), url(std::move(u)) {
    next = pool->live;
    if (next) next->prev = this;
    pool->live = this;
  }
  ~H1Exchange() {
    if (prev)
      prev->next = next;
    else
      pool->live = next;
    if (next) next->prev = prev;
  }
  H1Exchange(const H1Exchange&) = delete;
  H1Exchange& operator=(const H1Exchange&) = delete;

  // Ends the wait in progress, if any, for the deadline that passed.
  void expire(Fired which) {
    fired = which;
    connect_due.reset();
    head_due.reset();
    read_due.reset();
    total_due.reset();
    if (conn) {
      error_code ec;
      conn->sock.cancel(ec);
    }
    if (resolving) resolving->cancel();
  }
  std::optional<Clock::time_point> earliest(Fired& which) const {
    std::optional<Clock::time_point> out;
    auto consider = [&](const std::optional<Clock::time_point>& due, Fired w) {
      if (due && (!out || *due < *out)) {
        out = due;
        which = w;
      }
    };
    consider(connect_due, Fired::connect);
    consider(head_due, Fired::head);
    consider(read_due, Fired::read);
    consider(total_due, Fired::total);
    return out;
  }
  void set_due(std::optional<Clock::time_point>& slot, Clock::time_point due) {
    slot = due;
    pool->want(due);
  }

  // `code` numbers the failure as the library would (0: no such code), so both paths read alike.
  Error error(ErrorKind kind, std::string text, int code = 0) const {
    return Error{kind, code, std::move(text), url};
  }
  // The error of an operation that ended with `ec`.
  Error failure(error_code ec, std::string_view doing, int code = 0) const {
    switch (fired) {
      case Fired::connect:
        return Error{ErrorKind::timeout, 28,
                     fmt::format("Connection timed out after {} milliseconds",
                                 pool->options.connect_timeout.count()),
                     url};
      case Fired::head:
        return error(ErrorKind::deadline, "no response head before the deadline");
      case Fired::read:
        return error(ErrorKind::deadline, "no data before the deadline");
      case Fired::total:
        return Error{ErrorKind::timeout, 28,
                     fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                 total_ms.count(), received),
                     url};
      case Fired::none:
        break;
    }
    if (ec == asio::error::operation_aborted)
      return error(ErrorKind::cancelled, "request cancelled");
    return error(ErrorKind::other, fmt::format("{}: {}", doing, ec.message()), code);
  }

  // Feeds what the connection's buffer holds to the parser; false on a parse failure, or when what
  // the parser holds back of a line once the head is read outgrows the line's bound.
  bool parse(error_code& ec) {
    auto& buf = conn->buf;
    while (buf.size() > 0 && !parser->is_done()) {
      parser->input = {static_cast<const char*>(buf.data().data()), buf.size()};
      std::size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (used != 0) parser->moved = true;
      if (ec == http::error::need_more) {
        ec = {};
        if (!parser->is_header_done()) return true;
        const auto held = buf.cdata();
        if (!parser->held.fit({static_cast<const char*>(held.data()), held.size()},
                              parser->moved)) {
          ec = kLineTooLong;
          return false;
        }
        parser->moved = false;
        return true;
      }
      if (ec) return false;
      // A final answer after interim ones (100 Continue): a fresh parser reads it.
      if (parser->is_header_done() && parser->status >= 100 && parser->status < 200 &&
          parser->status != 101 && parser->is_done()) {
        parser.emplace(*this);
        if (skip_body) parser->skip(true);
      }
    }
    return true;
  }
  bool head_ready() const {
    return parser->is_header_done() &&
           !(parser->status >= 100 && parser->status < 200 && parser->status != 101);
  }

  // Reads more from the socket; false with `err` set on failure, false without at the clean end
  // of a body that runs to the end of the connection.
  asio::awaitable<bool> read_more(std::optional<Error>& err, std::string_view doing) {
    auto& buf = conn->buf;
    auto [ec, n] = co_await conn->sock.async_read_some(buf.prepare(kReadSize), tuple);
    if (fired != Fired::none) {
      err = failure(ec, doing, CURLE_RECV_ERROR);
      co_return false;
    }
    if (ec == asio::error::eof && parser->is_header_done() && parser->need_eof()) {
      error_code pec;
      parser->put_eof(pec);
      keep = false;
      if (pec)
        err = error(ErrorKind::other, "transfer closed with outstanding read data remaining",
                    CURLE_PARTIAL_FILE);
      co_return false;
    }
    if (ec) {
      err = ec == asio::error::eof
                ? (parser->is_header_done()
                       ? error(ErrorKind::other,
                               "transfer closed with outstanding read data remaining",
                               CURLE_PARTIAL_FILE)
                       : error(ErrorKind::other, "Empty reply from server", CURLE_GOT_NOTHING))
                : failure(ec, doing, CURLE_RECV_ERROR);
      co_return false;
    }
    buf.commit(n);
    received += n;
    if (n == kReadSize) ++pool->pauses;
    co_return true;
  }

  // The answer broke the HTTP rules where `ec` says.
  Error bad_answer(error_code ec) const {
    return error(ErrorKind::other,
                 ec == kLineTooLong ? std::string("Invalid response from server: a line too long")
                                    : "Invalid response from server: " + ec.message(),
                 CURLE_WEIRD_SERVER_REPLY);
  }

  // The connection goes back to the pool after a complete answer it may carry on with.
  void finish_message() {
    if (!conn) return;
    if (keep && parser->keep_alive() && conn->buf.size() == 0 && fired == Fired::none)
      pool->give(std::move(conn));
    else
      conn.reset();
  }

  std::shared_ptr<H1Pool> pool;
  std::string url;
  H1Exchange* prev = nullptr;
  H1Exchange* next = nullptr;

  std::unique_ptr<Conn> conn;
  std::optional<Parser> parser;
  bool skip_body = false;
  bool keep = true;
  tcp::resolver* resolving = nullptr;  // the name look-up under way, if any
  bool ended = false;                  // the reader has had the end or a failure
  bool bad_coding = false;             // a Content-Encoding this path does not decode
  // The answer broke the HTTP rules after the bytes already decoded: the reader gets those first,
  // as the library's path hands over what came before its failure.
  std::optional<Error> broken;
  std::unique_ptr<Inflater> inflater;
  std::string out;               // decoded bytes waiting for the reader
  std::uint64_t received = 0;    // bytes of the answer read from the socket
  std::uint64_t body_bytes = 0;  // of them, body bytes as sent (before decoding)
  std::chrono::milliseconds total_ms{0};
  Fired fired = Fired::none;
  std::optional<Clock::time_point> connect_due, head_due, read_due, total_due;
};

void Parser::on_header_impl(error_code&) {
  if (status >= 100 && status < 200) return;
  if (auto value = find_header(headers, "content-encoding")) {
    auto named = Inflater::parse(*value);
    if (!named.known)
      x_.bad_coding = true;
    else if (named.coding)
      x_.inflater = std::make_unique<Inflater>(*named.coding);
  }
}

std::size_t Parser::on_body_impl(boost::beast::string_view body, error_code&) {
  std::string_view bytes(body.data(), body.size());
  x_.body_bytes += bytes.size();
  if (x_.bad_coding) return bytes.size();
  if (x_.inflater) {
    x_.inflater->feed(bytes);
  } else {
    if (x_.out.empty() && x_.out.capacity() < bytes.size()) x_.out = common::spare_buffer::take();
    x_.out.append(bytes);
  }
  return bytes.size();
}

// ---- pool operations ----

namespace {

// An idle kept connection is fit to carry a request only while the server has neither closed it
// nor sent anything unasked; looking costs one non-blocking peek and writes nothing.
bool still_open(tcp::socket& sock) {
  char byte = 0;
  const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

std::unique_ptr<Conn> H1Pool::take(const std::string& key) {
  const auto now = Clock::now();
  for (std::size_t i = idle.size(); i-- > 0;) {
    if (idle[i]->key != key) continue;
    std::unique_ptr<Conn> conn = std::move(idle[i]);
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - conn->idle_since >= options.idle_timeout) continue;  // closed as it goes
    if (!still_open(conn->sock)) continue;
    if (conn->watched) {
      error_code ec;
      conn->sock.cancel(ec);  // ends the idle watch
      conn->watched = false;
    }
    return conn;
  }
  return nullptr;
}

void H1Pool::give(std::unique_ptr<Conn> conn) {
  conn->idle_since = Clock::now();
  conn->id = next_id++;
  want(conn->idle_since + std::min<Clock::duration>(kWatchAfter, options.idle_timeout));
  idle.push_back(std::move(conn));
  if (idle.size() > std::max<std::size_t>(options.max_connections, 1)) idle.erase(idle.begin());
}

// An idle connection becomes readable only when the server closes it (or misbehaves): either way
// it is closed then, so that a request rarely meets a connection that is already gone. A read, not
// a readiness wait: the read also sees a close that came before it was queued.
void H1Pool::watch(Conn& conn) {
  conn.watched = true;
  conn.sock.async_read_some(asio::buffer(&conn.probe, 1),
                            [weak = weak_from_this(), id = conn.id](error_code ec, std::size_t) {
                              if (auto self = weak.lock()) self->idle_event(id, ec);
                            });
}

void H1Pool::idle_event(std::uint64_t id, error_code ec) {
  if (ec == asio::error::operation_aborted) return;
  for (auto it = idle.begin(); it != idle.end(); ++it)
    if ((*it)->id == id) {
      idle.erase(it);
      return;
    }
}

void H1Pool::want(Clock::time_point due) {
  if (armed && timer.expiry() <= due) return;
  armed = true;
  timer.expires_at(due);
  timer.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->fire();
  });
}

void H1Pool::fire() {
  armed = false;
  const auto now = Clock::now();
  std::optional<Clock::time_point> next_due;
  auto later = [&](Clock::time_point due) { next_due = next_due ? std::min(*next_due, due) : due; };
  for (H1Exchange* x = live; x; x = x->next) {
    H1Exchange::Fired which = H1Exchange::Fired::none;
    auto due = x->earliest(which);
    if (!due) continue;
    if (*due <= now)
      x->expire(which);
    else
      later(*due);
  }
  std::erase_if(idle, [&](const std::unique_ptr<Conn>& c) {
    const auto due = c->idle_since + options.idle_timeout;
    if (due <= now) return true;
    later(due);
    if (!c->watched) {
      if (c->idle_since + kWatchAfter <= now)
        watch(*c);
      else
        later(c->idle_since + kWatchAfter);
    }
    return false;
  });
  if (next_due) want(*next_due);
}

std::shared_ptr<H1Pool> make_h1_pool(asio::any_io_executor executor, const ClientOptions& options) {
  return std::make_shared<H1Pool>(std::move(executor), options);
}

std::uint64_t h1_pauses(const H1Pool& pool) { return pool.pauses; }
std::size_t h1_idle(const H1Pool& pool) { return pool.idle.size(); }

// ---- the exchange ----

namespace {

void tune(tcp::socket& sock, const ClientOptions& o) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = static_cast<int>(o.keepalive.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

asio::awaitable<std::optional<Error>> connect(H1Exchange& x, const H1Target& t) {
  auto& pool = *x.pool;
  x.conn = std::make_unique<Conn>(pool.ex);
  x.conn->key = t.key;
  x.set_due(x.connect_due, Clock::now() + pool.options.connect_timeout);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto address = asio::ip::make_address(t.host, ec);
  const std::uint16_t port = t.port_number;
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(pool.ex);
    x.resolving = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, tuple);
    x.resolving = nullptr;
    if (x.fired != H1Exchange::Fired::none) co_return x.failure(rec, "resolve");
    if (rec) {
      if (rec == asio::error::operation_aborted) co_return x.failure(rec, "resolve");
      co_return Error{ErrorKind::connect, 6, "Could not resolve host: " + t.host, x.url};
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  error_code last;
  for (const auto& ep : endpoints) {
    auto& sock = x.conn->sock;
    error_code oc;
    if (sock.is_open()) sock.close(oc);
    sock.open(ep.protocol(), oc);
    if (oc) {
      last = oc;
      continue;
    }
    tune(sock, pool.options);
    auto [cec] = co_await sock.async_connect(ep, tuple);
    if (x.fired != H1Exchange::Fired::none) co_return x.failure(cec, "connect");
    if (!cec) {
      x.connect_due.reset();
      co_return std::nullopt;
    }
    if (cec == asio::error::operation_aborted) co_return x.failure(cec, "connect");
    last = cec;
  }
  co_return Error{ErrorKind::connect, 7,
                  fmt::format("Failed to connect to {} port {}: {}", t.host, t.port,
                              last ? last.message() : std::string("no address")),
                  x.url};
}

// What a caller's field means to the head: one this client writes itself when the caller does not
// (Host, User-Agent, Accept, Accept-Encoding), one that is this client's business alone (framing,
// the connection, "100 Continue", never sent), or any other.
enum class FieldRole { other, host, user_agent, accept, accept_encoding, own };

// `lower` in any ASCII case.
bool is_named(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

FieldRole role_of(std::string_view name) {
  // By length first: most fields are none of these, and are told so without comparing text.
  switch (name.size()) {
    case 4:
      return is_named(name, "host") ? FieldRole::host : FieldRole::other;
    case 6:
      if (is_named(name, "accept")) return FieldRole::accept;
      return is_named(name, "expect") ? FieldRole::own : FieldRole::other;
    case 10:
      if (is_named(name, "user-agent")) return FieldRole::user_agent;
      return is_named(name, "connection") ? FieldRole::own : FieldRole::other;
    case 14:
      return is_named(name, "content-length") ? FieldRole::own : FieldRole::other;
    case 15:
      return is_named(name, "accept-encoding") ? FieldRole::accept_encoding : FieldRole::other;
    case 17:
      return is_named(name, "transfer-encoding") ? FieldRole::own : FieldRole::other;
    default:
      return FieldRole::other;
  }
}

char* put_text(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The head in place of what `head` held (a kept connection writes every head into the same string).
// It is written through one pointer into room made for it at once.
void request_head(std::string& head, const Request& r, const H1Target& t, const ClientOptions& o) {
  bool has_host = false;
  bool has_agent = false;
  bool has_accept = false;
  bool has_encoding = false;
  // The request line, the defaults, the length field and the blank line; then every field.
  std::size_t room =
      r.method.size() + t.target.size() + t.host_header.size() + o.user_agent.size() + 128;
  const auto note = [&](std::string_view name, std::string_view value) {
    room += name.size() + value.size() + 4;
    switch (role_of(name)) {
      case FieldRole::host:
        has_host = true;
        break;
      case FieldRole::user_agent:
        has_agent = true;
        break;
      case FieldRole::accept:
        has_accept = true;
        break;
      case FieldRole::accept_encoding:
        has_encoding = true;
        break;
      case FieldRole::other:
      case FieldRole::own:
        break;
    }
  };
  for (const auto& [name, value] : r.headers) note(name, value);
  for (const auto& f : r.fields) note(f.name, f.value);

  head.clear();
  head.resize(room);
  char* const begin = head.data();
  char* at = put_text(begin, r.method);
  *at++ = ' ';
  at = put_text(at, t.target);
  at = put_text(at, " HTTP/1.1\r\n");
  if (!has_host) {
    at = put_text(at, "Host: ");
    at = put_text(at, t.host_header);
    at = put_text(at, "\r\n");
  }
  if (!has_agent) {
    at = put_text(at, "User-Agent: ");
    at = put_text(at, o.user_agent);
    at = put_text(at, "\r\n");
  }
  if (!has_accept) at = put_text(at, "Accept: */*\r\n");
  // What this path decodes; the reader always sees the plain bytes.
  if (!has_encoding) at = put_text(at, "Accept-Encoding: gzip, deflate\r\n");
  const auto add_field = [&at](std::string_view name, std::string_view value) {
    if (name.empty() || h1::breaks_line(name, true) || h1::breaks_line(value, true)) return;
    // Framing and the connection are this client's business; it never waits for "100 Continue".
    if (role_of(name) == FieldRole::own) return;
    at = put_text(at, name);
    at = put_text(at, value.empty() ? std::string_view(":") : std::string_view(": "));
    at = put_text(at, value);
    at = put_text(at, "\r\n");
  };
  for (const auto& [name, value] : r.headers) add_field(name, value);
  for (const auto& f : r.fields) add_field(f.name, f.value);
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    at = put_text(at, "Content-Length: ");
    at = std::to_chars(at, at + 20, r.body.size()).ptr;
    at = put_text(at, "\r\n");
  }
  at = put_text(at, "\r\n");
  head.resize(static_cast<std::size_t>(at - begin));
}

}  // namespace

asio::awaitable<Expected<Response, Error>> h1_send(std::shared_ptr<H1Pool> pool, Request request,
                                                   std::shared_ptr<const H1Target> shared_target) {
  const H1Target& target = *shared_target;
  auto x = std::allocate_shared<H1Exchange>(common::block_pool::Allocator<H1Exchange>(), pool,
                                            std::move(request.url));
  const auto start = Clock::now();
  if (request.head_timeout) x->set_due(x->head_due, start + *request.head_timeout);
  if (request.total_timeout) {
    x->total_ms = std::max(*request.total_timeout, std::chrono::milliseconds(1));
    x->set_due(x->total_due, start + x->total_ms);
  }
  x->skip_body = request.method == "HEAD";

  x->conn = pool->take(target.key);
  bool reused = x->conn != nullptr;
  for (;;) {
    if (!x->conn) {
      if (auto failed = co_await connect(*x, target)) co_return std::move(*failed);
    }
    request_head(x->conn->head, request, target, pool->options);
    const std::size_t total = x->conn->head.size() + request.body.size();
    x->parser.emplace(*x);
    if (x->skip_body) x->parser->skip(true);
    x->received = 0;
    std::array<asio::const_buffer, 2> pieces{asio::buffer(x->conn->head),
                                             asio::buffer(request.body)};
    // The first write tells whether any byte left: a kept connection refused before that may
    // carry the request again on a new one, nothing after it may.
    error_code wec;
    auto& sock = x->conn->sock;
    if (!sock.non_blocking()) sock.non_blocking(true, wec);
    std::size_t first = 0;
    if (!wec) first = sock.write_some(pieces, wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      wec = {};
      first = 0;
    }
    const bool nothing_written = first == 0 && wec;
    if (!wec && first < total) {
      boost::beast::buffers_suffix<decltype(pieces)> rest(pieces);
      rest.consume(first);
      wec = co_await write_all(sock, rest);
    }
    std::optional<Error> err;
    if (x->fired != H1Exchange::Fired::none || wec == asio::error::operation_aborted) {
      err = x->failure(wec, "Send failure", CURLE_SEND_ERROR);
    } else if (wec) {
      err = x->error(ErrorKind::other, "Send failure: " + wec.message(), CURLE_SEND_ERROR);
    } else {
      error_code pec;
      while (!x->head_ready()) {
        if (!co_await x->read_more(err, "Recv failure")) {
          if (!err) err = x->error(ErrorKind::other, "Empty reply from server", CURLE_GOT_NOTHING);
          break;
        }
        if (!x->parse(pec)) {
          // Past the head, the failure is the body's: its reader meets it after what came before.
          if (x->head_ready())
            x->broken = x->bad_answer(pec);
          else
            err = x->bad_answer(pec);
          break;
        }
      }
    }
    if (!err) break;
    // A kept connection the server had already given up on, met before any byte of the request
    // went out: the request goes once more, on a new connection. Once a byte was written the
    // server may have acted on it (a chat billed, a record stored), so the failure is the answer.
    const bool stale = reused && nothing_written && x->fired == H1Exchange::Fired::none;
    if (!stale) co_return std::move(*err);
    x->conn.reset();
    reused = false;
  }
  x->head_due.reset();
  Response response;
  response.status = static_cast<std::uint16_t>(x->parser->status);
  response.headers = std::move(x->parser->headers);
  // No body (HEAD, 204, 304, an empty body) or all of it already here: the connection is free.
  if (x->parser->is_done()) x->finish_message();
  response.body = Body(std::move(x));
  co_return response;
}

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (a lambda); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
asio::awaitable<Expected<bool, Error>> h1_next_into(H1Exchange& x, std::string& into,
                                                    std::optional<Clock::duration> wait) {
  using Out = Expected<bool, Error>;
  if (x.ended) co_return false;
  if (wait) x.set_due(x.read_due, Clock::now() + *wait);
  auto fail = [&](Error e) -> Out {
    x.ended = true;
    x.read_due.reset();
    x.conn.reset();
    return e;
  };
  for (;;) {
    if (x.fired != H1Exchange::Fired::none) co_return fail(x.failure({}, "Recv failure"));
    if (x.bad_coding && x.body_bytes > 0)
      co_return fail(x.error(ErrorKind::decode, "Unrecognized content encoding type"));
    if (x.inflater && x.inflater->pending() && x.out.size() < kDecodeStep) {
      if (!x.inflater->drain(x.out, kDecodeStep))
        co_return fail(x.error(ErrorKind::decode, "Error while processing content unencoding"));
      if (!x.out.empty()) continue;
    }
    if (!x.out.empty()) {
      x.read_due.reset();
      into.clear();
      into.swap(x.out);
      co_return true;
    }
    if (x.broken) co_return fail(std::move(*x.broken));
    if (!x.conn || x.parser->is_done()) {
      if (x.inflater && !x.inflater->finished() && x.body_bytes > 0)
        co_return fail(x.error(ErrorKind::decode, "Error while processing content unencoding"));
      x.ended = true;
      x.read_due.reset();
      x.total_due.reset();
      x.finish_message();
      co_return false;
    }
    std::optional<Error> err;
    if (!co_await x.read_more(err, "Recv failure")) {
      if (err) co_return fail(std::move(*err));
      continue;  // the end of a body that ran to the end of the connection
    }
    error_code pec;
    if (!x.parse(pec)) x.broken = x.bad_answer(pec);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool h1_settle(H1Exchange& x) {
  if (x.ended) return true;
  if (!x.conn || !x.parser->is_done() || !x.out.empty() || x.fired != H1Exchange::Fired::none)
    return false;
  if (x.bad_coding || (x.inflater && (x.inflater->pending() || !x.inflater->finished())))
    return false;
  x.ended = true;
  x.read_due.reset();
  x.total_due.reset();
  x.finish_message();
  return true;
}

asio::awaitable<Expected<std::optional<std::string>, Error>> h1_next(
    H1Exchange& x, std::optional<Clock::duration> wait) {
  std::string chunk;
  auto got = co_await h1_next_into(x, chunk, wait);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move(chunk)};
}

}  // namespace net::detail
