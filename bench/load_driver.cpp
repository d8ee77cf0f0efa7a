// A small HTTP/1.1 load driver for the benchmark: a fixed number of keep-alive connections send the
// same request over and over (or a file's bodies in turn) and time each answer. With --stream it also reads the provider's time
// stamps ("T~<monotonic nanoseconds>~") out of every streamed event as it arrives and times each
// event's trip from the provider to here; the provider must run on the same machine.
//
// Runs the measurement --runs times and prints one JSON line with the median of each figure over
// the runs. Talks to 127.0.0.1 only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Builds every request string up front, sends the requests over persistent connections and reduces
// the timings to one JSON line. main starts the I/O threads, then calls Driver::run once for the
// warm-up and once per measured run. Each run spawns one work coroutine per connection; these draw
// sequence numbers from a shared atomic counter until the total is reached, and each fills its own
// Tally, which run merges when they are done. Runs must not overlap, because they share the
// counter, the total and the connections. In pool mode main skips all of this and only computes
// figures from stored latencies.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string target = "/";
  std::string body;
  // With --body-lines: one body per line, the requests taking them in turn (body is empty).
  std::vector<std::string> bodies;
  std::vector<std::string> headers;
  unsigned concurrency = 1;
  std::uint64_t requests = 1000;  // per run
  std::uint64_t warmup = 0;
  unsigned runs = 1;
  unsigned threads = 1;
  bool stream = false;
  unsigned expect_events = 0;  // a stream is complete when it carried at least this many events
  int watch_pid = 0;
  unsigned timeout_s = 60;
  std::string latencies_out;  // appended to: each measured answer's latency in ns, one per line
  std::string pool;           // no requests: the figures over the latencies in this file
};

void usage() {
  std::fputs(
      "usage: load_driver --url http://127.0.0.1:PORT/PATH [options]\n"
      "  --body TEXT | --body-file FILE   request body (POST; GET without one)\n"
      "  --body-lines FILE                one body per line, sent in turn, request after request\n"
      "  --header 'Name: value'           extra request header (repeatable)\n"
      "  --concurrency N                  connections, each one request at a time (default 1)\n"
      "  --requests N                     requests per run (default 1000)\n"
      "  --warmup N                       requests before measuring\n"
      "  --runs N                         measured runs; figures are medians over them\n"
      "  --threads N                      I/O threads (default 1)\n"
      "  --stream                         time the provider's stamped events too\n"
      "  --expect-events N                events a complete stream carries\n"
      "  --watch-pid PID                  report the peak resident memory of PID\n"
      "  --timeout-s N                    time allowed for one answer (default 60)\n"
      "  --latencies-out FILE             append each measured answer's latency (ns) to FILE\n"
      "usage: load_driver --pool FILE     the figures over the latencies in FILE (as --latencies-out\n"
      "                                   writes them), as one run\n",
      stderr);
}

