#pragma once

// A real gateway (server, request handler, chat pipeline) on 127.0.0.1 with a recording sink, and
// helpers to script upstreams of the four dialects and to read replies in any client dialect.

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "dialect/codecs.hpp"
#include "gateway/chat/context.hpp"
#include "gateway/handler.hpp"
#include "gateway/route/table.hpp"
#include "gateway/server.hpp"
#include "gateway/shared.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"
#include "support/fake_upstream.hpp"
#include "support/run.hpp"
#include "test_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>

namespace chattest {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

class TestSink : public gateway::Sink {
 public:
  std::optional<gateway::Refusal> admit(const gateway::Caller&, std::string_view) override {
    std::lock_guard lock(mu_);
    ++admits_;
    return refusal_;
  }
  void record(gateway::RequestRecord r) override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::optional<double> spent(const model::Provider& p) override {
    std::lock_guard lock(mu_);
    ++spent_asks_;
    auto it = spent_.find(p.id);
    if (it == spent_.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t used_today(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = used_.find(std::string(id));
    return it == used_.end() ? 0 : it->second;
  }

  void refuse(gateway::Refusal r) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(r);
  }
  void set_spent(const std::string& id, double usd) {
    std::lock_guard lock(mu_);
    spent_[id] = usd;
  }
  int admits() const {
    std::lock_guard lock(mu_);
    return admits_;
  }
  int spent_asks() const {
    std::lock_guard lock(mu_);
    return spent_asks_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  // The n-th record, waiting for it to be handed over (records of streams come from the relay).
  gateway::RequestRecord wait(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, 20s, [&] { return records_.size() > n; });
    if (!ok) {
      ADD_FAILURE() << "no request record " << n;
      return {};
    }
    return records_[n];
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<gateway::RequestRecord> records_;
  std::optional<gateway::Refusal> refusal_;
  std::map<std::string, double> spent_;
  std::map<std::string, std::uint64_t> used_;
  int admits_ = 0;
  int spent_asks_ = 0;
};

inline model::Provider provider(std::string id, std::string name, model::Kind kind,
                                const fake::Server& up,
                                std::vector<std::string> keys = {"sk-test-0001"}) {
  model::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = kind;
  p.base_url = up.url("");
  p.api_keys = std::move(keys);
  return p;
}

inline model::Route route(std::string name,
                          std::vector<std::pair<std::string, std::string>> targets,
                          std::uint32_t sticky = 0) {
  model::Route r;
  r.id = "r-" + name;
  r.name = std::move(name);
  r.sticky_minutes = sticky;
  for (auto& [pid, m] : targets) r.targets.push_back(model::RouteTarget{pid, m, 1});
  return r;
}

inline const std::string kLocalKey = "qv-" + std::string(40, 'k');

// Client paths of the four dialects.
inline std::string client_path(model::Kind k, const std::string& model, bool stream) {
  switch (k) {
    case model::Kind::openai_chat:
      return "/v1/chat/completions";
    case model::Kind::openai_responses:
      return "/v1/responses";
    case model::Kind::anthropic:
      return "/v1/messages";
    case model::Kind::gemini:
      break;
  }
  return "/v1beta/models/" + model +
         (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

class Gateway {
 public:
  // With `io_shards`, connections and their upstream calls run on that many one-thread I/O shards,
  // as in the engine, and the runtime's workers only do the work handed off to them; without, the
  // workers serve the connections too.
  explicit Gateway(std::chrono::milliseconds second = 20ms, std::size_t io_shards = 0)
      : runtime("gw-test", 4, io_shards) {
    fake::clear_proxy_environment();
    gateway::chat::Tuning t;
    t.second = second;
    t.send.non_stream_floor = 3s;
    t.images.allow = [](const asio::ip::address&) { return true; };
    gateway::chat::set_tuning(t);
    gateway::ServerOptions options;
    for (std::size_t i = 0; i < io_shards; ++i)
      options.connection_executors.push_back(runtime.shard(i).get_executor());
    shared = gateway::Shared::create(sink, workers(), {}, options.connection_executors);
    gateway::GatewaySettings s;
    s.local_key = kLocalKey;
    shared->set_settings(s);
    gateway::Server::BindError err;
    auto sh = shared;
    server = gateway::Server::start(
        workers(), {"127.0.0.1"}, 0,
        [sh](gateway::Request req) {
          return gateway::handle(gateway::Gate{sh, false}, std::move(req));
        },
        std::move(options), &err);
    if (!server) ADD_FAILURE() << "server did not start: " << err.text;
  }
  ~Gateway() {
    if (server) fake::run(runtime.context(), server->stop(200ms));
    runtime.stop();
    gateway::chat::set_tuning({});
  }

  asio::any_io_executor workers() { return runtime.context().get_executor(); }

  void configure(const std::vector<model::Provider>& providers,
                 const std::vector<model::Route>& routes, std::string fallback = {}) {
    shared->set_table(gateway::route::RouteTable::build(providers, routes, fallback));
  }
  template <class F>
  void settings(F&& change) {
    auto s = shared->settings();
    change(s);
    shared->set_settings(std::move(s));
  }

  std::uint16_t port() const { return server->port(); }

  testing_http::Reply post(model::Kind client, const std::string& model, const std::string& body,
                           bool stream = false,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string key = kLocalKey) {
    testing_http::Client c(port());
    headers.emplace_back("authorization", "Bearer " + key);
    headers.emplace_back("content-type", "application/json");
    return c.post(client_path(client, model, stream), body, headers);
  }

  // A client that sends a streaming request over a raw connection, reads until `until` arrived
  // and it has at least `at_least` bytes (or the connection ends), and then goes away mid-stream.
  // Returns what it read.
  std::string post_and_leave(model::Kind client, const std::string& model, const std::string& body,
                             std::string_view until, std::size_t at_least = 0) const {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    const std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        client_path(client, model, true), kLocalKey, body.size(), body);
    asio::write(s, asio::buffer(req));
    std::string got;
    char buf[4096];
    bool found = until.empty();
    while (!found || got.size() < at_least) {
      boost::system::error_code ec;
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      // Only the new bytes, and a piece of `until` that may end in them, are searched.
      const std::size_t from = got.size() > until.size() ? got.size() - until.size() : 0;
      got.append(buf, n);
      found = found || got.find(until, from) != std::string::npos;
    }
    return got;
  }

  // The workers and the shards in one owner: a task left on a worker may hold a connection of a
  // shard and a shard's a timer of the workers, and the runtime drops them all while every one of
  // its threads' contexts still stands. First, so that it goes after whatever holds its executors.
  common::Runtime runtime;
  std::shared_ptr<TestSink> sink = std::make_shared<TestSink>();
  std::shared_ptr<gateway::Shared> shared;
  std::shared_ptr<gateway::Server> server;
};

// ---- scripted upstream replies -------------------------------------------------------------

inline std::string whole_reply(model::Kind k, const ir::Response& r) {
  return common::json::write(dialect::build_response(k, r, "up-model"));
}

inline std::string stream_reply(model::Kind k, const std::vector<ir::Event>& events) {
  auto enc = dialect::encoder(k, "up-model", true);
  std::string out;
  for (const auto& e : events)
    for (const auto& f : enc->encode(e)) f.append_to(out);
  for (const auto& f : enc->finish()) f.append_to(out);
  return out;
}

inline std::vector<std::string> stream_frames(model::Kind k, const std::vector<ir::Event>& events,
                                              bool finish = true) {
  auto enc = dialect::encoder(k, "up-model", true);
  std::vector<std::string> out;
  for (const auto& e : events)
    for (const auto& f : enc->encode(e)) out.push_back(*f.to_bytes());
  if (finish)
    for (const auto& f : enc->finish()) out.push_back(*f.to_bytes());
  return out;
}

inline fake::Reply json_reply(int status, std::string body) {
  fake::Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

inline fake::Reply sse_reply(std::string body) {
  fake::Reply r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.body = std::move(body);
  r.chunked = true;
  return r;
}

inline std::string error_json(const std::string& message) {
  return R"({"error":{"message":)" + json::serialize(json::value(message)) + R"(,"type":"x"}})";
}

// One raw server-sent event as an upstream writes it.
inline std::string frame(std::string_view data,
                         std::optional<std::string_view> event = std::nullopt) {
  std::string out;
  if (event) out += fmt::format("event: {}\n", *event);
  out += fmt::format("data: {}\n\n", data);
  return out;
}

// An OpenAI chat stream chunk carrying `text`.
inline std::string chat_chunk(std::string_view text) {
  json::object delta{{"content", text}};
  json::object choice{{"index", 0}, {"delta", delta}};
  json::object o{
      {"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", json::array{choice}}};
  return frame(json::serialize(o));
}

// ---- reading the client's reply --------------------------------------------------------------

struct Seen {
  std::string text;
  std::string thinking;
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  std::vector<ir::Event> events;
  std::optional<ir::Event::Error> error;
  int usage_events = 0;
};

inline Seen read_stream(model::Kind k, const std::string& body) {
  Seen seen;
  sse::SseParser parser;
  auto events = parser.push(body);
  EXPECT_TRUE(events.ok());
  auto all = events ? std::move(events).value() : std::vector<sse::SseEvent>{};
  for (auto& e : parser.finish()) all.push_back(std::move(e));
  // As the client reads it: a decoder that put the events in order could hide a call cut short.
  auto dec = dialect::decoder(k, false);
  std::map<std::uint32_t, std::size_t> call_at;
  for (const auto& ev : all) {
    for (auto& d : dec->feed(ev)) {
      if (auto* t = d.as<ir::Event::Text>()) seen.text += t->text;
      if (auto* t = d.as<ir::Event::Thinking>()) seen.thinking += t->text;
      if (auto* c = d.as<ir::Event::ToolCall>()) {
        call_at[c->index] = seen.calls.size();
        seen.calls.emplace_back(c->name, "");
      }
      if (auto* a = d.as<ir::Event::ToolArgs>()) seen.calls[call_at[a->index]].second += a->delta;
      if (d.is<ir::Event::Usage>()) ++seen.usage_events;
      if (auto* e = d.as<ir::Event::Error>()) seen.error = *e;
      seen.events.push_back(std::move(d));
    }
  }
  return seen;
}

inline Seen read_whole(model::Kind k, const std::string& body) {
  Seen seen;
  auto doc = ir::parse_json(body);
  EXPECT_TRUE(doc) << body;
  if (!doc) return seen;
  auto resp = dialect::parse_response(k, *doc);
  EXPECT_TRUE(resp.ok()) << body;
  if (!resp) return seen;
  for (const auto& p : resp.value().parts) {
    if (auto* t = p.as<ir::Part::Text>()) seen.text += t->text;
    if (auto* t = p.as<ir::Part::Thinking>()) seen.thinking += t->text;
    if (auto* c = p.as<ir::Part::ToolCall>()) seen.calls.emplace_back(c->name, c->arguments);
  }
  return seen;
}

// The error message of a client-dialect error body.
inline std::string error_message(const std::string& body) {
  auto doc = ir::parse_json(body);
  if (!doc) return "<not json> " + body;
  json::error_code ec;
  if (auto* m = doc->find_pointer("/error/message", ec); m && m->is_string())
    return std::string(m->as_string());
  return "<no message> " + body;
}

// A client request body in a dialect, built from the neutral form.
inline std::string client_body(model::Kind k, ir::Request req, const std::string& model) {
  req.model = model;
  auto v = dialect::build_request(k, req, dialect::Target{model, false});
  return common::json::write(v);
}

inline ir::Request hello_request(bool stream = false) {
  ir::Request r;
  r.messages.push_back(ir::Message{ir::Role::User, {ir::Part::Text{"Hello there"}}});
  r.max_tokens = 100;
  r.stream = stream;
  return r;
}

inline ir::Response text_response(std::string text, ir::Usage usage = {10, 5, 0, 0, 0}) {
  ir::Response r;
  r.id = "up-1";
  r.model = "up-model";
  r.parts.push_back(ir::Part::Text{std::move(text)});
  r.usage = usage;
  return r;
}

}  // namespace chattest
