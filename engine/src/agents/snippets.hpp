#pragma once

// Copyable setup texts for people who configure their tools by hand: where the gateway is, which
// key to send and which model to ask for. Pure functions of their arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

struct Snippet {
  std::string title;
  std::string text;  // lines joined with "\n", none after the last

  friend bool operator==(const Snippet&, const Snippet&) = default;
};

// Six texts: Claude Code, Codex CLI, OpenAI SDK, Gemini SDK, other tools, and a curl check.
// `models`: the served model names in order; the first is the example.
std::vector<Snippet> snippets(std::uint16_t port, std::string_view key,
                              const std::vector<std::string>& models);

}  // namespace agents