bool parse_url(std::string_view url, Options& o) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  std::string_view hostport = url.substr(0, slash);
  o.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  o.host = std::string(hostport.substr(0, colon));
  if (o.host != "127.0.0.1" && o.host != "localhost") return false;
  o.host = "127.0.0.1";
  unsigned p = 0;
  auto pv = hostport.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(pv.data(), pv.data() + pv.size(), p);
  // Comparing the end pointer refuses trailing text such as 80a, and the range check refuses 0 and
  // 70000 before the narrowing cast below could cut them down.
  if (ec != std::errc() || ptr != pv.data() + pv.size() || p == 0 || p > 65535) return false;
  o.port = static_cast<std::uint16_t>(p);
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  bool have_url = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--stream") {
      o.stream = true;
      continue;
    }
    // From here on each option takes a value, so an option standing last without one is refused,
    // known or not.
    if (i + 1 >= argc) return false;
    std::string_view v = argv[++i];
    // Succeeds only when the whole value is a number that fits the type of `out`; an unsigned
    // field therefore refuses -1, and 12x fails for every field.
    auto num = [&](auto& out) {
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return ec == std::errc() && p == v.data() + v.size();
    };
    if (a == "--url") {
      if (!parse_url(v, o)) return false;
      have_url = true;
    } else if (a == "--body")
      o.body = std::string(v);
    else if (a == "--body-file") {
      std::ifstream in{std::string(v), std::ios::binary};
      if (!in) return false;
      o.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (a == "--body-lines") {
      std::ifstream in{std::string(v), std::ios::binary};
      if (!in) return false;
      // Empty lines are dropped because request_for would turn an empty body into a GET. A file
      // that leaves no body at all is refused, so an empty `bodies` later means the option was not
      // used.
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) o.bodies.push_back(std::move(line));
      if (o.bodies.empty()) return false;
    } else if (a == "--header")
      o.headers.emplace_back(v);
    else if (a == "--concurrency") {
      if (!num(o.concurrency) || o.concurrency == 0) return false;
    } else if (a == "--requests") {
      if (!num(o.requests)) return false;
    } else if (a == "--warmup") {
      if (!num(o.warmup)) return false;
    } else if (a == "--runs") {
      if (!num(o.runs) || o.runs == 0) return false;
    } else if (a == "--threads") {
      if (!num(o.threads) || o.threads == 0) return false;
    } else if (a == "--expect-events") {
      if (!num(o.expect_events)) return false;
    } else if (a == "--watch-pid") {
      if (!num(o.watch_pid)) return false;
    } else if (a == "--timeout-s") {
      if (!num(o.timeout_s)) return false;
    } else if (a == "--latencies-out")
      o.latencies_out = std::string(v);
    else if (a == "--pool")
      o.pool = std::string(v);
    else
      return false;
  }
  return have_url || !o.pool.empty();
}

// The monotonic clock matches the one behind the provider's stamps, so the two can be subtracted.
// Its values mean nothing across machines.
std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Finds the provider's stamps in streamed bytes that arrive in arbitrary pieces.
class StampReader {
 public:
  // Calls on_stamp(ns) for every complete stamp.
  template <typename F>
  void feed(std::string_view piece, F&& on_stamp) {
    // Joins the unfinished tail of the last piece to this one. Pieces "xT~12" and "34~y" leave
    // "T~12" behind first, then scan "T~1234~y" and report 1234.
    if (!carry_.empty()) {
      carry_.append(piece);
      // The text moves into a local before scanning, because scan reads it through a view while it
      // may store a new tail in carry_.
      std::string joined = std::move(carry_);
      carry_.clear();
      scan(joined, on_stamp);
    } else {
      scan(piece, on_stamp);
    }
  }

 private:
  template <typename F>
  void scan(std::string_view s, F&& on_stamp) {
    std::size_t pos = 0;
    for (;;) {
      const auto at = s.find("T~", pos);
      if (at == std::string_view::npos) {
        // A final T may be the first half of a marker whose tilde comes with the next piece.
        if (!s.empty() && s.back() == 'T') carry_ = "T";
        return;
      }
      const auto end = s.find('~', at + 2);
      if (end == std::string_view::npos) {
        // A stamp of 20 digits, the most a 64-bit number has, takes 23 bytes with its markers. A
        // longer unfinished tail is not kept, so at most 31 bytes are carried from piece to piece.
        if (s.size() - at < 32) carry_ = std::string(s.substr(at));
        return;
      }
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + at + 2, s.data() + end, v);
      // Text between the markers that is not wholly a number is passed over without a report.
      if (ec == std::errc() && p == s.data() + end) on_stamp(v);
      pos = end + 1;
    }
  }
  std::string carry_;
};

// Results of one connection during one run. Each coroutine owns its Tally, so filling it needs no
// lock. Latencies hold answers of any status, not just 200, and their count is the number of
// answered requests.
struct Tally {
  std::vector<std::uint64_t> latencies;  // ns per answered request
  std::vector<std::uint64_t> events;     // ns per stamped event
  std::map<unsigned, std::uint64_t> status;
  std::uint64_t errors = 0;  // no answer (connection failure, time-out)
  std::uint64_t complete_streams = 0;

