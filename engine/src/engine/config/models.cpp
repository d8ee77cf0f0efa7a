// The provider's own model list, for the provider form's model lines.

#include "engine/config/validate.hpp"
#include "engine/inner.hpp"
#include "engine/network.hpp"
#include "gateway/http.hpp"
#include "gateway/route/keys.hpp"
#include "gateway/upstream.hpp"
#include "ir/ir.hpp"
#include "net/describe.hpp"
#include "net/read.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <algorithm>

namespace engine::config {

namespace {

// An anthropic base may or may not carry its version: one ending in "/v1" gets only "/models", any
// other gets "/v1/models", so the segment is never doubled. Gemini bases get "/v1beta" added,
// while the remaining kinds must already hold whatever version segment they need. list_models
// sends a single request and follows no further pages, hence the large page size.
std::string models_url(model::Kind kind, std::string_view base) {
  switch (kind) {
    case model::Kind::anthropic:
      if (base.ends_with("/v1")) return std::string(base) + "/models?limit=1000";
      return std::string(base) + "/v1/models?limit=1000";
    case model::Kind::gemini:
      return std::string(base) + "/v1beta/models?pageSize=1000";
    default:
      return std::string(base) + "/models";
  }
}

// Authentication by dialect, then the provider's own headers, which may replace it; what cannot be
// sent as a header is left out.
net::Headers models_headers(const model::Provider& p, std::string_view key) {
  gateway::Headers h;
  auto put = [&](std::string_view name, std::string_view value) {
    if (gateway::upstream::header_name_ok(name) && gateway::upstream::header_value_ok(value))
      h.set(name, value);
  };
  switch (p.kind) {
    case model::Kind::anthropic:
      put("x-api-key", key);
      put("anthropic-version", "2023-06-01");
      break;
    case model::Kind::gemini:
      put("x-goog-api-key", key);
      break;
    default:
      // list_models lets an openai_chat provider through without a key; the header is then omitted
      // instead of being sent as a bare "Bearer ".
      if (!key.empty()) put("authorization", "Bearer " + std::string(key));
  }
  for (const auto& [name, value] : p.headers) put(name, value);
  net::Headers out;
  for (const auto& e : h) out.emplace_back(e.name, e.value);
  return out;
}

// Gemini lists its models under "models" by "name", the other kinds under "data" by "id". Entries
// without that string are passed over.
std::vector<std::string> ids_of(model::Kind kind, const boost::json::value& doc) {
  std::vector<std::string> ids;
  if (kind == model::Kind::gemini) {
    for (const auto& el : ir::arr_of(doc, "models")) {
      if (!el.is_object()) continue;
      // Only a non-empty method list that lacks generateContent rules a model out; when the list
      // is absent, empty or not an array, the model is kept.
      if (const auto* methods = el.get_object().if_contains("supportedGenerationMethods");
          methods && methods->is_array() && !methods->get_array().empty()) {
        const auto& arr = methods->get_array();
        const bool generates = std::any_of(arr.begin(), arr.end(), [](const auto& m) {
          return m.is_string() && m.get_string() == "generateContent";
        });
        if (!generates) continue;
      }
      auto name = ir::str_of(el, "name");
      if (!name) continue;
      // The prefix is seven characters long, so "models/abc" becomes "abc".
      if (name->starts_with("models/")) name->remove_prefix(7);
      ids.emplace_back(*name);
    }
  } else {
    for (const auto& el : ir::arr_of(doc, "data"))
      if (auto id = ir::str_of(el, "id")) ids.emplace_back(*id);
  }
  // unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

boost::asio::awaitable<common::Result<std::string>> read_capped(net::Body& body, std::size_t cap,
                                                                std::string_view too_big) {
  // One byte over the cap is enough to know the body is too large.
  auto got = co_await net::collect(body, cap + 1);
  // Size is judged before the read error, so a body that is both too large and broken off is
  // reported as too large. With a cap of 100, a body of 100 bytes passes and one of 101 is
  // refused.
  if (got.data.size() > cap) co_return common::err(std::string(too_big));
  if (got.error) co_return common::err(net::describe(*got.error));
  co_return std::move(got.data);
}

// Both parameters are taken by value and live in the coroutine frame across its suspensions. The
// provider is cleaned first, so the form's raw input is validated before anything is sent, and
// only the first usable key is tried.
boost::asio::awaitable<common::Result<std::vector<std::string>>> list_models(
    Engine engine, model::Provider provider) {
  Inner& in = *Inner::of(engine);
  auto cleaned = clean_provider(std::move(provider));
  if (!cleaned) co_return cleaned.error();
  const model::Provider& p = *cleaned;

  const auto keys = gateway::route::usable_keys(p);
  const std::string key = keys.empty() ? std::string() : keys.front();
  if (key.empty() && p.kind != model::Kind::openai_chat) co_return common::err("请先填写 API Key");

  auto client = in.clients.get(in.proxy_of(p));
  if (!client) co_return client.error();

  net::Request req = own_request(in, models_url(p.kind, p.base()), in.options.timeouts.models);
  req.headers = models_headers(p, key);
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent) co_return common::err(net::describe(sent.error()));
  // The body is read before the status is examined because the general failure message below
  // quotes it. A body that cannot be read is therefore reported ahead of a 401 or 404.
  auto body = co_await read_capped(sent->body);
  if (!body) co_return body.error();

  const std::uint16_t status = sent->status;
  if (status == 401 || status == 403)
    co_return common::err(fmt::format("Key 无效或没有权限(HTTP {})", status));
  if (status == 404) co_return common::err("这个服务商没有提供模型列表接口,请手动填写模型");
  if (status < 200 || status > 299)
    co_return common::err(
        fmt::format("HTTP {}:{}", status, gateway::upstream::error_message(status, *body)));

  auto doc = ir::parse_json(*body);
  if (!doc) co_return common::err("模型列表的格式看不懂");
  auto ids = ids_of(p.kind, *doc);
  // A reply whose entries were all filtered out ends here too, as an error instead of an empty
  // list.
  if (ids.empty()) co_return common::err("没有拿到模型列表,请手动填写");
  co_return ids;
}

}  // namespace engine::config
