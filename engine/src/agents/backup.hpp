#pragma once

// What the coding-agent integration records before it first edits a tool's configuration, one
// file per tool in the data directory, so that the tool's own settings can be put back later.
//
// Form: pretty JSON only. Every key is always written, an absent text as null. On reading every
// key may be missing (a flag reads false, a text or value absent) and null means absent; keys are
// exact, other keys are skipped, a repeated key fails, and the array form (values in written
// order) is accepted. Read with codec::from_text<T>, write with codec::append_pretty; the file goes
// through util::atomic_write with the private flag and is loaded with util::load_json's rule.

#include "codec/codec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// Codex: "config.toml".
struct CodexPrevious {
  static constexpr std::string_view file_name = "codex-previous.json";

  bool existed = false;                       // config.toml existed before the edit
  std::optional<std::string> original;        // its whole text then
  std::optional<std::string> model_provider;  // top-level "model_provider" when it was a text
  bool had_providers = false;                 // a top-level "model_providers" key existed
  // The text the last apply wrote, while the file has held nothing else since the first: a file
  // that still holds it gets its original back byte for byte. None once the user changed it.
  std::optional<std::string> written;

  friend bool operator==(const CodexPrevious&, const CodexPrevious&) = default;
};

// Claude Code: "settings.json".
struct ClaudePrevious {
  static constexpr std::string_view file_name = "claude-code-previous.json";

  bool existed = false;                 // settings.json existed and was read
  bool had_env = false;                 // it had an object member "env"
  std::optional<std::string> base_url;  // env.ANTHROPIC_BASE_URL when a text
  std::optional<std::string> token;     // env.ANTHROPIC_AUTH_TOKEN when a text
  std::optional<std::string> original;  // the whole text of settings.json
  std::optional<std::string> written;   // as CodexPrevious::written
  // The address and token the last apply wrote. Restore puts a member back only while it still
  // holds that value: one the user pointed elsewhere since is theirs. None in an older record,
  // whose restore puts both back.
  std::optional<std::string> written_base_url;
  std::optional<std::string> written_token;

  friend bool operator==(const ClaudePrevious&, const ClaudePrevious&) = default;
};

// Gemini CLI: its ".env" lines and "settings.json".
struct GeminiPrevious {
  static constexpr std::string_view file_name = "gemini-previous.json";

  bool env_existed = false;
  std::optional<std::string> env_original;  // the whole text of .env
  std::optional<std::string> base_url;      // its GOOGLE_GEMINI_BASE_URL value
  std::optional<std::string> api_key;       // its GEMINI_API_KEY value
  bool settings_existed = false;
  std::optional<std::string> settings_original;  // the whole text of settings.json
  bool had_security = false;                     // settings.json had an object "security"
  bool had_auth = false;                         // which had an object "auth"
  std::optional<std::string> selected_type;      // security.auth.selectedType when a text
  // Every line of .env that set GOOGLE_GEMINI_BASE_URL and GEMINI_API_KEY, as it stood (export,
  // quotes): the agent takes the last of them, so none may be lost. None in an older record.
  std::optional<std::vector<std::string>> base_url_lines;
  std::optional<std::vector<std::string>> api_key_lines;
  std::optional<std::string> env_written;       // as CodexPrevious::written, for .env
  std::optional<std::string> settings_written;  // and for settings.json
  // The values the last apply gave GOOGLE_GEMINI_BASE_URL and GEMINI_API_KEY, as
  // ClaudePrevious::written_base_url.
  std::optional<std::string> written_base_url;
  std::optional<std::string> written_api_key;

  // The field index of a key, compared exactly: "env_existed" 0 … "written_api_key" 14, any
  // other key 15 (its value is skipped).
  static std::size_t field_index(std::string_view key);

  friend bool operator==(const GeminiPrevious&, const GeminiPrevious&) = default;
};

// OpenCode: "opencode.json".
struct OpenCodePrevious {
  static constexpr std::string_view file_name = "opencode-previous.json";

  bool existed = false;                        // opencode.json existed and was read
  std::optional<std::string> original;         // its whole text
  bool had_provider = false;                   // it had an object member "provider"
  std::optional<boost::json::value> zirozuru;  // the previous provider.zirozuru, any JSON
  bool set_model = false;                      // the edit added a top-level "model"
  bool added_schema = false;                   // the edit created the file with "$schema"
  // The top-level "model" before the first edit when it was a text: put back whenever the
  // current one names the gateway's provider, which restore removes.
  std::optional<std::string> model;
  std::optional<std::string> written;  // as CodexPrevious::written

  friend bool operator==(const OpenCodePrevious&, const OpenCodePrevious&) = default;
};

common::Status read_json(const codec::In& in, CodexPrevious& out);
common::Status read_json(const codec::In& in, ClaudePrevious& out);
common::Status read_json(const codec::In& in, GeminiPrevious& out);
common::Status read_json(const codec::In& in, OpenCodePrevious& out);

boost::json::value write_json(const CodexPrevious& r);
boost::json::value write_json(const ClaudePrevious& r);
boost::json::value write_json(const GeminiPrevious& r);
boost::json::value write_json(const OpenCodePrevious& r);

}  // namespace agents