  void merge(Tally&& o) {
    latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    events.insert(events.end(), o.events.begin(), o.events.end());
    for (auto [k, v] : o.status) status[k] += v;
    errors += o.errors;
    complete_streams += o.complete_streams;
  }
};

// Nearest-rank percentile in microseconds. With 10 values, q = 0.50 gives rank 5 and index 4, the
// fifth smallest; q = 0.99 gives rank 10, the largest. An empty list yields 0. nth_element
// reorders the caller's vector, so read it beforehand if the order matters.
double percentile_us(std::vector<std::uint64_t>& v, double q) {
  if (v.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  const std::size_t idx = rank == 0 ? 0 : std::min(v.size() - 1, rank - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(idx), v.end());
  return static_cast<double>(v[idx]) / 1000.0;
}

double mean_us(const std::vector<std::uint64_t>& v) {
  if (v.empty()) return 0;
  long double sum = 0;
  for (auto x : v) sum += x;
  return static_cast<double>(sum / v.size() / 1000.0L);
}

// Owns the connections and keeps them open from one run to the next. The I/O context must outlive
// it and must already have threads running it, since run blocks its caller until the coroutines
// finish.
class Driver {
 public:
  Driver(const Options& o, asio::io_context& ctx) : opt_(o), ctx_(ctx) {
    // Made before the clock starts, so that taking bodies in turn costs the timed loop nothing.
    if (o.bodies.empty()) requests_.push_back(request_for(o.body));
    // When no bodies were given, the single request made above stands alone, so requests_ is never
    // empty and the modulo in work has a non-zero divisor.
    for (const auto& body : o.bodies) requests_.push_back(request_for(body));
    for (unsigned i = 0; i < o.concurrency; ++i) workers_.push_back(std::make_unique<Worker>(ctx));
  }

  // Sends `count` requests over every connection at once; returns the tally and the wall time.
  std::pair<Tally, double> run(std::uint64_t count) {
    next_ = 0;
    // total_ need not be atomic: it is written before any coroutine of the run is spawned and only
    // read until all have finished.
    total_ = count;
    const auto start = now_ns();
    std::vector<std::future<Tally>> done;
    for (auto& w : workers_) done.push_back(asio::co_spawn(w->strand, work(*w), asio::use_future));
    Tally all;
    // Waits for each connection in turn, so the wall time runs until the slowest one is done. An
    // exception that leaves work is rethrown here.
    for (auto& f : done) all.merge(f.get());
    const double secs = static_cast<double>(now_ns() - start) / 1e9;
    return {std::move(all), secs};
  }

 private:
  // One connection with its state between requests. The coroutine, the socket and the timer share
  // the strand, so the watchdog never runs at the same moment as the coroutine. The strand must be
  // declared first, because the socket and timer are built from it.
  struct Worker {
    explicit Worker(asio::io_context& ctx)
        : strand(asio::make_strand(ctx)), socket(strand), timer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::socket socket;
    asio::steady_timer timer;
    boost::beast::flat_buffer buf;
    bool connected = false;
  };

  // Gives the complete request as bytes ready to send: headers, blank line, body. An empty body
  // makes it a GET without content headers.
  std::string request_for(const std::string& body) const {
    std::string r = (body.empty() ? "GET " : "POST ") + opt_.target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(opt_.port) + "\r\n";
    for (const auto& h : opt_.headers) r += h + "\r\n";
    if (!body.empty()) {
      bool typed = false;
      // Header names ignore case, and "content-type:" is 13 characters long, so a header with
      // something after the colon suppresses the JSON default.
      for (const auto& h : opt_.headers)
        if (h.size() > 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) typed = true;
      if (!typed) r += "Content-Type: application/json\r\n";
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return r + "\r\n" + body;
  }

  // Serves one connection until the run's numbers are used up. Each number ends as either one
  // latency or one error and is never retried, so answers plus errors add up to the requested
  // count.
  asio::awaitable<Tally> work(Worker& w) {
    Tally t;
    for (;;) {
      // The number also picks the body: with three bodies, number 4 sends the second (4 % 3 = 1).
      // The counter runs past the total as each connection draws its last number, which is
      // harmless because run resets it.
      const std::uint64_t seq = next_.fetch_add(1);
      if (seq >= total_) break;
      const std::string& request = requests_[seq % requests_.size()];
      if (!w.connected) {
        boost::system::error_code ignored;
        w.socket.close(ignored);
        // Bytes left from the old connection would otherwise be parsed as the beginning of the
        // next answer.
        w.buf.clear();
        auto [ec] = co_await w.socket.async_connect(
            tcp::endpoint(asio::ip::make_address(opt_.host), opt_.port), kTuple);
        if (ec) {
          ++t.errors;
          // Back off a little so a refused connection does not spin.
          w.timer.expires_after(std::chrono::milliseconds(10));
          co_await w.timer.async_wait(kTuple);
          continue;
        }
        w.socket.set_option(tcp::no_delay(true));
        w.connected = true;
      }
      // A watchdog on the same strand closes the socket when the answer takes too long.
      w.timer.expires_after(std::chrono::seconds(opt_.timeout_s));
      // Closing the socket makes the pending write or read finish with an error, which is how a
      // time-out gets counted. A cancelled wait arrives here with an error code and does nothing.
      w.timer.async_wait([&w](const boost::system::error_code& ec) {
        if (!ec) {
          boost::system::error_code ignored;
          w.socket.close(ignored);
        }
      });
      // Latency starts once the connection is up, so connecting adds to the run's wall time but
      // not to any latency.
      const std::uint64_t sent = now_ns();
      auto [wec, wn] = co_await asio::async_write(w.socket, asio::buffer(request), kTuple);
      (void)wn;
      if (wec) {
        w.timer.cancel();
        w.connected = false;
        ++t.errors;
        continue;
      }
      http::response_parser<http::string_body> parser;
      // Raises Beast's much smaller default for response bodies to 4 GiB, so that a long answer
      // does not end as an error.
      parser.body_limit(std::uint64_t{1} << 32);
      StampReader stamps;
      std::uint64_t events = 0;
      // The parser keeps a reference to the callback: it lives as long as this request.
      auto on_body = [&](std::uint64_t, std::string_view piece, boost::system::error_code&) {
        const std::uint64_t at = now_ns();
        stamps.feed(piece, [&](std::uint64_t ns) {
          ++events;
          // The difference is unsigned, so a stamp later than the arrival time is recorded as 0
          // instead of wrapping to a huge value.
          t.events.push_back(at > ns ? at - ns : 0);
        });
        return piece.size();
      };
      if (opt_.stream) parser.on_chunk_body(on_body);
      auto [rec, rn] = co_await http::async_read(w.socket, w.buf, parser, kTuple);
      (void)rn;
      w.timer.cancel();
      if (rec) {
        w.connected = false;
        ++t.errors;
        continue;
      }
      const auto& res = parser.get();
      // Taken after the whole answer has been read, so for a stream this is the time to its last
      // byte.
      t.latencies.push_back(now_ns() - sent);
      ++t.status[res.result_int()];
      // With expect_events left at 0, every 200 answer counts as complete.
      if (opt_.stream && res.result_int() == 200 && events >= opt_.expect_events)
        ++t.complete_streams;
      // The server is going to close this connection, so the next request opens a new one.
      if (!res.keep_alive()) w.connected = false;
    }
    co_return t;
  }

  Options opt_;
  asio::io_context& ctx_;
  std::vector<std::string> requests_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::uint64_t> next_{0};
  std::uint64_t total_ = 0;
};

// Reads one number from the process's status file: for "VmRSS:   5120 kB" strtol skips the blanks
// and stops at the unit, giving 5120. A process that has gone, or a missing field, gives 0.
long rss_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string_view want = field;
  while (std::getline(in, line)) {
    if (line.starts_with(want)) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return 0;
}

// Takes a copy, so sorting leaves the caller's series in run order. An even count averages the
// middle pair: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    usage();
    return 2;
  }
  if (!opt.pool.empty()) {
    std::vector<std::uint64_t> v;
    std::ifstream in(opt.pool);
    // Reading stops at the first thing that is not a number. A file that is missing or empty gives
    // 0 for every figure.
    for (std::uint64_t ns; in >> ns;) v.push_back(ns);
    const double mean = mean_us(v);
    const double p50 = percentile_us(v, 0.50);
    const double p99 = percentile_us(v, 0.99);
    std::printf("{\"answered\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f}\n", v.size(),
                p50, p99, mean);
    return 0;
  }
  // A thousand streams need more descriptors than the usual soft limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  asio::io_context ctx(static_cast<int>(opt.threads));
  // Keeps the threads inside ctx.run() while there is no work, before the first run and between
  // runs. Without it they would return at once and Driver::run would wait forever.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < opt.threads; ++i) threads.emplace_back([&] { ctx.run(); });

  std::atomic<bool> watching{opt.watch_pid > 0};
  std::atomic<long> peak{0};
  std::thread watcher;
  if (opt.watch_pid > 0) {
    watcher = std::thread([&] {
      while (watching.load()) {
        const long r = rss_kib(opt.watch_pid, "VmRSS:");
        // Only this thread writes the peak, so a separate load and store suffice. The value is the
        // highest of samples 20 ms apart, warm-up included, and a shorter spike can be missed.
        if (r > peak.load()) peak.store(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  Driver driver(opt, ctx);
  // The tally is discarded, but the connections stay open for the measured runs.
  if (opt.warmup > 0) driver.run(opt.warmup);

  std::vector<double> rps, p50, p99, mean, ev50, ev99, complete, events;
  std::uint64_t errors = 0, answered = 0;
  std::map<unsigned, std::uint64_t> status;
  for (unsigned r = 0; r < opt.runs; ++r) {
    auto [t, secs] = driver.run(opt.requests);
    if (!opt.latencies_out.empty()) {
      // Written before the percentiles below reorder the vector. Appending lets several runs, or
      // several calls of the program, collect in one file for --pool.
      std::ofstream out(opt.latencies_out, std::ios::app);
      for (auto ns : t.latencies) out << ns << '\n';
    }
    rps.push_back(secs > 0 ? static_cast<double>(t.latencies.size()) / secs : 0);
    mean.push_back(mean_us(t.latencies));
    p50.push_back(percentile_us(t.latencies, 0.50));
    p99.push_back(percentile_us(t.latencies, 0.99));
    ev50.push_back(percentile_us(t.events, 0.50));
    ev99.push_back(percentile_us(t.events, 0.99));
    complete.push_back(static_cast<double>(t.complete_streams));
    events.push_back(static_cast<double>(t.events.size()));
    errors += t.errors;
    answered += t.latencies.size();
    for (auto [k, v] : t.status) status[k] += v;
  }
  // The watcher is joined before the peak is printed. The I/O threads are joined while `driver`
  // still exists, so no handler can touch a Worker that is being destroyed.
  watching = false;
  if (watcher.joinable()) watcher.join();
  guard.reset();
  ctx.stop();
  for (auto& th : threads) th.join();

  std::string st;
  for (auto [k, v] : status) {
    if (!st.empty()) st += ',';
    st += "\"" + std::to_string(k) + "\":" + std::to_string(v);
  }
  // Rates, latencies, events and complete streams are medians taken separately, so they need not
  // come from the same run; answered, errors and status are sums over all runs.
  std::printf(
      "{\"runs\":%u,\"concurrency\":%u,\"requests_per_run\":%llu,\"answered\":%llu,\"errors\":%llu,"
      "\"status\":{%s},\"rps\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f,"
      "\"events_per_run\":%.0f,\"event_p50_us\":%.1f,\"event_p99_us\":%.1f,\"complete_streams\":%.0f,"
      "\"peak_rss_kib\":%ld}\n",
      opt.runs, opt.concurrency, static_cast<unsigned long long>(opt.requests),
      static_cast<unsigned long long>(answered), static_cast<unsigned long long>(errors),
      st.c_str(), median(rps), median(p50), median(p99), median(mean), median(events), median(ev50),
      median(ev99), median(complete), peak.load());
  return 0;
}
