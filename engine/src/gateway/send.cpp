/*
 * Performs one upstream POST and sorts its outcome. send hands back a 2xx response with its body
 * unread, which read_reply can then collect whole. For other statuses it reads a bounded part of
 * the body for the message and lets classify judge the status, while transport errors go through
 * transport_failure. Each AttemptError carries a class for route health and a retry flag for the
 * attempt loop.
 */
#include "gateway/send.hpp"

#include "common/json.hpp"
#include "gateway/route/keys.hpp"
#include "gateway/upstream.hpp"
#include "net/describe.hpp"
#include "net/read.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

namespace gateway::chat {

namespace {

// A time-out is reported as 504, any other transport error as 502; both may be retried.
AttemptError transport_failure(const net::Error& e) {
  const bool timeout = e.is_timeout();
  return AttemptError{net::describe(e), std::nullopt,
                      static_cast<std::uint16_t>(timeout ? 504 : 502), true,
                      FailureClass::Transient};
}

// Only whole megabytes are shortened: 33554432 gives "32 MB", while 1572864 is printed as a byte
// count.
std::string size_text(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return fmt::format("{} MB", bytes / (1024 * 1024));
  return fmt::format("{} 字节", bytes);
}

}  // namespace

std::pair<FailureClass, bool> classify(std::uint16_t status, bool another_follows) {
  if (status == 408 || status == 409 || status == 425 || (status >= 500 && status <= 599))
    return {FailureClass::Transient, true};
  if (status == 429) return {FailureClass::RateLimited, true};
  if (status == 401 || status == 402 || status == 403) return {FailureClass::Rejected, true};
  // A 404 is retried only while another attempt follows, and its class records nothing against the
  // key. Statuses not listed above, such as 400, end the attempts.
  if (status == 404) return {FailureClass::Other, another_follows};
  return {FailureClass::Other, false};
}

std::chrono::milliseconds head_deadline(bool stream, std::chrono::milliseconds first_byte,
                                        const SendLimits& limits) {
  // With a first-byte time-out of 60 s and the default floor of 300 s, a stream waits 60 s and a
  // non-streamed request 300 s, since its head may come only once the reply is complete.
  return stream ? first_byte : std::max(first_byte, limits.non_stream_floor);
}

boost::asio::awaitable<Sent> send(const Headers& headers, Shared& shared,
                                  const GatewaySettings& settings, const route::Attempt& attempt,
                                  std::string url, std::string body, bool stream,
                                  bool another_follows, SendLimits limits) {
  std::string_view proxy = util::trim(attempt.provider->proxy);
  // The provider's own proxy wins; the general setting applies only when that one is blank.
  if (proxy.empty()) proxy = settings.upstream_proxy;
  auto client = shared.clients().get(proxy, co_await boost::asio::this_coro::executor);
  // Nothing has been sent at this point. The error ends the attempts, and class Other leaves the
  // key's health untouched.
  if (!client)
    co_return AttemptError{client.message(), std::nullopt, 400, false, FailureClass::Other};

  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  // `headers` outlives the exchange's start, which is all the request needs of them.
  request.fields = std::span<const common::Field>(headers.begin(), headers.size());
  request.body = std::move(body);
  const auto first_byte = limits.first_byte.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.first_byte_timeout));
  request.head_timeout = head_deadline(stream, first_byte, limits);

  auto sent = co_await client.value()->send(std::move(request));
  if (!sent) {
    const net::Error& e = sent.error();
    // Caught ahead of transport_failure to give the missed deadline its own message; status and
    // class match those of other time-outs.
    if (e.kind == net::ErrorKind::deadline)
      co_return AttemptError{"等待上游响应超时", std::nullopt, 504, true, FailureClass::Transient};
    co_return transport_failure(e);
  }
  net::Response response = std::move(sent).value();
  if (response.status >= 200 && response.status <= 299) co_return std::move(response);

  auto retry_after = upstream::parse_retry_after(response.headers);
  // What arrives within the limits is used; a failed or slow read is no failure of its own.
  auto collected = co_await net::collect(response.body, limits.error_body_bytes,
                                         std::chrono::steady_clock::now() + limits.error_body_time);
  std::string& bytes = collected.data;
  if (bytes.size() > limits.error_body_bytes) bytes.resize(limits.error_body_bytes);
  // All of the provider's usable keys are scrubbed, not just the attempt's, because an upstream
  // may echo one: first from the body error_message reads, then from the message it forms.
  const auto keys = route::usable_keys(*attempt.provider);
  std::string message = upstream::scrub_keys(
      upstream::error_message(response.status, upstream::scrub_keys(bytes, keys)), keys);
  auto [cls, retry] = classify(response.status, another_follows);
  co_return AttemptError{std::move(message), retry_after, response.status, retry, cls};
}

boost::asio::awaitable<Sent> send(const Headers& headers, Shared& shared,
                                  const GatewaySettings& settings, const route::Attempt& attempt,
                                  std::string url, const boost::json::value& body, bool stream,
                                  bool another_follows, SendLimits limits) {
  // The body is serialised before the coroutine is created, so the JSON value need not outlive
  // this call; the objects passed on by reference must outlive the awaitable.
  return send(headers, shared, settings, attempt, std::move(url), common::json::write(body), stream,
              another_follows, limits);
}

boost::asio::awaitable<net::Expected<std::string, AttemptError>> read_reply(net::Body& body,
                                                                            std::size_t cap) {
  // Asking for one byte more than cap tells a reply of exactly cap bytes, which passes, from a
  // longer one.
  auto collected = co_await net::collect(body, cap + 1);
  if (collected.error) co_return transport_failure(*collected.error);
  if (collected.data.size() > cap)
    co_return AttemptError{"上游回复太大(超过 " + size_text(cap) + "),已放弃", std::nullopt, 502,
                           true, FailureClass::Transient};
  co_return std::move(collected.data);
}

}  // namespace gateway::chat
