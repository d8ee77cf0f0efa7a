#include "net/client.hpp"

#include "net/h1.hpp"
#include "net/h1_codec.hpp"
#include "net/h1_lines.hpp"

#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::connect;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::decode;
    default:
      return ErrorKind::other;
  }
}

std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (util::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

namespace detail {

struct Head {
  std::uint16_t status = 0;
  Headers headers;
};
using HeadMsg = std::variant<Head, Error>;

struct Chunk {
  std::string data;
  bool end = false;
  std::optional<Error> error;
};

using HeadChannel = asio::experimental::concurrent_channel<void(error_code, HeadMsg)>;
using BodyChannel = asio::experimental::concurrent_channel<void(error_code, Chunk)>;

}  // namespace detail

using Clock = std::chrono::steady_clock;

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor executor, ClientOptions opts)
      : inner(executor),
        exec(opts.one_thread ? executor : asio::any_io_executor(asio::make_strand(executor))),
        timer(exec),
        deadline_timer(exec),
        options(std::move(opts)) {}
  ~Impl();

  struct Sock {
    Sock(const asio::any_io_executor& ex, std::uint64_t i) : descriptor(ex), id(i) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t id;
    int want = 0;
    bool read_armed = false;
    bool write_armed = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* clientp, curl_socket_t fd);

  void arm(curl_socket_t fd);
  void ready(curl_socket_t fd, std::uint64_t id, bool write, error_code ec);
  void act(curl_socket_t fd, int mask);
  void drain_done();
  void forget(curl_socket_t fd);

  void start(const std::shared_ptr<detail::Transfer>& t);
  void finish(detail::Transfer& t, CURLcode code);
  void abort(detail::Transfer& t);
  void resume(detail::Transfer& t);
  void head_expired(detail::Transfer& t);
  // Arms the client's one deadline timer for `due` unless it already fires no later.
  void want_deadline(Clock::time_point due);
  // The timer fired: ends the waits that are due and re-arms for the next.
  void deadlines();

  CURL* take_easy();
  void give_easy(CURL* easy);
  void emit_head(detail::Transfer& t);
  Error error_of(detail::Transfer& t, CURLcode code) const;

  asio::any_io_executor inner;
  // Where the multi handle is used: a strand, or the executor itself when one thread runs it.
  asio::any_io_executor exec;
  asio::steady_timer timer;
  // One timer for the head and read deadlines of every transfer: they lie far ahead and seldom
  // come sooner than the one already set, so a transfer costs no timer of its own.
  asio::steady_timer deadline_timer;
  bool deadline_armed = false;
  bool timer_armed = false;     // a wait on `timer` is pending
  bool timeout_posted = false;  // a zero time-out is queued on the strand
  CURLM* multi = nullptr;
  ClientOptions options;
  std::unordered_map<curl_socket_t, std::unique_ptr<Sock>> socks;
  // Sockets the library opened through on_open: they stay registered with the reactor while the
  // library keeps their connection, until on_close, instead of once per transfer.
  std::unordered_set<curl_socket_t> owned;
  // Easy handles of finished transfers, reset, for the next ones.
  std::mutex spare_mu;
  std::vector<CURL*> spare;
  // Transfers in the multi handle. Not owned here: a transfer owns its client, and the work that
  // ends it may be dropped unrun when the executor shuts down, which would leave both unfreed.
  std::unordered_map<CURL*, std::weak_ptr<detail::Transfer>> live;
  std::uint64_t next_sock_id = 1;
  bool closing = false;
  std::atomic<std::uint64_t> pauses{0};
  // The direct HTTP/1.1 path; only a one-thread client has one.
  std::shared_ptr<detail::H1Pool> h1;
};

namespace detail {

// One exchange. Everything but the channels and `pause_hint` is touched on the client's strand
// only (and before the transfer is started); with one thread, the read deadline's fields too.
struct Transfer {
  Transfer(std::shared_ptr<Client::Impl> c, Request r)
      : client(std::move(c)),
        request(std::move(r)),
        head_ch(client->exec, 1),
        body_ch(client->exec, std::max<std::size_t>(client->options.max_buffered_chunks, 1)) {}

