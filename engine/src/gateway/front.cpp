/*
 * Sorts a request by its method, path and headers and builds the plain replies around it, without
 * keeping any state between calls. Paths become a variant of endpoints, with the version prefix
 * and trailing slashes removed first. The Host check and the client label both refuse bytes
 * outside visible ASCII, then trim and lower-case the value, so their fixed lower-case tables can
 * be compared directly. The remaining helpers pick a dialect for errors that no endpoint settles
 * and put status, JSON text and CORS fields on a response.
 */
#include "gateway/front.hpp"

#include "common/json.hpp"
#include "util/text.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/json/value.hpp>

#include <array>

namespace gateway {

namespace {

// The substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Bytes of UTF-8 sequences lie above 126 and fail; an empty text passes, so callers test for that
// themselves.
bool visible_ascii(std::string_view s, bool allow_tab) {
  for (unsigned char c : s)
    if ((c < 32 || c > 126) && !(allow_tab && c == '\t')) return false;
  return true;
}

// Four decimal octets 0..255 without leading zeros.
bool dotted_quad(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked at each digit, so value never exceeds 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return false;
      ++i;
    }
    std::size_t len = i - start;
    // A length of 0 catches "1..2.3" and the trailing dot of "1.2.3."; the leading-zero test
    // refuses "01" but lets a single "0" through.
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // With four parts read, anything left over ends the match, so "1.2.3.4.5" fails at its fourth
    // dot.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

}  // namespace

std::optional<Endpoint> endpoint(std::string_view method, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  bool beta = false;
  // Must be tested before "/v1", which is also a prefix of it and would leave "beta/models". The
  // prefix is optional: "/v1/messages" and "/messages" lead to the same endpoint.
  if (path.size() > 6 && starts_with(path, "/v1beta")) {
    beta = true;
    path.remove_prefix(7);
  } else if (path.size() >= 3 && starts_with(path, "/v1")) {
    path.remove_prefix(3);
  }
  if (method == "POST") {
    if (path == "/chat/completions") return ep::Chat{model::Kind::openai_chat};
    if (path == "/responses") return ep::Chat{model::Kind::openai_responses};
    if (path == "/messages") return ep::Chat{model::Kind::anthropic};
    if (path == "/messages/count_tokens") return ep::CountTokens{};
    if (path == "/embeddings") return ep::Embeddings{};
    if (starts_with(path, "/models/")) {
      auto rest = path.substr(8);
      // The last colon splits off the action, so a model name may hold colons itself:
      // "/models/a:b:generateContent" gives the model "a:b". An unknown action falls through to
      // none.
      auto colon = rest.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto action = rest.substr(colon + 1);
      auto model = std::string(rest.substr(0, colon));
      if (action == "generateContent") return ep::GeminiGenerate{std::move(model), false};
      if (action == "streamGenerateContent") return ep::GeminiGenerate{std::move(model), true};
    }
    return std::nullopt;
  }
  if (method == "GET") {
    // An empty path is the root or a bare version prefix, as "/", "/v1" and "/v1beta" all shrink
    // to nothing above.
    if (path.empty() || path == "/health") return ep::Health{};
    if (path == "/models") {
      if (beta) return ep::GeminiModels{};
      return ep::Models{};
    }
    // Takes the rest of the path whole, slashes included: "/models/org/name" gives "org/name".
    if (starts_with(path, "/models/")) return ep::ModelOne{std::string(path.substr(8))};
  }
  return std::nullopt;
}

bool host_ok(const Headers& headers) {
  const std::string_view* value = headers.find("host");
  // A missing Host passes, while one that is present but blank is refused below.
  if (!value) return true;
  // A Host value with bytes outside visible ASCII is no local name: refuse it rather than let it
  // through unchecked.
  if (!visible_ascii(*value, true)) return false;
  std::string host = util::lower_ascii(util::trim(*value));
  if (host.empty()) return false;
  // An IPv6 address in brackets, judged without its port: "[::1]:8080" is parsed as "::1".
  if (host.front() == '[') {
    auto close = host.find(']');
    auto inner = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(inner, ec);
    return !ec;
  }
  auto colon = host.find(':');
  // Without a colon the length is npos and the whole host is taken; "localhost:8080" becomes
  // "localhost".
  std::string_view name = std::string_view(host).substr(0, colon);
  if (name.size() <= 15 && dotted_quad(name)) return true;
  if (name == "localhost") return true;
  if (name.size() >= 10 && name.ends_with(".localhost")) return true;
  // Names by which containers and virtual machines reach the computer they run on.
  static constexpr std::array<std::string_view, 4> kContainerHosts = {
      "host.lima.internal", "host.docker.internal", "gateway.docker.internal",
      "host.containers.internal"};
  for (auto h : kContainerHosts)
    if (name == h) return true;
  return false;
}

// The first match decides, so a request with anthropic-version is answered in that dialect even on
// a "/v1beta" path.
model::Kind dialect_of_headers(const Headers& headers, std::string_view path) {
  if (headers.has("anthropic-version")) return model::Kind::anthropic;
  if (path.size() > 6 && starts_with(path, "/v1beta")) return model::Kind::gemini;
  if (headers.has("x-goog-api-key")) return model::Kind::gemini;
  return model::Kind::openai_chat;
}

void add_cors(Headers& headers) {
  // Every answer carries these: set together, in one pass over the answer's fields.
  static constexpr Headers::Entry kCors[] = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-headers", "*"},
      {"access-control-allow-methods", "GET, POST, OPTIONS"},
      {"access-control-expose-headers", "*"},
  };
  headers.set_lower(kCors);
}

