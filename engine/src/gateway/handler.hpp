#pragma once

// The request handler: every HTTP request that reaches the gateway's listener comes here. It guards
// the loopback listener against foreign host names, answers CORS preflights, maps the path to an
// endpoint, authenticates the caller, enforces the body limit and hands the request on: to the
// chat pipeline, the embeddings relay, the model lists, or answers it itself (health, token count).

#include "gateway/http.hpp"
#include "gateway/shared.hpp"
#include "model/enums.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>
#include <string_view>

namespace gateway {

// What the listener hands every request: the shared state and whether it was started with LAN
// access (which skips the Host check).
struct Gate {
  std::shared_ptr<Shared> shared;
  bool lan = false;
};

boost::asio::awaitable<Response> handle(Gate gate, Request req);

// A JSON reply carrying the dialect's error body for the status and text.
Response error_response(model::Kind dialect, unsigned status, std::string_view message);

// The served model names the caller may use, in the OpenAI form or, with an "anthropic-version"
// header, the Anthropic form.
Response models_list(const Shared& shared, const Headers& headers, const Caller& caller);
Response gemini_models(const Shared& shared, const Caller& caller);
Response model_one(const Shared& shared, const Headers& headers, std::string_view id,
                   const Caller& caller);

inline constexpr std::string_view kBodyFailed = "请求体太大或读取失败";
inline constexpr std::string_view kBodySlow = "请求体没有在限定时间内传完";
inline constexpr std::string_view kNotJson = "请求体不是合法的 JSON";
inline constexpr std::string_view kMalformed =
    "请求不符合 HTTP 格式(有一行太长,或长度、传输编码不对)";
inline constexpr std::string_view kHeadTooLarge = "请求头太长(单个字段或整个请求头超过了上限)";
inline constexpr std::string_view kTwoHosts = "请求里有多个 Host 头";
inline constexpr std::string_view kTooManyConnections = "网关的连接数已满,请稍后再试";

}  // namespace gateway
