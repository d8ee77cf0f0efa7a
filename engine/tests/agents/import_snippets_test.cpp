/*
 * Writes agent config files through the fixture, has agents::import_local read them back, and
 * compares the candidates it builds: label, agent, dialect, base URL, key and models. The port
 * passed in is the gateway's own, so an entry pointing at that port on this machine must not come
 * back as a provider; keep_candidate is also tested directly for that rule. The later tests need
 * no files: agents::snippets turns a port, a key and model names into setup texts, which are
 * compared whole or in part. The last test hands the generated curl argument to a real shell.
 */
#include "agents/import.hpp"
#include "agents/snippets.hpp"
#include "common/json.hpp"

#include "agents_fixture.hpp"

#include <cstdio>
#include <tuple>

namespace fs = std::filesystem;

namespace {

using agents::Candidate;
using agents_test::Agents;
using model::Kind;

// ---- import --------------------------------------------------------------------------------------

TEST_F(Agents, ImportReadsTheThreeAgentsInOrder) {
  write(claude_file(), fixture("claude_import.json"));
  write(codex_file(), fixture("codex_import.toml"));
  write(opencode_file(), fixture("opencode.json"));
  // Gemini CLI is not read.
  write(gemini_env(), "GOOGLE_GEMINI_BASE_URL=https://g.example.com\nGEMINI_API_KEY=sk-g\n");

  // The comparison covers order too: Claude Code first, then Codex, then OpenCode. The Gemini file
  // above holds a complete address and key, so its absence here shows it was skipped and not
  // merely found incomplete.
  const std::vector<Candidate> want = {
      {"Claude Code · relay.example.com",
       "Claude Code",
       Kind::anthropic,
       "https://relay.example.com/api",
       "sk-relay-token",
       {"claude-opus-4-1", "claude-haiku-4-5", "claude-sonnet-4-5"}},
      // The gateway's own entry on this port is left out; the chosen provider gets the model.
      {"Codex · relay",
       "Codex",
       Kind::openai_responses,
       "https://relay.example.com/v1",
       "sk-relay-codex",
       {"gpt-5-codex"}},
      {"Codex · Chat Only",
       "Codex",
       Kind::openai_chat,
       "https://chat.example.com/v1",
       "sk-chat",
       {}},
      // "{env:…}" is no key; a blank name gives the id.
      {"OpenCode · Claude relay",
       "OpenCode",
       Kind::anthropic,
       "https://relay.example.com/v1",
       "sk-relay-123",
       {"claude-sonnet-4-5", "claude-haiku-4-5"}},
      {"OpenCode · local",
       "OpenCode",
       Kind::openai_chat,
       "http://localhost:11434/v1",
       "ollama",
       {}},
  };
  EXPECT_EQ(agents::import_local(18800), want);

  // With the gateway on another port its entry is a provider like any other.
  const auto moved = agents::import_local(18801);
  // Stops the test on a wrong count, because moved[1] is read next. The extra entry stands at
  // index 1, after Claude Code and ahead of the other Codex providers.
  ASSERT_EQ(moved.size(), want.size() + 1);
  EXPECT_EQ(moved[1], (Candidate{"Codex · Zirozuru",
                                 "Codex",
                                 Kind::openai_responses,
                                 "http://127.0.0.1:18800/v1",
                                 "qv-local",
                                 {}}));
}

TEST_F(Agents, ImportClaudeCodeKeys) {
  struct Case {
    const char* env;
    // nullopt means that the import must return nothing at all for this env.
    std::optional<Candidate> want;
  };
  const Case cases[] = {
      // Only an API key: no address, the public API's host as label.
      {R"({"ANTHROPIC_API_KEY": " sk-ant "})",
       Candidate{
           "Claude Code · api.anthropic.com", "Claude Code", Kind::anthropic, "", "sk-ant", {}}},
      // A blank token stands in front of the API key.
      {R"({"ANTHROPIC_AUTH_TOKEN": " ", "ANTHROPIC_API_KEY": "sk-ant"})", std::nullopt},
      {R"({"ANTHROPIC_BASE_URL": "https://x.example.com"})", std::nullopt},
      // An address that does not parse gives an empty label; an IPv6 host keeps its brackets.
      {R"({"ANTHROPIC_BASE_URL": "not a url", "ANTHROPIC_AUTH_TOKEN": "t"})",
       Candidate{"Claude Code · ", "Claude Code", Kind::anthropic, "not a url", "t", {}}},
      {R"({"ANTHROPIC_BASE_URL": "http://[::1]:9000///", "ANTHROPIC_AUTH_TOKEN": "t"})",
       Candidate{
           "Claude Code · [::1]", "Claude Code", Kind::anthropic, "http://[::1]:9000", "t", {}}},
      // This gateway itself.
      {R"({"ANTHROPIC_BASE_URL": "http://127.0.0.1:18800", "ANTHROPIC_AUTH_TOKEN": "t"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    // Doubled braces are literal ones in fmt, so the case's text becomes the value of "env" in a
    // complete settings object.
    write(claude_file(), fmt::format(R"({{"env": {}}})", c.env));
    const auto found = agents::import_local(18800);
    if (c.want) {
      // Compares the whole list, so a second, unexpected candidate fails the case as well.
      EXPECT_EQ(found, std::vector<Candidate>{*c.want});
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

TEST_F(Agents, ImportIsSilentAboutFilesItCannotUse) {
  // The first round parses but has the wrong shapes: an array as root, a string where the provider
  // table belongs, a number for options or for the key. The second round breaks the syntax of the
  // Codex and OpenCode files. Both must end in an empty list, not an exception.
  write(claude_file(), "[1]");
  write(codex_file(), "model_providers = \"x\"\n");
  write(opencode_file(), R"({"provider": {"a": "x", "b": {"options": 1},)"
                         R"( "c": {"options": {"baseURL": "https://c", "apiKey": 5}}}})");
  EXPECT_TRUE(agents::import_local(18800).empty());
  write(codex_file(), "not toml at all = = \n");
  write(opencode_file(), "{ broken");
  EXPECT_TRUE(agents::import_local(18800).empty());
}

TEST_F(Agents, ImportOpenCodePackagesGiveTheDialect) {
  // The package name is matched exactly, including case: "@AI-SDK/google" falls back to
  // openai_chat, as does an entry with no package.
  const std::pair<const char*, Kind> cases[] = {
      {R"("npm": "@ai-sdk/google",)", Kind::gemini},
      {R"("npm": "@ai-sdk/openai",)", Kind::openai_responses},
      {R"("npm": "@ai-sdk/anthropic",)", Kind::anthropic},
      {R"("npm": "@ai-sdk/openai-compatible",)", Kind::openai_chat},
      {R"("npm": "@AI-SDK/google",)", Kind::openai_chat},
      {"", Kind::openai_chat},
  };
  for (const auto& [npm, kind] : cases) {
    // The npm fragment brings its own trailing comma, so the empty case still leaves valid JSON:
    // {"provider": {"p": { "options": ...}}}.
    write(opencode_file(), fmt::format(R"({{"provider": {{"p": {{{} "options": )"
                                       R"({{"baseURL": "https://p/", "apiKey": "k"}}}}}}}})",
                                       npm));
    const auto found = agents::import_local(18800);
    ASSERT_EQ(found.size(), 1u) << npm;
    EXPECT_EQ(found[0].kind, kind) << npm;
    EXPECT_EQ(found[0].base_url, "https://p");
  }
}

// The Google package's addresses carry the API version that the gateway adds again itself.
TEST_F(Agents, ImportOpenCodeGeminiAddressWithoutItsVersion) {
  // Only a final v1beta under the Google package is cut, along with slashes around it:
  // ".../gemini/v1beta//" becomes ".../gemini". A final /v1 stays, and so does v1beta under
  // another package.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"@ai-sdk/google", "https://generativelanguage.googleapis.com/v1beta",
       "https://generativelanguage.googleapis.com"},
      {"@ai-sdk/google", "https://relay.example.com/gemini/v1beta//",
       "https://relay.example.com/gemini"},
      {"@ai-sdk/google", "https://relay.example.com/v1", "https://relay.example.com/v1"},
      {"@ai-sdk/openai-compatible", "https://relay.example.com/v1beta",
       "https://relay.example.com/v1beta"},
  };
  for (const auto& [npm, base, want] : cases) {
    SCOPED_TRACE(base);
    write(opencode_file(),
          fmt::format(R"({{"provider": {{"g": {{"npm": "{}", "options": {{"baseURL": "{}", )"
                      R"("apiKey": "k"}}}}}}}})",
                      npm, base));
    const auto found = agents::import_local(18800);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].base_url, want);
  }
}

TEST(KeepCandidate, OnlyThisGatewayIsDropped) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:18800/v1", false},
      {"http://localhost:18800", false},
      {"http://LOCALHOST:18800/v1", false},
      {"http://[::1]:18800", false},
      {"http://127.0.0.1:18801/v1", true},
      {"http://127.0.0.1/v1", true},
      {"http://10.0.0.2:18800/v1", true},
      {"", true},
      {"not a url", true},
  };
  for (const auto& [base, keep] : cases) {
    const Candidate c{"n", "Codex", Kind::openai_chat, base, "k", {}};
    EXPECT_EQ(agents::keep_candidate(18800, c), keep) << base;
  }
  // An empty key also drops a candidate, even though its address has nothing to do with the
  // gateway.
  EXPECT_FALSE(agents::keep_candidate(
      18800, Candidate{"n", "Codex", Kind::openai_chat, "https://x.example.com", "", {}}));
}

// ---- snippets ------------------------------------------------------------------------------------

TEST(Snippets, TheSixTexts) {
  // The first model serves as the example throughout; the full list appears only in the text for
  // other tools. Claude Code and Gemini get the bare address, the OpenAI-style clients get it with
  // /v1.
  const auto s = agents::snippets(18800, "qv-key", {"gpt-5", "claude-sonnet-4-5"});
  const std::vector<agents::Snippet> want = {
      {"Claude Code",
       "export ANTHROPIC_BASE_URL=http://127.0.0.1:18800\n"
       "export ANTHROPIC_AUTH_TOKEN=qv-key\n"
       "# 想固定用某个模型时再加:\n"
       "# export ANTHROPIC_MODEL=gpt-5"},
      {"Codex CLI",
       "# ~/.codex/config.toml\n"
       "model_provider = \"zirozuru\"\n"
       "model = \"gpt-5\"\n"
       "\n"
       "[model_providers.zirozuru]\n"
       "name = \"Zirozuru\"\n"
       "base_url = \"http://127.0.0.1:18800/v1\"\n"
       "env_key = \"ZIROZURU_API_KEY\"\n"
       "wire_api = \"responses\"\n"
       "\n"
       "# 在终端里\n"
       "export ZIROZURU_API_KEY=qv-key"},
      {"OpenAI SDK / 兼容工具",
       "export OPENAI_BASE_URL=http://127.0.0.1:18800/v1\nexport OPENAI_API_KEY=qv-key"},
      {"Gemini SDK / CLI",
       "export GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:18800\nexport GEMINI_API_KEY=qv-key"},
      {"其他(Cline、Cherry Studio、Chatbox …)",
       "Base URL: http://127.0.0.1:18800/v1\n"
       "API Key: qv-key\n"
       "模型: gpt-5, claude-sonnet-4-5\n"
       "(示例:gpt-5)"},
      {"用 curl 验证",
       "curl http://127.0.0.1:18800/v1/chat/completions \\\n"
       "  -H \"Authorization: Bearer qv-key\" \\\n"
       "  -H \"Content-Type: application/json\" \\\n"
       "  -d '{\"model\":\"gpt-5\",\"messages\":[{\"role\":\"user\",\"content\":\"你好\"}]}'"},
  };
  EXPECT_EQ(s, want);
}

TEST(Snippets, WithoutModels) {
  const auto s = agents::snippets(18800, "k", {});
  // Guards the fixed indexes below, which go up to s[5].
  ASSERT_EQ(s.size(), 6u);
  EXPECT_TRUE(s[0].text.ends_with("# export ANTHROPIC_MODEL=模型名"));
  EXPECT_NE(s[1].text.find("model = \"模型名\"\n"), std::string::npos);
  EXPECT_NE(s[4].text.find("模型: (还没有可用的模型)\n(示例:模型名)"), std::string::npos);
  EXPECT_NE(s[5].text.find(R"(-d '{"model":"模型名",)"), std::string::npos);
}

// Quotes are escaped only where the name sits inside a quoted string, in the Codex TOML and the
// curl JSON. The commented export line and the plain list show the name as it is.
TEST(Snippets, QuotesInModelNames) {
  const auto s = agents::snippets(18800, "k", {R"(my "best" model)"});
  EXPECT_TRUE(s[0].text.ends_with(R"(# export ANTHROPIC_MODEL=my "best" model)"));
  EXPECT_NE(s[1].text.find(R"(model = "my \"best\" model")"), std::string::npos);
  EXPECT_NE(s[4].text.find(R"((示例:my "best" model))"), std::string::npos);
  EXPECT_NE(s[5].text.find(R"({"model":"my \"best\" model",)"), std::string::npos);
}

// The curl line is pasted into a shell: whatever a model's name holds, the -d argument stays one
// word whose value is exactly the JSON body.
TEST(Snippets, CurlBodyStaysOneShellWord) {
  // The names try a lone quote, a quote that ends the argument and adds a command, a backslash
  // before a quote (the name is x\'y), and two quotes in a row.
  for (const char* name : {"it's", "a'; touch /tmp/zz-snippet-pwned; echo '", "x\\'y", "''"}) {
    SCOPED_TRACE(name);
    const auto s = agents::snippets(18800, "k", {name});
    const std::string& curl = s[5].text;
    // "  -d " is five characters long, and -d is the last option, so the rest of the text is the
    // argument with its shell quoting.
    const std::string arg = curl.substr(curl.find("  -d ") + 5);
    std::string quoted;
    // append_string writes the surrounding quotes itself, which is why the body below has none
    // around its placeholder.
    common::json::append_string(quoted, name);
    const std::string body =
        fmt::format(R"({{"model":{},"messages":[{{"role":"user","content":"你好"}}]}})", quoted);

    // The shell undoes the quoting and printf prints the result. With %s as the format,
    // backslashes in the name are not interpreted, and if the argument fell apart at a space, the
    // pieces would be printed without that space and differ from the body.
    FILE* sh = ::popen(("printf %s " + arg).c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string printed;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, sh)) printed.append(buf, n);
    // An unbalanced quote is a shell syntax error and shows up here as a nonzero status.
    EXPECT_EQ(::pclose(sh), 0);
    EXPECT_EQ(printed, body);
  }
  // Would exist if the command inside the second name had run. A file of that name left by
  // something else fails the test too.
  EXPECT_FALSE(fs::exists("/tmp/zz-snippet-pwned"));
}

}  // namespace
