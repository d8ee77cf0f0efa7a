/*
 * Runs the HTTP listener on a loopback port and talks to it with small test clients, covering
 * keep-alive, body limits, streams, stopping, connection caps and malformed input. The fixture's
 * start() installs one handler that picks its behaviour from the request target and otherwise
 * echoes what it received. Handlers run on two pool threads while the test thread follows and
 * steers them through atomics. A test has to call start() before it touches the server, and the
 * destructor stops the server before it joins the pool. The descriptor-limit test stands apart and
 * runs its listener in a forked child.
 */
#include "gateway/server.hpp"

#include "test_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;

// `ready`: every part after the first is already waiting when the server looks (the end too).
class ChunkedBody : public gateway::BodyStream {
 public:
  // The flag may be null; otherwise it must outlive the body, whose destructor writes to it.
  explicit ChunkedBody(std::vector<std::string> parts, std::atomic<bool>* dropped,
                       bool ready = false)
      : parts_(std::move(parts)), dropped_(dropped), ready_(ready) {}
  // The body is held by shared pointer, so this runs when the last holder lets go, which lets a
  // test see when the server is done with it.
  ~ChunkedBody() override {
    if (dropped_) *dropped_ = true;
  }
  asio::awaitable<std::shared_ptr<const std::string>> next() override {
    // A null chunk is the end of the stream; an empty string is still a chunk.
    if (i_ >= parts_.size()) co_return nullptr;
    co_return std::make_shared<const std::string>(parts_[i_++]);
  }
  bool try_next(std::shared_ptr<const std::string>& chunk) override {
    // False means nothing is waiting yet, and the server has to await next(); it does not mean the
    // end.
    if (!ready_) return false;
    // Takes from the same index as next(), so a server that mixes both calls still gets the parts
    // in order. At the end it returns true with a null chunk.
    chunk = i_ < parts_.size() ? std::make_shared<const std::string>(parts_[i_++]) : nullptr;
    return true;
  }

 private:
  std::vector<std::string> parts_;
  std::size_t i_ = 0;
  std::atomic<bool>* dropped_;
  bool ready_;
};

struct ServerFixture : ::testing::Test {
  asio::thread_pool pool{2};
  std::shared_ptr<gateway::Server> server;
  // Raised on entry to the handler, before the body is read, so a test can wait until a given
  // number of requests is really being served.
  std::atomic<int> handled{0};
  std::atomic<bool> stream_dropped{false};
  std::atomic<bool> release{false};

  void start(gateway::ServerOptions opts = {}) {
    gateway::Server::BindError err;
    // Port 0 lets the system choose a free port, which the tests then ask the server for.
    server = gateway::Server::start(
        pool.get_executor(), {"127.0.0.1"}, 0,
        [this](gateway::Request req) -> asio::awaitable<gateway::Response> {
          ++handled;
          // The body's size and its failure flag are used further down, so the body has to be read
          // first.
          co_await req.read_body();
          gateway::Response res;
          if (req.target == "/stream" || req.target == "/stream-ready") {
            res.headers.set("content-type", "text/event-stream");
            // The empty second part is there on purpose: in chunked coding a zero-length chunk
            // ends the body, so writing it out as it is would cut off the two parts after it.
            res.stream = std::make_shared<ChunkedBody>(
                std::vector<std::string>{"data: a\n\n", "", "data: b\n\n", "data: c\n\n"},
                &stream_dropped, req.target == "/stream-ready");
            co_return res;
          }
          // Waits on a timer between looks at the flag, which frees the thread; that is how two
          // pool threads can hold four such requests at once.
          if (req.target == "/hold") {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!release) {
              t.expires_after(std::chrono::milliseconds(5));
              co_await t.async_wait(asio::use_awaitable);
            }
          }
          if (req.target == "/slow") {
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(200));
            co_await t.async_wait(asio::use_awaitable);
          }
          // An overflowing body does not keep the request from the handler, so the 413 the client
          // sees is chosen here.
          res.status = req.body_failed ? 413 : 200;
          // For example "POST /b 5 -" for a five-byte body without the x-test header. The chunk
          // framing test reads up to this closing " -", so keep it last.
          res.body = req.method + " " + std::string(req.path()) + " " +
                     std::to_string(req.body.size()) + " " +
                     (req.headers.find("x-test") ? std::string(*req.headers.find("x-test")) : "-");
          co_return res;
        },
        opts, &err);
    ASSERT_TRUE(server) << err.text;
  }

  // Blocks the calling thread until the stop coroutine has finished on the pool.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500)) {
    asio::co_spawn(pool, server->stop(grace), asio::use_future).get();
  }

  // The order matters: join() waits for outstanding work, and a listener still accepting would
  // keep it waiting. A test that has reset the server skips the stop.
  ~ServerFixture() override {
    if (server) stop();
    pool.join();
  }
};

TEST_F(ServerFixture, ServesRequestsWithKeepAlive) {
  start();
  testing_http::Client c(server->port());
  auto r1 = c.get("/a?x=1", {{"X-Test", "v"}});
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /a 0 v");
  auto r2 = c.post("/b", "hello");
  EXPECT_EQ(r2.body, "POST /b 5 -");
  // One session after two requests shows that the second reused the first one's connection.
  EXPECT_EQ(server->live_sessions(), 1u);
}

