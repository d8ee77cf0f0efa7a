#pragma once

// What the providers tab, provider form and import page tests share: the page fixture with a few
// readers of what is shown, a fake upstream that can hold its answer back, and spending and key
// health put into the engine the way the gateway would.

#include "engine/inner.hpp"
#include "engine/sink.hpp"
#include "engine/testing.hpp"
#include "page_support.hpp"
#include "support/fake_upstream.hpp"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>

#include <condition_variable>
#include <mutex>

namespace zirozuru::testing {

inline fake::Reply json(int status, std::string body) {
  fake::Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

inline fake::Reply chat_ok() {
  return json(
      200,
      R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
}

// Holds the fake upstream's answers until the test lets them go (at most 10 s).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ProvidersTest : PageTest {
  // The texts of the visible labels (badges, hints, notices) on the page on top.
  QStringList shown() const {
    QStringList out;
    for (auto* l : top()->findChildren<QLabel*>())
      if (l->isVisible()) out << l->text();
    return out;
  }
  bool shows(const QString& text) const { return shown().contains(text); }
  // Every visible label whose object name is `id`.
  QLabel* label(const QString& id) const { return find<QLabel>(id); }

  // Sets a text field at once (multi-line texts included).
  void put(const QString& id, const QString& text) const {
    QWidget* w = find(id);
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
      edit->setPlainText(text);
    else if (auto* line = qobject_cast<QLineEdit*>(w))
      line->setText(text);
    else
      ADD_FAILURE() << id.toStdString();
  }

  static std::string save(model::Provider p) {
    auto r = zirozuru::app_engine().save_provider(std::move(p));
    EXPECT_TRUE(r) << r.message();
    return r ? *r : std::string();
  }
  static model::Provider provider(std::string name, std::string base = "https://example.com/v1") {
    model::Provider p;
    p.name = std::move(name);
    p.base_url = std::move(base);
    p.api_keys = {"sk-test"};
    p.models.resize(1);
    p.models[0].id = "m";
    return p;
  }
  static std::vector<model::Provider> stored() { return zirozuru::app_engine().config().providers; }

  // A finished request of the provider as the gateway records it.
  static void spend(const std::string& provider_id, const std::string& model, std::uint64_t input) {
    gateway::RequestRecord r;
    r.ts = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    r.provider_id = provider_id;
    r.provider_name = "x";
    r.model = model;
    r.upstream_model = model;
    r.status = 200;
    r.input = input;
    engine::ZirozuruSink(engine::Testing::inner(zirozuru::app_engine())).record(std::move(r));
  }
  // Key 0 of the provider refused: it cools down for an hour.
  static void refuse_key(const std::string& provider_id) {
    engine::Testing::inner(zirozuru::app_engine())
        ->gateway->health()
        .failure(provider_id, 0, gateway::chat::FailureClass::Rejected, std::nullopt, "HTTP 401");
  }
};

}  // namespace zirozuru::testing