  ~Transfer() {
    // Every way of ending a transfer takes it out of the multi handle on the client's strand. One
    // still in it here lost its last owner to work its executor dropped unrun while shutting down,
    // when nothing else uses the handle.
    if (active) client->abort(*this);
    if (easy) client->give_easy(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }

  static size_t on_header(char* p, size_t size, size_t n, void* userdata);
  static size_t on_write(char* p, size_t size, size_t n, void* userdata);
  static size_t on_read(char* p, size_t size, size_t n, void* userdata);
  static int on_seek(void* userdata, curl_off_t offset, int origin);
  std::size_t body_sent = 0;  // request body bytes handed to the library

  std::shared_ptr<Client::Impl> client;
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  HeadChannel head_ch;
  BodyChannel body_ch;
  std::optional<Clock::time_point> head_due;
  // A one-thread client's reader waits for a chunk until then; expiring cancels its receive.
  std::optional<Clock::time_point> read_due;
  bool read_expired = false;

  bool follow = false;
  std::uint16_t status = 0;
  Headers headers;
  std::size_t header_bytes = 0;
  bool head_refused = false;  // a line of the head, or the whole head, was over its bound
  bool head_sent = false;
  bool active = false;    // added to the multi handle
  bool finished = false;  // done, failed or aborted; never started again
  bool paused = false;
  // Set by the writer just before it may pause, so that a reader who takes a chunk knows to
  // wake the transfer up.
  std::atomic<bool> pause_hint{false};
};

namespace {

std::uint16_t parse_status(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return 0;
  unsigned v = 0;
  for (int i = 0; i < 3; ++i) {
    char c = rest[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(v);
}

bool followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

size_t Transfer::on_header(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  // A line of the head is held to the bound every reader here keeps (the line end aside). The
  // library keeps every field it hands over here, the trailer's too, until the transfer ends: a
  // server that sends fields without end must not grow memory without end, so the trailer counts
  // against the head's total (a trailer line longer than kMaxTrailerLineBytes the library refuses
  // itself).
  t->header_bytes += len;
  if (t->header_bytes > h1::kMaxHeadBytes || len > h1::kMaxLineBytes + 2) {
    t->head_refused = true;
    return 0;
  }
  if (t->head_sent) return len;  // a trailer field: counted, never kept here
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->status = parse_status(line);
    t->headers.clear();
    return len;
  }
  if (line.empty()) {
    // Interim answers (100 Continue) and redirects the library follows are not the response.
    const bool interim = t->status >= 100 && t->status < 200;
    const bool redirect =
        t->follow && followed_redirect(t->status) && find_header(t->headers, "location");
    if (interim || redirect) {
      t->status = 0;
      t->headers.clear();
      return len;
    }
    t->client->emit_head(*t);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim_ows(line.substr(0, colon)));
  for (char& c : name) c = ascii_lower(c);
  t->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t Transfer::on_write(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (!t->head_sent) t->client->emit_head(*t);
  t->pause_hint.store(true);
  if (t->body_ch.try_send(error_code{}, Chunk{std::string(p, len), false, std::nullopt})) {
    t->pause_hint.store(false);
    return len;
  }
  // The reader is behind: the library keeps these bytes and hands them over again on resume.
  t->paused = true;
  ++t->client->pauses;
  return CURL_WRITEFUNC_PAUSE;
}

size_t Transfer::on_read(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::string& body = t->request.body;
  const std::size_t len = std::min(size * n, body.size() - t->body_sent);
  std::memcpy(p, body.data() + t->body_sent, len);
  t->body_sent += len;
  return len;
}

// The library resends a request whose kept connection died before any answer, rewinding the body
// first. Once part of the body went out the server may already have acted on it (stored a record,
// billed a chat), so the rewind is refused and the transfer fails instead of running twice.
int Transfer::on_seek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin == SEEK_SET && offset == 0 && t->body_sent == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

Expected<std::shared_ptr<Transfer>, Error> make_transfer(std::shared_ptr<Client::Impl> impl,
                                                         Request request) {
  auto t = std::make_shared<Transfer>(std::move(impl), std::move(request));
  const Request& r = t->request;
  const ClientOptions& o = t->client->options;
  t->easy = t->client->take_easy();
  if (!t->easy) return Error{ErrorKind::other, 0, "curl_easy_init failed", r.url};
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Client::Impl::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t->client.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t->client.get());

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that is still being set up, to share it, pays only where it can be
  // shared: HTTP/2 is offered over TLS alone. Over plain HTTP (straight or through a proxy) the
  // library would learn that from the other request's answer and hold this one until then, so
  // requests sent together to one host would run one after another.
  const std::string_view scheme = std::string_view(r.url).substr(0, r.url.find("://"));
  if (util::ascii_iequals(scheme, "https")) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  // Offer every coding this libcurl decodes: callers always see plain bytes, whatever the
  // provider compressed them with.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!o.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, o.proxy.c_str());
  if (r.total_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(r.total_timeout->count(), 1)));

  const bool has_body = !r.body.empty();
  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (has_body) {
    // Read piece by piece (not as fixed post fields, which the library rewinds at will) so that a
    // body is never sent a second time once any of it went out.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  t->follow = r.follow_redirects && !has_body && (r.method == "GET" || r.method == "HEAD");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);

  bool has_expect = false;
  const auto add_field = [&](std::string_view name, std::string_view value) {
    // A header line that could smuggle another header or end the head early is never sent.
    if (name.empty() || h1::breaks_line(name, true) || h1::breaks_line(value, true)) return;
    if (util::ascii_iequals(name, "expect")) has_expect = true;
    // "name;" is the library's way of sending a header with an empty value.
    std::string line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  };
  for (const auto& [name, value] : r.headers) add_field(name, value);
  for (const auto& f : r.fields) add_field(f.name, f.value);
  // Large bodies would otherwise wait for a "100 Continue" first.
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  for (const auto& entry : r.resolve)
    t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
  if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  return t;
}

}  // namespace detail

// ---- the multi handle on the strand ----

Client::Impl::~Impl() {
  closing = true;
  timer.cancel();
  deadline_timer.cancel();
  // Closing cached connections reports their sockets as removed and closes them through on_close;
  // any other descriptor is released, never closed, because its socket belongs to the library.
  if (multi) curl_multi_cleanup(multi);
  for (auto& [fd, sock] : socks) sock->descriptor.release();
  for (CURL* e : spare) curl_easy_cleanup(e);
}

CURL* Client::Impl::take_easy() {
  {
    std::lock_guard lock(spare_mu);
    if (!spare.empty()) {
      CURL* e = spare.back();
      spare.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void Client::Impl::give_easy(CURL* easy) {
  // A handle keeps its buffers between transfers; reset, it keeps nothing else of the last one.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(spare_mu);
    if (spare.size() < options.max_connections) {
      spare.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

curl_socket_t Client::Impl::on_open(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(clientp);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) self->owned.insert(fd);
  return fd;
}

int Client::Impl::on_close(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(clientp);
  self->owned.erase(fd);
  auto it = self->socks.find(fd);
  if (it == self->socks.end()) return ::close(fd);
  // Leaves the reactor before the number can be given to another socket.
  error_code ec;
  it->second->descriptor.close(ec);
  self->socks.erase(it);
  return ec ? -1 : 0;
}

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    // A connection going back to the cache keeps its registration; a wait still pending on it
    // finds nothing wanted and ends.
    if (self->owned.contains(fd)) {
      if (auto it = self->socks.find(fd); it != self->socks.end()) it->second->want = 0;
    } else {
      self->forget(fd);
    }
    return 0;
  }
  auto& slot = self->socks[fd];
  if (!slot) {
    slot = std::make_unique<Sock>(self->exec, self->next_sock_id++);
    error_code ec;
    slot->descriptor.assign(fd, ec);
    if (ec) {
      self->socks.erase(fd);
      return -1;
    }
  }
  slot->want = what;
  if (!self->closing) self->arm(fd);
  return 0;
}

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (self->closing) return 0;
  if (timeout_ms < 0) {
    if (self->timer_armed) self->timer.cancel();
    self->timer_armed = false;
    return 0;
  }
  auto weak = self->weak_from_this();
  if (timeout_ms == 0) {
    // The library asks for this on every new transfer. It must not be re-entered from here, but a
    // post does that without setting a system timer each time.
    if (!self->timeout_posted) {
      self->timeout_posted = true;
      asio::post(self->exec, [weak] {
        auto impl = weak.lock();
        if (!impl || impl->closing) return;
        impl->timeout_posted = false;
        impl->act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A wait that ends no later stays: ending early only makes the library name its next time-out
  // again, while moving a system timer costs a call per change.
  if (self->timer_armed && self->timer.expiry() <= due) return 0;
  self->timer_armed = true;
  self->timer.expires_at(due);
  self->timer.async_wait(asio::bind_executor(self->exec, [weak](error_code ec) {
    if (ec) return;
    auto impl = weak.lock();
    if (!impl) return;
    impl->timer_armed = false;
    impl->act(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

void Client::Impl::forget(curl_socket_t fd) {
  auto it = socks.find(fd);
  if (it == socks.end()) return;
  it->second->descriptor.release();
  socks.erase(it);
}

namespace {

bool ready_now(curl_socket_t fd, bool write) {
  pollfd p{};
  p.fd = fd;
  p.events = write ? POLLOUT : POLLIN;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (p.events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

// The reactor reports readiness by edges, while the library expects to hear again about a socket
// that still has data it did not read: a direction that is ready right now is handled at once.
void Client::Impl::arm(curl_socket_t fd) {
  auto it = socks.find(fd);
  if (it == socks.end()) return;
  Sock& s = *it->second;
  for (bool write : {false, true}) {
    const bool wanted = (s.want & (write ? CURL_POLL_OUT : CURL_POLL_IN)) != 0;
    bool& armed = write ? s.write_armed : s.read_armed;
    if (!wanted || armed) continue;
    armed = true;
    auto weak = weak_from_this();
    auto handler = [weak, fd, id = s.id, write](error_code ec) {
      if (auto impl = weak.lock()) impl->ready(fd, id, write, ec);
    };
    if (ready_now(fd, write)) {
      asio::post(exec, [handler] { handler(error_code{}); });
    } else {
      s.descriptor.async_wait(write ? asio::posix::stream_descriptor::wait_write
                                    : asio::posix::stream_descriptor::wait_read,
                              asio::bind_executor(exec, handler));
    }
  }
}

void Client::Impl::ready(curl_socket_t fd, std::uint64_t id, bool write, error_code ec) {
  auto it = socks.find(fd);
  if (it == socks.end() || it->second->id != id) return;
  Sock& s = *it->second;
  (write ? s.write_armed : s.read_armed) = false;
  if (ec == asio::error::operation_aborted) return;
  if ((s.want & (write ? CURL_POLL_OUT : CURL_POLL_IN)) == 0) return;
  act(fd, ec ? CURL_CSELECT_ERR : (write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
}

void Client::Impl::act(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi, fd, mask, &running);
  drain_done();
  if (fd != CURL_SOCKET_TIMEOUT) arm(fd);
}

void Client::Impl::drain_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    auto it = live.find(easy);
    if (it == live.end()) continue;
    if (auto t = it->second.lock()) finish(*t, code);
  }
}

void Client::Impl::start(const std::shared_ptr<detail::Transfer>& t) {
  if (t->finished) return;
  CURLMcode rc = curl_multi_add_handle(multi, t->easy);
  if (rc != CURLM_OK) {
    t->finished = true;
    t->head_sent = true;
    (void)t->head_ch.try_send(error_code{},
                              detail::HeadMsg{Error{ErrorKind::other, static_cast<int>(rc),
                                                    curl_multi_strerror(rc), t->request.url}});
    return;
  }
  t->active = true;
  live.emplace(t->easy, t);
  if (t->request.head_timeout) {
    t->head_due = Clock::now() + *t->request.head_timeout;
    want_deadline(*t->head_due);
  }
}

void Client::Impl::want_deadline(Clock::time_point due) {
  if (closing || (deadline_armed && deadline_timer.expiry() <= due)) return;
  // Moving the expiry ends the pending wait with operation_aborted; its handler then does nothing.
  deadline_armed = true;
  deadline_timer.expires_at(due);
  deadline_timer.async_wait(asio::bind_executor(exec, [weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto impl = weak.lock()) impl->deadlines();
  }));
}

void Client::Impl::deadlines() {
  deadline_armed = false;
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  auto later = [&](Clock::time_point due) { next = next ? std::min(*next, due) : due; };
  std::vector<std::shared_ptr<detail::Transfer>> due_now;
  for (const auto& [easy, weak] : live) {
    auto t = weak.lock();
    if (!t) continue;
    bool expired = false;
    for (const auto& due : {t->head_due, t->read_due}) {
      if (!due) continue;
      if (*due <= now)
        expired = true;
      else
        later(*due);
    }
    if (expired) due_now.push_back(t);
  }
  // Ending a transfer changes `live`, so the due ones are collected first.
  for (const auto& t : due_now) {
    if (t->head_due && *t->head_due <= now) {
      head_expired(*t);
    } else if (t->read_due && *t->read_due <= now) {
      t->read_due.reset();
      t->read_expired = true;
      t->body_ch.cancel();
    }
  }
  if (next) want_deadline(*next);
}

Error Client::Impl::error_of(detail::Transfer& t, CURLcode code) const {
  // The library fails a head line longer than it keeps as out of memory, before any callback.
  if (t.head_refused || (code == CURLE_OUT_OF_MEMORY && !t.head_sent))
    return Error{ErrorKind::other, CURLE_WEIRD_SERVER_REPLY,
                 t.head_sent
                     ? "Invalid response from server: the trailer and the head together too long"
                     : "Invalid response from server: a line of the head, or the head, too long",
                 t.request.url};
  std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  return Error{kind_of(code), static_cast<int>(code), one_line(text), t.request.url};
}

void Client::Impl::emit_head(detail::Transfer& t) {
  if (t.head_sent) return;
  t.head_sent = true;
  t.head_due.reset();
  if (t.status == 0) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<std::uint16_t>(code);
  }
  (void)t.head_ch.try_send(error_code{},
                           detail::HeadMsg{detail::Head{t.status, std::move(t.headers)}});
}

void Client::Impl::finish(detail::Transfer& t, CURLcode code) {
  live.erase(t.easy);
  curl_multi_remove_handle(multi, t.easy);
  t.active = false;
  t.finished = true;
  t.head_due.reset();
  std::optional<Error> error;
  if (code != CURLE_OK) error = error_of(t, code);
  if (!t.head_sent) {
    if (error) {
      t.head_sent = true;
      (void)t.head_ch.try_send(error_code{}, detail::HeadMsg{*error});
    } else {
      emit_head(t);
    }
  }
  // The end must queue behind chunks the reader has not taken yet; the handler holds nothing, so
  // a reader that never comes back does not keep the transfer alive.
  t.body_ch.async_send(error_code{}, detail::Chunk{{}, !error, error}, [](error_code) {});
}

void Client::Impl::abort(detail::Transfer& t) {
  if (t.finished) return;
  t.finished = true;
  t.head_due.reset();
  if (t.active) {
    t.active = false;
    curl_multi_remove_handle(multi, t.easy);
    live.erase(t.easy);
  }
}

void Client::Impl::resume(detail::Transfer& t) {
  if (!t.paused || t.finished) return;
  t.paused = false;
  t.pause_hint.store(false);
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  drain_done();
}

void Client::Impl::head_expired(detail::Transfer& t) {
  if (t.head_sent || t.finished) return;
  t.head_sent = true;
  (void)t.head_ch.try_send(
      error_code{}, detail::HeadMsg{Error{ErrorKind::deadline, 0,
                                          "no response head before the deadline", t.request.url}});
  abort(t);
}

// ---- Client ----

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Expected<std::shared_ptr<Client>, Error> Client::create(asio::any_io_executor executor,
                                                        ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  impl->multi = curl_multi_init();
  if (!impl->multi) return Error{ErrorKind::other, 0, "curl_multi_init failed", {}};
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(std::max<std::size_t>(impl->options.max_connections, 1)));
  if (impl->options.one_thread) impl->h1 = detail::make_h1_pool(impl->inner, impl->options);
  return std::make_shared<Client>(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }
asio::any_io_executor Client::executor() const { return impl_->inner; }
std::uint64_t Client::pauses() const {
  return impl_->pauses.load() + (impl_->h1 ? detail::h1_pauses(*impl_->h1) : 0);
}
std::size_t Client::idle_connections() const { return impl_->h1 ? detail::h1_idle(*impl_->h1) : 0; }

namespace {

// Stops a transfer whose response never reached its reader.
struct AbortGuard {
  std::shared_ptr<detail::Transfer> t;
  ~AbortGuard() {
    if (!t) return;
    auto ex = t->client->exec;
    asio::post(ex, [t = std::move(t)] { t->client->abort(*t); });
  }
};

}  // namespace

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (types of this file); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
asio::awaitable<Expected<Response, Error>> Client::send(Request request) {
  if (impl_->h1) {
    if (auto target = detail::h1_target(request, impl_->options))
      co_return co_await detail::h1_send(impl_->h1, std::move(request), std::move(target));
  }
  auto made = detail::make_transfer(impl_, std::move(request));
  if (!made) co_return std::move(made).error();
  std::shared_ptr<detail::Transfer> t = std::move(made).value();
  // On its one thread the client is not inside a library call here, so the transfer starts now.
  if (impl_->options.one_thread)
    impl_->start(t);
  else
    asio::post(impl_->exec, [t] { t->client->start(t); });
  AbortGuard guard{t};
  auto [ec, msg] = co_await t->head_ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error{ErrorKind::cancelled, 0, "request cancelled", t->request.url};
  if (auto* e = std::get_if<Error>(&msg)) co_return std::move(*e);
  auto& head = std::get<detail::Head>(msg);
  guard.t.reset();
  co_return Response{head.status, std::move(head.headers), Body(std::move(t))};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- Body ----

Body::Body(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(std::shared_ptr<detail::H1Exchange> exchange) : exchange_(std::move(exchange)) {}

Body::Body(Body&& o) noexcept
    : transfer_(std::move(o.transfer_)),
      exchange_(std::move(o.exchange_)),
      finished_(std::exchange(o.finished_, true)) {}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    release();
    transfer_ = std::move(o.transfer_);
    exchange_ = std::move(o.exchange_);
    finished_ = std::exchange(o.finished_, true);
  }
  return *this;
}

Body::~Body() { release(); }

void Body::release() {
  // A connection whose answer was not read to its end is closed with the exchange, never pooled.
  exchange_.reset();
  if (!transfer_) return;
  auto t = std::move(transfer_);
  transfer_.reset();
  auto ex = t->client->exec;
  asio::post(ex, [t = std::move(t)] { t->client->abort(*t); });
}

namespace {

Expected<std::optional<std::string>, Error> take_chunk(detail::Chunk chunk, bool& finished) {
  if (chunk.error) {
    finished = true;
    return std::move(*chunk.error);
  }
  if (chunk.end) {
    finished = true;
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(chunk.data)};
}

void poke(const std::shared_ptr<detail::Transfer>& t) {
  if (t->pause_hint.load()) asio::post(t->client->exec, [t] { t->client->resume(*t); });
}

}  // namespace

asio::awaitable<Expected<bool, Error>> Body::next_into(std::string& into,
                                                       std::chrono::steady_clock::duration wait) {
  if (exchange_ && !finished_) {
    auto got = co_await detail::h1_next_into(*exchange_, into, wait);
    if (!got || !*got) end();
    co_return got;
  }
  auto got = co_await next_for(wait);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return false;
  into = std::move(**got);
  co_return true;
}

bool Body::settle() {
  if (!finished_ && exchange_ && detail::h1_settle(*exchange_)) end();
  return finished_;
}

void Body::end() {
  finished_ = true;
  release();
}

Expected<std::optional<std::string>, Error> Body::direct(
    Expected<std::optional<std::string>, Error> got) {
  if (!got || !*got) end();
  return got;
}

Expected<std::optional<std::string>, Error> Body::received(bool cancelled, detail::Chunk chunk) {
  if (cancelled) {
    Error e{ErrorKind::cancelled, 0, "read cancelled", transfer_->request.url};
    end();
    return e;
  }
  poke(transfer_);
  auto out = take_chunk(std::move(chunk), finished_);
  if (finished_) release();
  return out;
}

asio::awaitable<Expected<std::optional<std::string>, Error>> Body::next() {
  if (exchange_ && !finished_) co_return direct(co_await detail::h1_next(*exchange_, std::nullopt));
  if (!transfer_ || finished_) co_return std::optional<std::string>{};
  auto [ec, chunk] = co_await transfer_->body_ch.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return received(bool(ec), std::move(chunk));
}

namespace {

using ChunkOrDeadline = std::variant<std::tuple<error_code, detail::Chunk>, std::tuple<error_code>>;

// The next chunk raced against a timer. Run on the strand that sends the chunks: when the timer
// wins, it cancels the receive through the receive's cancellation slot, and a send completing the
// receive on another thread at that moment would tear the slot down under it (Asio's
// cancellation slots are not safe across threads).
asio::awaitable<ChunkOrDeadline> next_or_deadline(std::shared_ptr<detail::Transfer> t,
                                                  std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_return co_await (t->body_ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

asio::awaitable<Expected<std::optional<std::string>, Error>> Body::next_for(
    std::chrono::steady_clock::duration wait) {
  if (exchange_ && !finished_) co_return direct(co_await detail::h1_next(*exchange_, wait));
  if (!transfer_ || finished_) co_return std::optional<std::string>{};
  if (transfer_->client->options.one_thread) {
    // The client's deadline timer watches the wait; a chunk already queued ends it at once.
    auto& t = *transfer_;
    const auto due = Clock::now() + wait;
    t.read_due = due;
    t.read_expired = false;
    if (!t.finished) t.client->want_deadline(due);
    auto [ec, chunk] = co_await t.body_ch.async_receive(asio::as_tuple(asio::use_awaitable));
    t.read_due.reset();
    if (ec && t.read_expired) {
      Error e{ErrorKind::deadline, 0, "no data before the deadline", t.request.url};
      end();
      co_return e;
    }
    co_return received(bool(ec), std::move(chunk));
  }
  // The race runs on the client's strand, where the chunks are sent, not on the caller's thread.
  auto r = co_await asio::co_spawn(
      transfer_->client->exec, next_or_deadline(transfer_, wait),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (r.index() == 1) {
    // A chunk that raced the timer may be lost, so the body is finished from here on.
    Error e{ErrorKind::deadline, 0, "no data before the deadline", transfer_->request.url};
    end();
    co_return e;
  }
  auto [ec, chunk] = std::get<0>(std::move(r));
  co_return received(bool(ec), std::move(chunk));
}

}  // namespace net