TEST_F(ServerFixture, BodyLimitIsExactAndOverflowReachesTheHandlerAsFailed) {
  start();
  // 32 × 1,048,576 bytes, the limit that holds when start() is given no options.
  const std::size_t limit = 33'554'432;
  testing_http::Client c(server->port());
  auto ok = c.post("/big", std::string(limit, 'x'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "POST /big 33554432 -");
  testing_http::Client c2(server->port());
  auto over = c2.post("/big", std::string(limit + 1, 'x'));
  EXPECT_EQ(over.status, 413);
}

// A body takes its limit's worth of the connection, whatever part of it is data: chunk sizes,
// extensions and the trailer count with it.
TEST_F(ServerFixture, ChunkFramingCountsAgainstTheBodyLimit) {
  gateway::ServerOptions opts;
  opts.body_limit = 10'000;
  start(opts);
  const std::string data(2'000, 'x');
  // Wraps each byte in a chunk of its own. Without an extension that is 6 bytes on the wire for
  // each of 2,000, so 12,005 with the closing chunk. With the 101-byte extension it is 107 for
  // each of 100, so 10,705. Both pass 10,000 although the data does not.
  auto ones = [&](std::string_view extension) {
    std::string out;
    for (char c : data.substr(0, extension.empty() ? data.size() : 100))
      out += fmt::format("1{}\r\n{}\r\n", extension, c);
    return out + "0\r\n\r\n";
  };
  // At least 9,000 bytes of trailer on top of the 2,000 of data (7d0 in hexadecimal) exceed the
  // limit, while the same data with no trailer fits.
  std::string trailer;
  while (trailer.size() < 9'000) trailer += "X-Trailer: 0123456789abcdef0123456789abcdef\r\n";
  struct Case {
    std::string name;
    std::string chunks;
    int status;
  } cases[] = {
      {"the data in one chunk", fmt::format("7d0\r\n{}\r\n0\r\n\r\n", data), 200},
      {"the data a byte a chunk", ones(""), 413},
      {"a hundred bytes, each with extensions", ones(";" + std::string(100, 'e')), 413},
      {"the data in one chunk, a long trailer",
       fmt::format("7d0\r\n{}\r\n0\r\n{}\r\n", data, trailer), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(server->port());
    conn.send("POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    const auto reply = conn.read(" -", std::chrono::seconds(10));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << reply;
  }
}

// Pieces taken one by one, or several already waiting at once (written together), reach the
// client the same, and the connection serves the next request after them.
TEST_F(ServerFixture, StreamsChunkedBodies) {
  start();
  for (const char* target : {"/stream", "/stream-ready"}) {
    SCOPED_TRACE(target);
    // Both rounds share the flag, so it has to be lowered before the next stream starts.
    stream_dropped = false;
    testing_http::Client c(server->port());
    auto r = c.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data: a\n\ndata: b\n\ndata: c\n\n");
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(c.get("/x").status, 200);
    // The server lets go of the stream after the last chunk went out, which can be just after the
    // client finished reading it.
    for (int i = 0; i < 500 && !stream_dropped; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stream_dropped);
  }
}

TEST_F(ServerFixture, StopClosesIdleConnectionsAndWaitsForBusyOnes) {
  start();
  // After its one reply this connection stays open with nothing to do, which is the idle case that
  // stop must close.
  testing_http::Client idle(server->port());
  EXPECT_EQ(idle.get("/x").status, 200);
  std::thread slow([&] {
    testing_http::Client c(server->port());
    auto r = c.get("/slow");
    EXPECT_EQ(r.status, 200);
  });
  while (handled < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two handled requests are the idle client's and the slow one's, so the stop begins while /slow
  // is in its 200 ms wait, well inside the 5 s of grace.
  stop(std::chrono::seconds(5));
  slow.join();
  EXPECT_EQ(server->live_sessions(), 0u);
  testing_http::Client after(server->port());
  // Status 0 is what the test client gives when no reply came.
  EXPECT_EQ(after.get("/x").status, 0);
  // Keeps the fixture's destructor from stopping the same server a second time.
  server.reset();
}

TEST_F(ServerFixture, SecondServerOnTheSamePortReportsInUse) {
  start();
  gateway::Server::BindError err;
  auto second = gateway::Server::start(
      pool.get_executor(), {"127.0.0.1"}, server->port(),
      [](gateway::Request) -> asio::awaitable<gateway::Response> { co_return gateway::Response{}; },
      {}, &err);
  EXPECT_FALSE(second);
  EXPECT_TRUE(err.in_use);
}

TEST_F(ServerFixture, HostileBytesAreAnsweredOrClosedWithoutHarm) {
  gateway::ServerOptions opts;
  // Truncated requests leave the server waiting for more, so short limits keep the 300 rounds
  // quick.
  opts.read_timeout = std::chrono::milliseconds(300);
  opts.idle_timeout = std::chrono::milliseconds(300);
  start(opts);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string base =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: 12\r\n\r\n{\"model\":1}\n";
  testing_http::Client c(server->port());
  for (int i = 0; i < 300; ++i) {
    std::string bytes = base;
    switch (i % 5) {
      case 0:
        // The new length is below the full one, so the request is cut somewhere, possibly down to
        // nothing.
        bytes.resize(rng() % bytes.size());
        break;
      case 1:
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      case 2:
        bytes = "GARBAGE " + std::string(rng() % 100, '\xff') + "\r\n\r\n";
        break;
      case 3:
        // A single header of 300 KiB.
        bytes = "GET / HTTP/1.1\r\nX: " + std::string(300 * 1024, 'a') + "\r\n\r\n";
        break;
      case 4:
        // Twenty nines do not fit in 64 bits, so the length cannot be taken as a number of that
        // size.
        bytes = "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n";
        break;
    }
    c.raw(bytes, 64 * 1024);
  }
  testing_http::Client good(server->port());
  EXPECT_EQ(good.get("/ok").status, 200);
}

TEST_F(ServerFixture, StreamsToHttp10ClientsEndWithTheConnection) {
  start();
  for (const char* target : {"/stream", "/stream-ready"}) {
    SCOPED_TRACE(target);
    testing_http::RawConn conn(server->port());
    conn.send(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    // With no end marker to look for, this reads until the server closes, which is how an HTTP/1.0
    // client learns that a body without a length is complete.
    auto reply = conn.read({}, std::chrono::seconds(5));
    EXPECT_TRUE(conn.closed);
    auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const auto head = reply.substr(0, split);
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    EXPECT_EQ(reply.substr(split + 4), "data: a\n\ndata: b\n\ndata: c\n\n");
  }
}

TEST_F(ServerFixture, ConnectionsPastTheCapMakeRoomOrAreRefusedAtOnce) {
  gateway::ServerOptions opts;
  opts.max_connections = 4;
  // Long enough that no head times out during the test, so places can come free through the cap of
  // 4 alone.
  opts.head_timeout = std::chrono::minutes(5);
  start(opts);
  // Clients that never finish a head give their places to new ones.
  std::vector<std::unique_ptr<testing_http::RawConn>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<testing_http::RawConn>(server->port()));
    // The blank line that ends a head is missing, so the server keeps waiting for the rest.
    slow.back()->send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  testing_http::Client c(server->port());
  EXPECT_EQ(c.get("/x").status, 200);
  c.close();
  // Drops the unfinished clients; the wait for zero sessions then makes sure that the four holding
  // requests find all four places free.
  slow.clear();
  while (server->live_sessions() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Connections all serving a request keep theirs: the next one hears 503 at once.
  std::vector<std::thread> held;
  for (int i = 0; i < 4; ++i)
    held.emplace_back([&] {
      testing_http::Client h(server->port());
      EXPECT_EQ(h.get("/hold").status, 200);
    });
  while (handled < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Five handled requests are the earlier /x and the four on hold, so at this point each place is
  // busy and none can be given up.
  testing_http::RawConn late(server->port());
  late.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto reply = late.read({}, std::chrono::seconds(5));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(late.closed);
  // Has to come before the joins, as the held requests do not return until it is set.
  release = true;
  for (auto& t : held) t.join();
}

// The listener in a child process whose descriptor limit is that of a default macOS shell, against
// more half-sent requests than it has descriptors.
TEST(ServerLimits, HealthStillAnswersWhenHalfSentRequestsExceedTheDescriptorLimit) {
  // The parent needs the higher limit for itself, since it keeps 400 client sockets open.
  if (gateway::raise_descriptor_limit() < 1024) GTEST_SKIP() << "this test needs 1024 descriptors";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The hard limit is lowered too, so an unprivileged child cannot raise its soft limit back
    // above 256.
    rlimit rl{256, 256};
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test process. Each failed step has its own code.
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    asio::io_context io;
    gateway::Server::BindError err;
    auto server = gateway::Server::start(
        io.get_executor(), {"127.0.0.1"}, 0,
        [](gateway::Request) -> asio::awaitable<gateway::Response> {
          co_return gateway::Response{};
        },
        {}, &err);
    if (!server) _exit(3);
    const std::uint16_t port = server->port();
    // The child picked the port, so the parent has to be told; this also signals that the listener
    // is up.
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(4);
    io.run();
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and the read below would hang if the
  // child died early instead of returning 0 and failing the check.
  close(fds[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(fds[0]);
  std::vector<std::unique_ptr<testing_http::RawConn>> slow;
  for (int i = 0; i < 400; ++i) {
    slow.push_back(std::make_unique<testing_http::RawConn>(port));
    // Stops at the first connection that fails, so the count checked below shows how far it got.
    if (!slow.back()->ok()) break;
    slow.back()->send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  EXPECT_EQ(slow.size(), 400u);
  // The 400 unfinished requests outnumber the child's 256 descriptors, so an answer here means
  // that the server gave up some of them to take this connection.
  testing_http::RawConn health(port);
  health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto reply = health.read("\r\n\r\n", std::chrono::seconds(5));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  // The child serves until it is killed, and waiting for it afterwards leaves no zombie process
  // behind.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
