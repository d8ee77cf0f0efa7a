#pragma once

// What the overview, usage and price page tests share: fake sites on 127.0.0.1 for the price
// catalog (the engine is pointed at them before it starts), a fake upstream answering OpenAI chat
// calls, the gateway switched on at a free port, requests sent through it, and reads of what a
// page shows.

#include "engine/testing.hpp"
#include "page_support.hpp"

#include "engine/inner.hpp"
#include "gateway/test_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"

#include <QLabel>
#include <QSet>

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace zirozuru::testing {

inline fake::Reply json(int status, std::string body) {
  fake::Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// A fake server whose answer the test sets, and which can hold its answers until released.
class Scripted {
 public:
  using Handler = std::function<fake::Reply(const fake::Seen&)>;

  Scripted() : server_([this](const fake::Seen& seen) { return answer(seen); }) {}

  void handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void reply(fake::Reply r) {
    handle([r](const fake::Seen&) { return r; });
  }
  // Answers wait until open() (a test looks at the page while the reply is pending).
  void close() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::vector<fake::Seen> requests() const { return server_.requests(); }

 private:
  fake::Reply answer(const fake::Seen& seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
    Handler h = handler_;
    lock.unlock();
    if (!h) return json(404, "{}");
    return h(seen);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  bool held_ = false;
  fake::Server server_;
};

// The price catalog site the engine downloads from; set up before the engine starts.
inline Scripted& catalog_site() {
  static Scripted* site = new Scripted;  // lives for the run, like the engine
  return *site;
}

inline engine::Inner& inner() { return *engine::Testing::inner(zirozuru::app_engine()); }

// One OpenAI chat completion with usage.
inline fake::Reply completion(std::uint64_t prompt = 1200, std::uint64_t completion_tokens = 300) {
  return json(
      200, fmt::format(
               R"({{"id":"up-1","object":"chat.completion","created":1,"model":"m",)"
               R"("choices":[{{"index":0,"message":{{"role":"assistant","content":"ok"}},)"
               R"("finish_reason":"stop"}}],"usage":{{"prompt_tokens":{},"completion_tokens":{},)"
               R"("total_tokens":{}}}}})",
               prompt, completion_tokens, prompt + completion_tokens));
}

using fake::free_port;

// Switches the gateway on at a free port and waits until it listens.
inline std::uint16_t gateway_on() {
  const std::uint16_t port = free_port();
  EXPECT_FALSE(zirozuru::app_engine().edit_settings([&](model::Settings& s) {
    s.port = port;
    s.gateway_on = true;
  }));
  // The flag alone may still describe the listener the last test switched off: ask the port.
  EXPECT_TRUE(zirozuru_ui::qt_test::wait_for([port] {
    return zirozuru::app_engine().gateway().running &&
           testing_http::Client(port).get("/health").status == 200;
  }));
  return port;
}

// A provider on the fake upstream serving `models` (an own price when `price` is given).
inline std::string add_provider(const std::string& name, const Scripted& upstream,
                                std::vector<std::string> models,
                                std::optional<model::Price> price = std::nullopt,
                                std::vector<std::string> keys = {"sk-upstream-1"}) {
  model::Provider p;
  p.name = name;
  p.base_url = upstream.base() + "/v1";
  p.api_keys = std::move(keys);
  for (auto& id : models) {
    model::ModelCfg m;
    m.id = std::move(id);
    m.price = price;
    p.models.push_back(m);
  }
  auto saved = zirozuru::app_engine().save_provider(p);
  EXPECT_TRUE(saved) << saved.message();
  return saved ? *saved : std::string();
}

// One chat request through the gateway; its status. Waits until the engine has logged it.
inline int chat(const std::string& model,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string key = {},
                std::string content = "hi") {
  auto [port, local_key] = zirozuru::app_engine().port_and_key();
  const std::size_t before = zirozuru::app_engine().recent(500).size();
  headers.emplace_back("authorization", "Bearer " + (key.empty() ? local_key : key));
  headers.emplace_back("content-type", "application/json");
  testing_http::Client client(port);
  const auto reply =
      client.post("/v1/chat/completions",
                  fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]}})",
                              model, content),
                  headers);
  EXPECT_TRUE(zirozuru_ui::qt_test::wait_for([&] {
    return zirozuru::app_engine().recent(500).size() > before;
  })) << "the request to "
      << model << " was not logged";
  return reply.status;
}

// The texts of the visible labels under `scope`, in creation order.
inline QStringList label_texts(QWidget* scope) {
  QStringList out;
  for (auto* l : scope->findChildren<QLabel*>())
    if (l->isVisible()) out << l->text();
  return out;
}

// Every widget under a page: a render that builds nothing leaves the set as it was.
inline QSet<QWidget*> widgets_of(QWidget* page) {
  const auto all = page->findChildren<QWidget*>();
  return {all.begin(), all.end()};
}

}  // namespace zirozuru::testing
