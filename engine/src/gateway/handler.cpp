/*
 * Takes one request through a fixed order of checks and hands it to the endpoint it names. The
 * head and the Host are judged first, then preflights, unknown paths and the health check are
 * answered, all before any credentials are looked at; the body is read only after authentication.
 * Model lists, single models and token counts are answered here from the route table or the body,
 * while chat, Gemini and embeddings requests are moved into their relays. The caller's model
 * patterns limit which names are shown. Errors are worded in the dialect that the endpoint or,
 * failing that, the headers and path suggest.
 */
#include "gateway/handler.hpp"

#include "dialect/anthropic.hpp"
#include "dialect/dialect.hpp"
#include "dialect/gemini_models.hpp"
#include "gateway/chat/entry.hpp"
#include "gateway/embeddings.hpp"
#include "gateway/front.hpp"
#include "ir/ir.hpp"
#include "util/clock.hpp"
#include "util/glob.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <span>

namespace gateway {

namespace {

// An empty pattern list means no restriction; otherwise one matching pattern is enough.
bool allowed(const Caller& caller, std::string_view name) {
  if (caller.models.empty()) return true;
  for (const auto& p : caller.models)
    if (util::glob_match(p, name)) return true;
  return false;
}

std::vector<std::string> visible_names(const route::RouteTable& table, const Caller& caller) {
  std::vector<std::string> out;
  // The list returned by model_names lives until the loop ends, so its strings can be moved out;
  // the check must come before the move.
  for (auto& n : table.model_names())
    if (allowed(caller, n)) out.push_back(std::move(n));
  return out;
}

boost::json::object openai_entry(std::string_view name, std::int64_t now, model::Limits lim) {
  boost::json::object e;
  e["id"] = name;
  e["object"] = "model";
  e["created"] = now;
  e["owned_by"] = "zirozuru";
  // A limit of 0 counts as unknown and its field is left out, so that a client does not take it
  // for a model with no room.
  if (lim.context) e["context_length"] = lim.context;
  if (lim.max_output) e["max_output_tokens"] = lim.max_output;
  return e;
}

boost::json::object anthropic_entry(std::string_view name, model::Limits lim) {
  boost::json::object e;
  e["type"] = "model";
  e["id"] = name;
  e["display_name"] = name;
  // A fixed value, as this entry gets no time passed in; the OpenAI entry above carries the time
  // of the request instead.
  e["created_at"] = "2025-01-01T00:00:00Z";
  if (lim.context) e["max_input_tokens"] = lim.context;
  if (lim.max_output) e["max_tokens"] = lim.max_output;
  return e;
}

// Answered without asking a provider: the body is parsed as an Anthropic request and the count is
// an estimate. Text that is not JSON and JSON that is not a valid request both give 400, the
// second with the parser's own message.
Response count_tokens(const Request& req) {
  auto value = ir::parse_json(req.body);
  if (!value) return error_response(model::Kind::anthropic, 400, kNotJson);
  auto parsed = dialect::anthropic::parse_request(*value);
  if (!parsed) return error_response(model::Kind::anthropic, 400, parsed.message());
  boost::json::object out;
  out["input_tokens"] = ir::estimate_request_tokens(*parsed);
  return json_response(200, out);
}

model::Kind error_dialect(const Endpoint& e, const Headers& headers, std::string_view path) {
  if (auto* c = std::get_if<ep::Chat>(&e)) return c->dialect;
  if (std::holds_alternative<ep::CountTokens>(e)) return model::Kind::anthropic;
  if (std::holds_alternative<ep::GeminiModels>(e) || std::holds_alternative<ep::GeminiGenerate>(e))
    return model::Kind::gemini;
  // Models, single models, embeddings and health come here. An embeddings request with
  // x-goog-api-key thus gets a failed authentication in Gemini's wording, but a failed body in
  // OpenAI's, from body_dialect.
  return dialect_of_headers(headers, path);
}

// The dialect of a body that could not be read: the endpoint's own, embeddings always OpenAI.
model::Kind body_dialect(const Endpoint& e) {
  if (auto* c = std::get_if<ep::Chat>(&e)) return c->dialect;
  if (std::holds_alternative<ep::GeminiGenerate>(e)) return model::Kind::gemini;
  if (std::holds_alternative<ep::CountTokens>(e)) return model::Kind::anthropic;
  return model::Kind::openai_chat;
}

// Must name each endpoint whose branch in handle uses req.body; one left out would be handled with
// its body never read.
bool reads_body(const Endpoint& e) {
  return std::holds_alternative<ep::Chat>(e) || std::holds_alternative<ep::GeminiGenerate>(e) ||
         std::holds_alternative<ep::CountTokens>(e) || std::holds_alternative<ep::Embeddings>(e);
}

}  // namespace

Response error_response(model::Kind dialect, unsigned status, std::string_view message) {
  // The status goes both into the body and onto the response, so a client that looks at only one
  // of them still learns it.
  return json_response(status,
                       dialect::error_body(dialect, static_cast<std::uint16_t>(status), message));
}

Response models_list(const Shared& shared, const Headers& headers, const Caller& caller) {
  // One table handle serves both the names and their limits, so the entries describe the same set
  // of routes.
  auto table = shared.table();
  auto names = visible_names(*table, caller);
  boost::json::array data;
  // Both list formats share one path; this header alone tells them apart.
  if (headers.has("anthropic-version")) {
    for (const auto& n : names) data.push_back(anthropic_entry(n, table->limits(n)));
    boost::json::object out;
    out["data"] = std::move(data);
    // The whole list goes out as one page. The ids of its first and last entries are null when the
    // caller may see no model.
    out["has_more"] = false;
    out["first_id"] =
        names.empty() ? boost::json::value(nullptr) : boost::json::value(names.front());
    out["last_id"] = names.empty() ? boost::json::value(nullptr) : boost::json::value(names.back());
    return json_response(200, out);
  }
  // Read once, so all entries of a list carry the same time.
  const auto now = util::now_secs();
  for (const auto& n : names) data.push_back(openai_entry(n, now, table->limits(n)));
  boost::json::object out;
  out["object"] = "list";
  out["data"] = std::move(data);
  return json_response(200, out);
}

Response gemini_models(const Shared& shared, const Caller& caller) {
  auto table = shared.table();
  auto names = table->model_names();
  // The names go in unfiltered, together with the caller's patterns, instead of through
  // visible_names as in the other list.
  auto models = dialect::gemini::collect_models(
      names,
      [&](std::string_view n) {
        auto lim = table->limits(n);
        return std::pair<std::uint32_t, std::uint32_t>{lim.context, lim.max_output};
      },
      caller.models);
  boost::json::object out;
  out["models"] = std::move(models);
  return json_response(200, out);
}

Response model_one(const Shared& shared, const Headers& headers, std::string_view id,
                   const Caller& caller) {
  auto table = shared.table();
  const bool anthropic = headers.has("anthropic-version");
  // A model that is not configured and one the caller may not use give the same 404, so the reply
  // does not reveal that a hidden model exists.
  if (table->resolve(id) && allowed(caller, id)) {
    auto lim = table->limits(id);
    if (anthropic) return json_response(200, anthropic_entry(id, lim));
    return json_response(200, openai_entry(id, util::now_secs(), lim));
  }
  return error_response(anthropic ? model::Kind::anthropic : model::Kind::openai_chat, 404,
                        fmt::format("没有配置模型 {}", id));
}

boost::asio::awaitable<Response> handle(Gate gate, Request req) {
  const std::string_view path = req.path();
  // Comes first because nothing else in a head that could not be parsed should be acted on; an
  // oversized head gets 431, other faults 400.
  if (req.malformed) {
    co_return error_response(dialect_of_headers(req.headers, path), req.head_too_large ? 431 : 400,
                             req.head_too_large ? kHeadTooLarge : kMalformed);
  }
  // A second Host header could name another host than the one checked below.
  if (std::count_if(req.headers.begin(), req.headers.end(),
                    [](const Headers::Entry& h) { return h.name == "host"; }) > 1)
    co_return error_response(dialect_of_headers(req.headers, path), 400, kTwoHosts);
  // With LAN access on, other host names are expected and the check is skipped.
  if (!gate.lan && !host_ok(req.headers)) {
    // Deliberately without CORS headers: a page served elsewhere learns nothing from it.
    co_return error_response(dialect_of_headers(req.headers, path), 403, kHostRefused);
  }
  // Browsers send a preflight without credentials, so it must be answered before authentication;
  // it gets 204 for any path, served or not.
  if (req.method == "OPTIONS") {
    Response res;
    res.status = 204;
    co_return with_cors(std::move(res));
  }
  auto e = endpoint(req.method, path);
  if (!e) {
    co_return with_cors(error_response(dialect_of_headers(req.headers, path), 404,
                                       fmt::format("没有这个接口: {} {}", req.method, path)));
  }
  // Answered ahead of authentication, so a probe needs no key.
  if (std::holds_alternative<ep::Health>(*e)) {
    boost::json::object ok;
    ok["ok"] = true;
    ok["name"] = "zirozuru";
    co_return with_cors(json_response(200, ok));
  }
  // Settled before authentication, because a refused caller already needs an error in its own
  // dialect.
  const model::Kind dialect = error_dialect(*e, req.headers, path);
  auto settings = gate.shared->settings_now();
  // Settings and keys are held in locals so that what authenticate reads from them stays alive
  // during the call.
  auto keys = gate.shared->keys();
  auto caller =
      authenticate(settings->local_key, *keys, req.headers, req.query(), util::now_secs());
  if (!caller) co_return with_cors(error_response(dialect, 401, caller.message()));

  // Only now, with the caller known, is the body worth taking in.
  if (reads_body(*e)) co_await req.read_body();
  if (reads_body(*e) && req.body_failed) {
    // A malformed head was turned away at the top, so the flag can only have been set by reading
    // the body.
    if (req.malformed) co_return with_cors(error_response(body_dialect(*e), 400, kMalformed));
    // A body that came too slowly gives 408, any other failed read 413.
    co_return with_cors(req.body_timed_out ? error_response(body_dialect(*e), 408, kBodySlow)
                                           : error_response(body_dialect(*e), 413, kBodyFailed));
  }

  if (std::holds_alternative<ep::Models>(*e))
    co_return with_cors(models_list(*gate.shared, req.headers, *caller));
  if (std::holds_alternative<ep::GeminiModels>(*e))
    co_return with_cors(gemini_models(*gate.shared, *caller));
  if (auto* one = std::get_if<ep::ModelOne>(&*e))
    co_return with_cors(model_one(*gate.shared, req.headers, one->id, *caller));
  if (std::holds_alternative<ep::CountTokens>(*e)) co_return with_cors(count_tokens(req));
  // From here on the caller, headers and body are moved away, so nothing after the call may use
  // them. The shared handle is copied here, unlike in the two calls below.
  if (std::holds_alternative<ep::Embeddings>(*e)) {
    co_return with_cors(co_await embeddings_entry(gate.shared, std::move(caller).value(),
                                                  std::move(req.headers), std::move(req.body)));
  }
  // The gate's last use: its handle is handed on rather than counted up once more (every thread
  // changes that one count).
  if (auto* c = std::get_if<ep::Chat>(&*e)) {
    // The two empty arguments are the model and the stream flag, which only Gemini's paths carry.
    co_return with_cors(co_await chat::entry(std::move(gate.shared), c->dialect,
                                             std::move(caller).value(), std::move(req.headers),
                                             std::move(req.body), std::nullopt, std::nullopt));
  }
  // Each other alternative has returned by now, so this get cannot throw. A new endpoint type
  // needs its own branch above, or it would end here with std::bad_variant_access.
  auto& g = std::get<ep::GeminiGenerate>(*e);
  co_return with_cors(co_await chat::entry(std::move(gate.shared), model::Kind::gemini,
                                           std::move(caller).value(), std::move(req.headers),
                                           std::move(req.body), g.model, g.stream));
}

}  // namespace gateway
