/*
 * Collects ready-made upstream candidates (address, key, protocol kind, models) from the settings
 * of Claude Code, Codex and OpenCode. Three readers append in turn to one shared list, and a final
 * filter then drops what has no key or points back at this gateway. Nothing is written. A settings
 * file that is absent, unreadable or malformed adds no candidate and reports no error, so an empty
 * list does not tell why.
 */
#include "agents/import.hpp"

#include "agents/files.hpp"
#include "common/utf8.hpp"
#include "model/config.hpp"
#include "tomledit/document.hpp"
#include "util/web_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace agents {

namespace {

std::string trimmed(std::string_view s) { return std::string(common::utf8::trim(s)); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only text values count; anything else is as good as absent.
std::string trimmed_string(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? trimmed(it->value().get_string())
                                                  : std::string();
}

// The pointer refers into `o` and holds only while that object lives unchanged; callers keep the
// parsed settings in a local for as long as they use it.
const boost::json::object* object_at(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// A label is given when it holds more than white space; else the entry's id stands for it.
std::string label_or(std::string label, std::string_view id) {
  return label.empty() ? std::string(id) : label;
}

// Takes the path still wrapped in its result, so a path that could not be worked out, a failed
// read and an absent file all come out as the same none.
std::optional<boost::json::object> read_object(common::Result<std::filesystem::path> path) {
  if (!path) return std::nullopt;
  auto file = read_json_object(*path);
  if (!file || !*file) return std::nullopt;
  return std::move((*file)->object);
}

std::string host_of(std::string_view address) {
  auto url = util::parse_web_url(address);
  return url && url->has_host ? url->host : std::string();
}

void add_claude(std::vector<Candidate>& out) {
  auto settings = read_object(claude_settings_path());
  if (!settings) return;
  // A token wins over an API key, even when it is blank.
  auto key = json_str_at(*settings, {"env", "ANTHROPIC_AUTH_TOKEN"});
  if (!key) key = json_str_at(*settings, {"env", "ANTHROPIC_API_KEY"});
  Candidate c;
  c.api_key = trimmed(key.value_or(""));
  if (c.api_key.empty()) return;
  c.base_url = without_trailing_slashes(
      trimmed(json_str_at(*settings, {"env", "ANTHROPIC_BASE_URL"}).value_or("")));
  // Several of these variables may name the same model; the list keeps the first mention, so the
  // order here is the order of the candidate's models.
  for (std::string_view var :
       {"ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
        "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}) {
    std::string name = trimmed(json_str_at(*settings, {"env", var}).value_or(""));
    if (!name.empty() && std::find(c.models.begin(), c.models.end(), name) == c.models.end())
      c.models.push_back(std::move(name));
  }
  c.kind = model::Kind::anthropic;
  c.source = "Claude Code";
  // Without a configured address the default one only supplies the host for the label; `base_url`
  // itself stays empty. The other two readers skip an entry without an address.
  c.name = fmt::format("Claude Code · {}",
                       host_of(c.base_url.empty() ? model::default_base(c.kind) : c.base_url));
  out.push_back(std::move(c));
}

// A provider may be written as its own [section] or as an inline { ... } value, and both are
// accepted.
bool is_toml_table(tomledit::Kind k) {
  return k == tomledit::Kind::table || k == tomledit::Kind::inline_table;
}

void add_codex(std::vector<Candidate>& out) {
  auto path = codex_config_path();
  if (!path) return;
  auto text = read_text(*path);
  if (!text || !*text) return;
  auto doc = tomledit::Document::parse(**text);
  if (!doc) return;
  const auto chosen = doc->string_at({"model_provider"});
  const std::string model = trimmed(doc->string_at({"model"}).value_or(""));
  if (!is_toml_table(doc->kind({"model_providers"}))) return;
  for (const std::string& id : doc->keys({"model_providers"})) {
    const tomledit::Path entry = {"model_providers", id};
    if (!is_toml_table(doc->kind(entry))) continue;
    auto field = [&](const char* name) {
      tomledit::Path at = entry;
      at.emplace_back(name);
      return trimmed(doc->string_at(at).value_or(""));
    };
    Candidate c;
    c.base_url = field("base_url");
    // Keys Codex takes from the environment are not looked up.
    c.api_key = field("experimental_bearer_token");
    if (c.base_url.empty() || c.api_key.empty()) continue;
    c.base_url = without_trailing_slashes(std::move(c.base_url));
    // Only an exact "chat" selects the chat protocol; an absent or different value falls to
    // responses.
    c.kind = field("wire_api") == "chat" ? model::Kind::openai_chat : model::Kind::openai_responses;
    // The top-level model belongs to the provider in use, so the other providers are listed
    // without models.
    if (chosen == id && !model.empty()) c.models.push_back(model);
    c.source = "Codex";
    c.name = fmt::format("Codex · {}", label_or(field("name"), id));
    out.push_back(std::move(c));
  }
}

// Package names are compared whole; a missing, non-text or unknown one counts as OpenAI chat.
model::Kind kind_of_package(const boost::json::object& entry) {
  auto it = entry.find("npm");
  if (it == entry.end() || !it->value().is_string()) return model::Kind::openai_chat;
  const std::string_view npm = it->value().get_string();
  if (npm == "@ai-sdk/google") return model::Kind::gemini;
  if (npm == "@ai-sdk/openai") return model::Kind::openai_responses;
  if (npm == "@ai-sdk/anthropic") return model::Kind::anthropic;
  return model::Kind::openai_chat;
}

void add_opencode(std::vector<Candidate>& out) {
  auto settings = read_object(opencode_config_path());
  if (!settings) return;
  const boost::json::object* providers = object_at(*settings, "provider");
  if (!providers) return;
  for (const auto& member : *providers) {
    if (!member.value().is_object()) continue;
    const boost::json::object& entry = member.value().get_object();
    const boost::json::object* options = object_at(entry, "options");
    if (!options) continue;
    Candidate c;
    c.base_url = trimmed_string(*options, "baseURL");
    c.api_key = trimmed_string(*options, "apiKey");
    // "{env:NAME}" and "{file:…}" name where the key is, not the key.
    if (c.base_url.empty() || c.api_key.empty() || c.api_key.starts_with('{')) continue;
    c.base_url = without_trailing_slashes(std::move(c.base_url));
    c.kind = kind_of_package(entry);
    // That package's addresses end in its API version, which the gateway adds itself.
    if (c.kind == model::Kind::gemini && c.base_url.ends_with("/v1beta")) {
      c.base_url.resize(c.base_url.size() - std::string_view("/v1beta").size());
      c.base_url = without_trailing_slashes(std::move(c.base_url));
    }
    // The member names are the model ids; what each one holds is not read.
    if (const boost::json::object* models = object_at(entry, "models"))
      for (const auto& m : *models) c.models.emplace_back(m.key());
    c.source = "OpenCode";
    c.name = fmt::format("OpenCode · {}", label_or(trimmed_string(entry, "name"), member.key()));
    out.push_back(std::move(c));
  }
}

}  // namespace

std::vector<Candidate> import_local(std::uint16_t port) {
  std::vector<Candidate> found;
  add_claude(found);
  add_codex(found);
  add_opencode(found);
  std::erase_if(found, [&](const Candidate& c) { return !keep_candidate(port, c); });
  return found;
}

bool keep_candidate(std::uint16_t port, const Candidate& candidate) {
  if (candidate.api_key.empty()) return false;
  auto url = util::parse_web_url(candidate.base_url);
  if (!url || !url->port || *url->port != port) return true;
  const std::string_view host = url->host;
  // The IPv6 loopback is compared with and without brackets, so the test holds for either form of
  // host.
  return host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "[::1]";
}

}  // namespace agents
