// Large bodies on a gateway whose connections all share one I/O thread: their parsing and
// translation must leave that thread free, so that a stream beside them keeps flowing.

#include "chat_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace chattest;
using K = model::Kind;

// A client reading a stream through the gateway on a thread of its own, telling how much arrived.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& request) : conn_(port) {
    EXPECT_TRUE(conn_.ok());
    conn_.send(request);
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto got = conn_.read("\n\n\n\n", 20ms).size();
        {
          std::lock_guard lock(mu_);
          bytes_ = got;
        }
        cv_.notify_all();
        if (conn_.closed) return;
      }
    });
  }
  ~StreamReader() {
    stop_ = true;
    thread_.join();
  }

  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // Waits until more than `seen` bytes arrived.
  bool grows_past(std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return bytes_ > seen; });
  }

 private:
  testing_http::RawConn conn_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::thread thread_;
};

std::thread::id shard_thread(Gateway& gw) {
  return asio::post(gw.runtime.shard(0),
                    asio::use_future([] { return std::this_thread::get_id(); }))
      .get();
}

TEST(ChatHeavy, LargeBodiesAreWorkedOffTheIoThreadWhileAStreamBesideThemFlows) {
  // Real seconds: nothing here waits on a time-out, and a loaded machine must not meet one.
  Gateway gw(1000ms, 1);
  const auto io_thread = shard_thread(gw);

  // A stream that outlasts the test by far; the client leaves once the large requests are done.
  fake::Server slow([](const fake::Seen&) {
    fake::Reply r = sse_reply(chat_chunk("start "));
    for (int i = 0; i < 2000; ++i) r.pieces.push_back({10ms, chat_chunk(fmt::format("t{} ", i))});
    return r;
  });
  fake::Server big([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("done")));
  });
  gw.configure(
      {provider("slow", "Slow", K::openai_chat, slow), provider("big", "Big", K::openai_chat, big)},
      {route("slow-model", {{"slow", "up-slow"}}), route("big-model", {{"big", "up-big"}})});

  // Each piece of large-body work holds its thread until the stream has moved on: were it the
  // I/O thread, the stream could not move and the wait would run out.
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::atomic<int> stalled{0};
  std::atomic<StreamReader*> reader{nullptr};
  auto t = gateway::chat::tuning();
  t.heavy_work = [&] {
    {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    }
    auto* r = reader.load();
    if (!r || stalled > 0) return;
    if (!r->grows_past(r->bytes(), 10s)) ++stalled;
  };
  gateway::chat::set_tuning(t);

  // A small body stays on its connection's thread.
  ASSERT_EQ(
      gw.post(K::anthropic, "big-model", client_body(K::anthropic, hello_request(), "big-model"))
          .status,
      200);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(threads.empty());
  }

  const std::string stream_body = client_body(K::openai_chat, hello_request(true), "slow-model");
  StreamReader stream(gw.port(),
                      fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  kLocalKey, stream_body.size(), stream_body));
  ASSERT_TRUE(stream.grows_past(0, 10s));
  reader = &stream;

  // Several MiB each, in every client dialect but the upstream's and in the upstream's own.
  const K dialects[] = {K::anthropic, K::openai_responses, K::gemini, K::openai_chat};
  std::vector<std::string> texts;
  std::vector<std::thread> clients;
  std::vector<testing_http::Reply> replies(std::size(dialects));
  for (std::size_t i = 0; i < std::size(dialects); ++i) {
    std::string text = fmt::format("large-{} ", i);
    while (text.size() < (3u << 20)) text += "lorem ipsum dolor sit amet ";
    ir::Request req = hello_request();
    req.messages[0].parts[0] = ir::Part::Text{text};
    texts.push_back(std::move(text));
    clients.emplace_back([&, i, body = client_body(dialects[i], std::move(req), "big-model")] {
      replies[i] = gw.post(dialects[i], "big-model", body);
    });
  }
  for (auto& c : clients) c.join();
  reader = nullptr;

  EXPECT_EQ(stalled.load(), 0) << "the stream stood still while a large body was worked on";
  {
    std::lock_guard lock(mu);
    EXPECT_GE(threads.size(), 2 * std::size(dialects));
    for (const auto& id : threads) EXPECT_NE(id, io_thread);
  }
  for (std::size_t i = 0; i < std::size(dialects); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 200) << replies[i].body.substr(0, 300);
    EXPECT_NE(replies[i].body.find("done"), std::string::npos);
  }
  // Every large text reached the provider whole, in its dialect, with the routed model.
  const auto seen = big.requests();
  ASSERT_EQ(seen.size(), std::size(dialects) + 1);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 8));
    int found = 0;
    for (const auto& s : seen) {
      if (s.body.find(text.substr(0, 9)) == std::string::npos) continue;
      ++found;
      auto doc = json::parse(s.body);
      EXPECT_EQ(doc.at("model"), "up-big");
      const auto& msg = doc.at("messages").as_array().back();
      const auto& content = msg.at("content");
      const std::string got = content.is_string()
                                  ? std::string(content.as_string())
                                  : std::string(content.as_array().at(0).at("text").as_string());
      EXPECT_EQ(got, text);
    }
    EXPECT_EQ(found, 1);
  }
}

TEST(ChatHeavy, ALargeStreamWithoutUsageIsEstimatedOffTheIoThread) {
  Gateway gw(1000ms, 1);
  const auto io_thread = shard_thread(gw);
  std::mutex mu;
  std::vector<std::thread::id> threads;
  auto t = gateway::chat::tuning();
  t.heavy_work = [&] {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
  };
  gateway::chat::set_tuning(t);

  fake::Server up([](const fake::Seen&) {
    return sse_reply(chat_chunk("Hello") + chat_chunk(" there") + frame("[DONE]"));
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "up"}})});
  std::string text = "large ";
  while (text.size() < (3u << 20)) text += "lorem ipsum dolor sit amet ";
  ir::Request req = hello_request(true);
  req.messages[0].parts[0] = ir::Part::Text{text};

  auto r = gw.post(K::openai_chat, "test-model",
                   client_body(K::openai_chat, std::move(req), "test-model"), true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(read_stream(K::openai_chat, r.body).text, "Hello there");
  auto rec = gw.sink->wait();
  EXPECT_TRUE(rec.estimated);
  EXPECT_GT(rec.input, text.size() / 8);
  std::lock_guard lock(mu);
  EXPECT_FALSE(threads.empty());
  for (const auto& id : threads) EXPECT_NE(id, io_thread);
}

}  // namespace
