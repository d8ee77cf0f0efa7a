#pragma once

// The error of one cloud call, and the one sentence the user reads for it. Plain values; the
// functions are pure and may run on any thread.

#include "common/result.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cloud {

// Sentences of replies that cannot be used.
inline constexpr std::string_view kTooLarge = "这个地址返回的内容过大,不像是云端服务";
inline constexpr std::string_view kNotJson = "这个地址返回的不是 JSON,不像是云端服务";
inline constexpr std::string_view kUnreadable = "云端服务的回答看不懂,客户端可能需要更新";
inline constexpr std::string_view kNoToken = "云端没有给出登录凭证";

// The service's error reply.
struct ServiceError {
  std::string code;     // empty when the reply had none
  std::string message;  // trimmed, at most 160 characters and "…"
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;    // seconds
  std::optional<std::uint32_t> attempts_left;  // login-code attempts that remain
  std::optional<std::uint32_t> max_devices;    // device limit of an access code

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

class Failure {
 public:
  // The request or the reading of its reply failed in the network layer.
  struct Transport {
    std::string description;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // A reply came with a status outside 200 to 299.
  struct Service {
    ServiceError error;
    friend bool operator==(const Service&, const Service&) = default;
  };
  // A reply that cannot be used; the text is the whole sentence.
  struct Other {
    std::string sentence;
    friend bool operator==(const Other&, const Other&) = default;
  };

  Failure(Transport t) : v_(std::move(t)) {}
  Failure(Service s) : v_(std::move(s)) {}
  Failure(Other o) : v_(std::move(o)) {}

  static Failure transport(std::string description) { return Transport{std::move(description)}; }
  static Failure service(ServiceError e) { return Service{std::move(e)}; }
  static Failure other(std::string_view sentence) { return Other{std::string(sentence)}; }

  const Transport* transport() const { return std::get_if<Transport>(&v_); }
  const ServiceError* service() const {
    const auto* s = std::get_if<Service>(&v_);
    return s ? &s->error : nullptr;
  }
  const Other* other() const { return std::get_if<Other>(&v_); }

  // The sentence for the user.
  std::string text() const;

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  std::variant<Transport, Service, Other> v_;
};

// A cloud call's result.
template <class T>
using Outcome = common::Expected<T, Failure>;

// The service's error reply from its status and its body (null when the body was not JSON). A
// body that is not an object gives the empty code and message and no optional values.
ServiceError service_error(std::uint16_t status, const boost::json::value* body);

}  // namespace cloud