Response with_cors(Response res) {
  add_cors(res.headers);
  return res;
}

Response json_response(unsigned status, const boost::json::value& body, std::size_t size_hint) {
  Response res;
  // The range is checked before narrowing to 16 bits; otherwise 65736 would wrap round to 200.
  res.status = static_cast<std::uint16_t>(status >= 100 && status <= 999 ? status : 500);
  res.headers.set("content-type", "application/json");
  // The hint only sets the capacity; a wrong one costs memory or a reallocation but does not
  // change the text.
  if (size_hint != 0) {
    res.body.reserve(size_hint);
    common::json::write_to(res.body, body);
  } else {
    res.body = common::json::write(body);
  }
  return res;
}

std::string tool_label(const Headers& headers) {
  const std::string_view* ua = headers.find("user-agent");
  if (!ua || !visible_ascii(*ua, true)) return {};
  std::string_view trimmed = util::trim(*ua);
  if (trimmed.empty()) return {};
  // Only the search uses the lower-case copy; a label taken from the text itself keeps its
  // spelling.
  std::string lower = util::lower_ascii(trimmed);
  struct Row {
    std::string_view pattern;
    std::string_view label;
  };
  // Left column first, then the right one; the first pattern found anywhere wins.
  static constexpr Row kRows[] = {
      {"claude-cli", "Claude Code"},
      {"claude-code", "Claude Code"},
      {"codex", "Codex"},
      {"gemini-cli", "Gemini CLI"},
      {"geminicli", "Gemini CLI"},
      {"opencode", "OpenCode"},
      {"roo-code", "Roo Code"},
      {"roocode", "Roo Code"},
      {"cline", "Cline"},
      {"kilo", "Kilo Code"},
      {"aider", "Aider"},
      {"vscode/", "VS Code"},
      {"cherrystudio", "Cherry Studio"},
      {"cherry studio", "Cherry Studio"},
      {"chatbox", "Chatbox"},
      {"lobechat", "LobeChat"},
      {"lobe-chat", "LobeChat"},
      {"nextchat", "NextChat"},
      {"open-webui", "Open WebUI"},
      {"openwebui", "Open WebUI"},
      {"raycast", "Raycast"},
      {"obsidian", "Obsidian"},
      {"anthropic/", "Anthropic SDK"},
      {"openai/", "OpenAI SDK"},
      {"google-genai", "Gemini SDK"},
      {"genai-js", "Gemini SDK"},
      {"google-generativeai", "Gemini SDK"},
      {"langchain", "LangChain"},
      {"litellm", "LiteLLM"},
      {"llamaindex", "LlamaIndex"},
      {"curl/", "curl"},
      {"postman", "Postman"},
      {"insomnia", "Insomnia"},
      {"httpie", "HTTPie"},
      {"python-requests", "Python"},
      {"python-httpx", "Python"},
      {"aiohttp", "Python"},
      {"undici", "Node.js"},
      {"node-fetch", "Node.js"},
      {"axios", "Node.js"},
      {"go-http-client", "Go"},
      {"okhttp", "Android"},
      {"reqwest", "Rust"},
  };
  // Row order decides when several patterns occur: "litellm/1.0 python-httpx/0.2" is LiteLLM
  // because that row stands above the one for the HTTP library. A new row for a tool belongs above
  // the libraries it is built on.
  for (const auto& row : kRows)
    if (lower.find(row.pattern) != std::string::npos) return std::string(row.label);
  // No known tool: the product name up to the first slash or space stands in, so "MyTool/2.1 (x)"
  // gives "MyTool".
  auto end = trimmed.find_first_of("/ ");
  std::string_view token = trimmed.substr(0, end);
  if (util::lower_ascii(token) == "mozilla") return "浏览器";
  // Cut to 24 characters with an ellipsis; the token is ASCII here.
  std::string_view t = util::trim(token);
  // A 30-character token keeps its first 24; the ellipsis adds one character but three bytes in
  // UTF-8.
  if (t.size() > 24) return std::string(t.substr(0, 24)) + "…";
  return std::string(t);
}

}  // namespace gateway
