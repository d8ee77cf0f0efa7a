// The provider connection test: one tiny chat request per usable key.

#include "common/json.hpp"
#include "dialect/codecs.hpp"
#include "engine/config/validate.hpp"
#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "gateway/http.hpp"
#include "gateway/route/expand.hpp"
#include "gateway/route/keys.hpp"
#include "gateway/upstream.hpp"
#include "ir/ir.hpp"
#include "net/describe.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

namespace engine::config {

namespace {

// Probes of one test in flight at once: enough to be quick, few enough not to look like abuse.
constexpr std::size_t kMaxProbes = 6;

// The steady clock keeps the measure independent of changes to the system time. The cast drops
// fractions: 1.9 ms counts as 1.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The values follow the field order of TestResult: message, keys, elapsed time, ok. The key lines
// stay empty, since run_test fills them only when it probes several keys.
TestResult failed(std::string message, std::uint64_t elapsed_ms) {
  return TestResult{std::move(message), {}, elapsed_ms, false};
}

}  // namespace

// Turns one finished exchange into a verdict without any I/O. The checks run from coarse to fine:
// status, blank body, then the content in the provider's dialect.
TestResult judge(model::Kind kind, std::uint16_t status, std::string_view body,
                 std::uint64_t elapsed_ms) {
  if (status < 200 || status > 299)
    return failed(fmt::format("HTTP {}:{}", status, gateway::upstream::error_message(status, body)),
                  elapsed_ms);
  // A success status is judged as the gateway judges it: a reply it would refuse to pass on is no
  // working connection.
  if (util::trim(body).empty()) return failed("上游返回了空的回复", elapsed_ms);
  std::string reply;
  // An error document is looked for only after the dialect has failed to read the body as a reply,
  // so a 200 that carries an error object still fails the test.
  if (auto doc = ir::parse_json(body)) {
    if (auto parsed = dialect::parse_response(kind, *doc))
      reply = ir::plain_text(parsed->parts);
    else if (gateway::upstream::error_document(kind, *doc))
      return failed(
          fmt::format("HTTP {}:{}", status, gateway::upstream::error_message(status, body)),
          elapsed_ms);
  }
  TestResult r;
  r.ok = true;
  r.elapsed_ms = elapsed_ms;
  // A parsed reply without text still passes and only loses the quoted part of the sentence;
  // longer replies are shortened to 40 characters.
  r.message = util::trim(reply).empty() ? std::string("连接正常")
                                        : "连接正常,模型回复:" + util::truncate_chars(reply, 40);
  return r;
}

// The inner state and the provider are held by reference, so the caller must keep both alive until
// the probe ends; run_test does so by awaiting its probes before its locals go. Client, model and
// key are the coroutine's own copies.
boost::asio::awaitable<TestResult> probe(const Inner& inner, const model::Provider& provider,
                                         net::ClientHandle client, std::string model,
                                         std::string key) {
  const std::string base = provider.base();
  ir::Request req;
  req.model = model;
  req.messages.push_back(
      ir::Message{ir::Role::User, {ir::Part::Text{"Reply with the single word: ok"}}});
  // Sixteen tokens are plenty for the one word asked for and bound what each tested key spends.
  req.max_tokens = 16;
  const auto body = dialect::build_request(
      provider.kind, req, dialect::Target{model, gateway::upstream::official_base(base)});

  // upstream_headers works from an attempt, and an attempt holds its provider through a shared
  // pointer, hence the copy. The empty client headers passed below mean there is nothing of a
  // client's to forward.
  gateway::route::Attempt attempt;
  attempt.provider = std::make_shared<const model::Provider>(provider);
  attempt.key = key;
  attempt.model = model;
  net::Request request =
      own_request(inner, gateway::upstream::upstream_url(provider.kind, base, model, false),
                  inner.options.timeouts.probe);
  request.method = "POST";
  request.body = common::json::write(body);
  for (const auto& h :
       gateway::upstream::upstream_headers(attempt, gateway::Headers{}, false, false))
    request.headers.emplace_back(h.name, h.value);

  // Started only now, so that building the request does not count towards the time.
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return failed(net::describe(sent.error()), ms_since(start));
  auto text = co_await read_capped(sent->body);
  if (!text) co_return failed(text.message(), ms_since(start));
  co_return judge(provider.kind, sent->status, *text, ms_since(start));
}

// An error result means the test could not start: a refused provider, no model, no key or no
// client. A probe that fails is a normal TestResult with ok false.
boost::asio::awaitable<common::Result<TestResult>> run_test(Engine engine,
                                                            model::Provider provider) {
  Inner& in = *Inner::of(engine);
  auto cleaned = clean_provider(std::move(provider));
  if (!cleaned) co_return cleaned.error();
  const model::Provider& p = *cleaned;
  if (p.models.empty()) co_return common::err("请先填写至少一个模型");
  // Every key is tried with the first model of the cleaned list; the others are not tested.
  const std::string model = p.models.front().id;
  const auto keys = gateway::route::usable_keys(p);
  if (keys.empty() && p.kind != model::Kind::openai_chat) co_return common::err("请先填写 API Key");
  auto got = in.clients.get(in.proxy_of(p));
  if (!got) co_return got.error();
  const net::ClientHandle client = *got;

  // With one key, or none for openai_chat, the probe's own verdict is the answer and carries no
  // per-key lines.
  if (keys.size() <= 1) {
    std::string key = keys.empty() ? std::string() : keys.front();
    TestResult only = co_await probe(in, p, client, model, std::move(key));
    co_return only;
  }

  // Workers take the keys in order; the verdicts land in key order whatever order they finish in.
  std::vector<TestResult> verdicts(keys.size());
  // Each increment hands an index to exactly one worker, so no two of them write the same verdict
  // and the vector, sized beforehand, needs no lock. With 8 keys, six workers start on 0 to 5 and
  // the first two to finish take 6 and 7.
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(kMaxProbes, keys.size());
  auto ex = co_await boost::asio::this_coro::executor;
  // There is room for one signal per worker, so try_send finds space even when workers finish
  // before the loop below starts to receive.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done(ex, workers);
  for (std::size_t w = 0; w < workers; ++w) {
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          for (std::size_t i = next++; i < keys.size(); i = next++)
            verdicts[i] = co_await probe(in, p, client, model, keys[i]);
        },
        // Sent however the worker ended, so the test never waits for a worker that is gone.
        [&](std::exception_ptr) { done.try_send(boost::system::error_code{}); });
  }
  // The workers use this frame's locals by reference, so every one of them must have reported
  // before the function goes on to return.
  for (std::size_t w = 0; w < workers; ++w) co_await done.async_receive(boost::asio::use_awaitable);

  TestResult out;
  std::size_t passed = 0;
  std::optional<std::uint64_t> fastest;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& v = verdicts[i];
    out.keys.push_back(KeyCheck{key_label(i, keys[i]), v.message, v.elapsed_ms, v.ok});
    if (!v.ok) continue;
    ++passed;
    // The first passing key is compared with itself, later ones with the best so far: passes at
    // 300 and 180 ms give 180.
    fastest = std::min(fastest.value_or(v.elapsed_ms), v.elapsed_ms);
  }
  const std::size_t n = keys.size();
  if (passed == n)
    out.message = fmt::format("{} 个 Key 都能用", n);
  else if (passed == 0)
    out.message = "所有 Key 都不能用";
  else
    out.message = fmt::format("{} 个 Key 里有 {} 个不能用", n, n - passed);
  // Failed keys do not count towards the time; when none passed it is 0.
  out.elapsed_ms = fastest.value_or(0);
  // A single failing key fails the whole test: with 3 keys of which 2 pass, the message reports 1
  // of 3 as unusable and ok is false.
  out.ok = passed == n;
  co_return out;
}

}  // namespace engine::config
