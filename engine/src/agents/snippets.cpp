/*
 * Fills the gateway's address, a key and model names into setup texts that a user can paste into a
 * shell, a config file or a settings form. One call first derives the shared pieces: the address,
 * an example model name, its JSON-quoted form and a list of the names. It then formats them into
 * title and text pairs, putting the lines of each text together with one joining helper.
 */
#include "agents/snippets.hpp"

#include "agents/files.hpp"
#include "common/json.hpp"

#include <fmt/format.h>

namespace agents {

namespace {

// The separator depends on whether out already has text, so an empty item in the middle still
// gives a blank line, as the Codex text needs, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Text for inside a single-quoted shell word: a quote closes the word, is written escaped, and
// opens it again, so nothing in the text can end the quoting early.
std::string shell_single_quoted(std::string_view text) {
  // For example, it's comes out as it'\''s.
  std::string out;
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::vector<Snippet> snippets(std::uint16_t port, std::string_view key,
                              const std::vector<std::string>& models) {
  const std::string address = gateway_address(port);
  const std::string first = models.empty() ? std::string("模型名") : models.front();
  // The JSON-quoted name serves twice, in the curl body and in the Codex config line, so both
  // carry the same escaping.
  std::string quoted;
  common::json::append_string(quoted, first);
  const std::string listed =
      models.empty() ? std::string("(还没有可用的模型)") : joined(models, ", ");
  // Doubled braces are literal braces to fmt; only the lone pair after "model" is filled, with
  // text that brings its own quotes.
  const std::string body =
      fmt::format(R"({{"model":{},"messages":[{{"role":"user","content":"你好"}}]}})", quoted);

  auto lines = [](std::initializer_list<std::string> l) {
    return joined(std::vector<std::string>(l), "\n");
  };
  return {
      {"Claude Code",
       lines({fmt::format("export ANTHROPIC_BASE_URL={}", address),
              fmt::format("export ANTHROPIC_AUTH_TOKEN={}", key),
              "# 想固定用某个模型时再加:", fmt::format("# export ANTHROPIC_MODEL={}", first)})},
      {"Codex CLI", lines({"# ~/.codex/config.toml", "model_provider = \"zirozuru\"",
                           fmt::format("model = {}", quoted), "", "[model_providers.zirozuru]",
                           "name = \"Zirozuru\"", fmt::format("base_url = \"{}/v1\"", address),
                           "env_key = \"ZIROZURU_API_KEY\"", "wire_api = \"responses\"", "",
                           "# 在终端里", fmt::format("export ZIROZURU_API_KEY={}", key)})},
      {"OpenAI SDK / 兼容工具", lines({fmt::format("export OPENAI_BASE_URL={}/v1", address),
                                       fmt::format("export OPENAI_API_KEY={}", key)})},
      {"Gemini SDK / CLI", lines({fmt::format("export GOOGLE_GEMINI_BASE_URL={}", address),
                                  fmt::format("export GEMINI_API_KEY={}", key)})},
      {"其他(Cline、Cherry Studio、Chatbox …)",
       lines({fmt::format("Base URL: {}/v1", address), fmt::format("API Key: {}", key),
              fmt::format("模型: {}", listed), fmt::format("(示例:{})", first)})},
      {"用 curl 验证", lines({fmt::format("curl {}/v1/chat/completions \\", address),
                              fmt::format("  -H \"Authorization: Bearer {}\" \\", key),
                              "  -H \"Content-Type: application/json\" \\",
                              fmt::format("  -d '{}'", shell_single_quoted(body))})},
  };
}

}  // namespace agents
