// What the user did to an agent's files between apply and restore stays done: a key pointed at
// another relay keeps the user's value, and whatever restore puts back comes back as the user's
// own bytes.

#include "agents/agents.hpp"

#include "agents_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using agents::Tool;
using agents_test::Agents;
using agents_test::kKey;
using agents_test::replaced;

constexpr std::string_view kClaudeBefore =
    "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://relay-a.example\",\n"
    "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-a\"\n  },\n  \"model\": \"opus\"\n}\n";

std::string claude_with(std::string_view base_url, std::string_view token) {
  return fmt::format(
      "{{\n  \"env\": {{\n    \"ANTHROPIC_BASE_URL\": \"{}\",\n"
      "    \"ANTHROPIC_AUTH_TOKEN\": \"{}\"\n  }},\n  \"model\": \"opus\"\n}}\n",
      base_url, token);
}

// After apply the user points one or both owned members elsewhere (or back to what they were),
// and changes the model besides: restore puts back only what still holds the gateway's value,
// and names what it left.
TEST_F(Agents, ClaudeKeepsMembersTheUserChangedAfterApply) {
  const std::string gateway = "http://127.0.0.1:18800";
  struct Case {
    const char* what;
    std::string base_url, token;  // what the user left in the file
    std::string restored;
    std::string note;
  };
  const std::string both =
      "。ANTHROPIC_BASE_URL、ANTHROPIC_AUTH_TOKEN 写入后又被改过,留着现在的值,"
      "写入前的值没有放回";
  const Case cases[] = {
      {"both to relay b", "https://relay-b.example", "sk-b",
       claude_with("https://relay-b.example", "sk-b"), both},
      {"the token only", gateway, "sk-b", claude_with("https://relay-a.example", "sk-b"),
       "。ANTHROPIC_AUTH_TOKEN 写入后又被改过,留着现在的值,写入前的值没有放回"},
      // Back to what they were by hand: nothing of the record is lost, nothing to say.
      {"back to relay a", "https://relay-a.example", "sk-a", std::string(kClaudeBefore), ""},
      {"untouched but for the model", gateway, std::string(kKey), std::string(kClaudeBefore), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(claude_file(), kClaudeBefore);
    ASSERT_TRUE(apply(Tool::claude_code).ok());
    write(claude_file(), replaced(claude_with(c.base_url, c.token), "opus", "haiku"));
    auto restored = restore(Tool::claude_code);
    ASSERT_TRUE(restored.ok()) << restored.message();
    EXPECT_EQ(*restored, "已还原 Claude Code 的配置" + c.note);
    EXPECT_EQ(read(claude_file()), replaced(c.restored, "opus", "haiku"));
    EXPECT_FALSE(status(Tool::claude_code).can_restore);
  }

  // Removed by the user: it stays removed.
  write(claude_file(), kClaudeBefore);
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  write(claude_file(), "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"zz-local-key-0123\"}}");
  ASSERT_TRUE(restore(Tool::claude_code).ok());
  EXPECT_EQ(read(claude_file()), "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"sk-a\"}}");

  // Applied again after the user's change (at another port): what the gateway holds now is the
  // gateway's, and the values from before the first apply come back.
  write(claude_file(), kClaudeBefore);
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  write(claude_file(), replaced(claude_with("https://relay-b.example", "sk-b"), "opus", "haiku"));
  ASSERT_TRUE(agents::apply(Tool::claude_code, data_, 18801, kKey, {}).ok());
  auto again = restore(Tool::claude_code);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "已还原 Claude Code 的配置");
  EXPECT_EQ(read(claude_file()), replaced(std::string(kClaudeBefore), "opus", "haiku"));
}

TEST_F(Agents, GeminiKeepsKeysTheUserChangedAfterApply) {
  const std::string env_before =
      "# relay a\nGOOGLE_GEMINI_BASE_URL=https://relay-a.example\nGEMINI_API_KEY=ga\n";
  write(gemini_env(), env_before);
  write(gemini_settings(), "{\"security\": {\"auth\": {\"selectedType\": \"vertex-ai\"}}}");
  ASSERT_TRUE(apply(Tool::gemini).ok());

  // The user moves to relay b with a key of its own, and back to signing in with Google.
  write(gemini_env(),
        "# relay b\nGOOGLE_GEMINI_BASE_URL=https://relay-b.example\nGEMINI_API_KEY=gb\n");
  write(gemini_settings(), "{\"security\": {\"auth\": {\"selectedType\": \"oauth-personal\"}}}");
  auto restored = restore(Tool::gemini);
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(*restored,
            "已还原 Gemini CLI 的配置。GOOGLE_GEMINI_BASE_URL、GEMINI_API_KEY、"
            "security.auth.selectedType 写入后又被改过,留着现在的值,写入前的值没有放回");
  EXPECT_EQ(read(gemini_env()),
            "# relay b\nGOOGLE_GEMINI_BASE_URL=https://relay-b.example\nGEMINI_API_KEY=gb\n");
  EXPECT_EQ(read(gemini_settings()),
            "{\"security\": {\"auth\": {\"selectedType\": \"oauth-personal\"}}}");

  // Only the key changed: the address comes back, the key stays, and so does the sign-in with an
  // API key, without which Gemini CLI would not use it.
  write(gemini_env(), env_before);
  write(gemini_settings(), "{\"security\": {\"auth\": {\"selectedType\": \"vertex-ai\"}}}");
  ASSERT_TRUE(apply(Tool::gemini).ok());
  write(gemini_env(), replaced(read(gemini_env()), std::string(kKey), "gb") + "X=1\n");
  write(gemini_settings(), replaced(read(gemini_settings()), "{", "{\"v\": 1, "));
  restored = restore(Tool::gemini);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(
      *restored,
      "已还原 Gemini CLI 的配置。GEMINI_API_KEY 写入后又被改过,留着现在的值,写入前的值没有放回。"
      "settings.json 里的 security.auth.selectedType 留作 gemini-api-key,没有改回 vertex-ai:"
      "Gemini CLI 只有用 API Key 登录才会用到留下的 GEMINI_API_KEY");
  EXPECT_EQ(read(gemini_env()),
            "# relay a\nGOOGLE_GEMINI_BASE_URL=https://relay-a.example\nGEMINI_API_KEY=gb\nX=1\n");
  EXPECT_EQ(read(gemini_settings()),
            "{\"v\": 1, \"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}}");
}

// Whatever restore keeps of .env, Gemini CLI can start with what it leaves: a key or address the
// user set after apply is read only when it signs in with an API key, so that sign-in stays (and
// the message says so); otherwise the sign-in from before comes back.
TEST_F(Agents, GeminiSignInMatchesTheKeyRestoreKeeps) {
  const std::string env_before = "GEMINI_API_KEY=ga\n";
  const std::string oauth =
      "{\n  \"security\": {\"auth\": {\"selectedType\": \"oauth-personal\"}}\n}\n";
  const std::string api_key = replaced(oauth, "oauth-personal", "gemini-api-key");
  const std::string gateway = "http://127.0.0.1:18800";
  struct Case {
    const char* what;
    std::optional<std::string> settings_before;  // none: no settings.json
    std::string base_url, key;                   // what the user left in .env
    bool settings_edited;                        // the user changed settings.json elsewhere
    std::string env_after, settings_after, note;
  };
  const std::string note_tail = ":Gemini CLI 只有用 API Key 登录才会用到留下的 ";
  const Case cases[] = {
      {"own relay and key, settings untouched", oauth, "https://relay.example", "sk-own", false,
       "GEMINI_API_KEY=sk-own\nGOOGLE_GEMINI_BASE_URL=https://relay.example\n", api_key,
       "。GEMINI_API_KEY 写入后又被改过,留着现在的值,写入前的值没有放回。settings.json 里的 "
       "security.auth.selectedType 留作 gemini-api-key,没有改回 oauth-personal" +
           note_tail + "GOOGLE_GEMINI_BASE_URL、GEMINI_API_KEY"},
      {"own relay, settings edited", oauth, "https://relay.example", std::string(kKey), true,
       "GEMINI_API_KEY=ga\nGOOGLE_GEMINI_BASE_URL=https://relay.example\n",
       replaced(api_key, "\n}", ",\n  \"theme\": \"x\"\n}"),
       "。settings.json 里的 security.auth.selectedType 留作 gemini-api-key,没有改回 oauth-personal" +
           note_tail + "GOOGLE_GEMINI_BASE_URL"},
      {"own key, no settings before", std::nullopt, gateway, "sk-own", false,
       "GEMINI_API_KEY=sk-own\n",
       "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}\n",
       "。GEMINI_API_KEY 写入后又被改过,留着现在的值,写入前的值没有放回。settings.json 里的 "
       "security.auth.selectedType 留作 gemini-api-key,没有删掉" +
           note_tail + "GEMINI_API_KEY"},
      // Back to what it was by hand: the file is as before, and so is the sign-in.
      {"the key from before", oauth, gateway, "ga", false, env_before, oauth, ""},
      {"untouched", oauth, gateway, std::string(kKey), true, env_before,
       replaced(oauth, "\n}", ",\n  \"theme\": \"x\"\n}"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::remove_all(data_);
    write(gemini_env(), env_before);
    if (c.settings_before) write(gemini_settings(), *c.settings_before);
    ASSERT_TRUE(apply(Tool::gemini).ok());
    write(gemini_env(),
          replaced(replaced(read(gemini_env()), gateway, c.base_url), std::string(kKey), c.key));
    if (c.settings_edited)
      write(gemini_settings(),
            replaced(read(gemini_settings()), "\n}\n", ",\n  \"theme\": \"x\"\n}\n"));
    auto restored = restore(Tool::gemini);
    ASSERT_TRUE(restored.ok()) << restored.message();
    EXPECT_EQ(*restored, "已还原 Gemini CLI 的配置" + c.note);
    EXPECT_EQ(read(gemini_env()), c.env_after);
    EXPECT_EQ(read(gemini_settings()), c.settings_after);
  }
}

// After an edit elsewhere in the file, restore gives back the owned members' own bytes: their
// escapes, as the user (or the program that wrote the file) spelled them.
TEST_F(Agents, RestoredMembersComeBackAsTheyWereSpelled) {
  struct Case {
    Tool tool;
    fs::path file;
    std::string original;
    std::string edit_from, edit_to;
  };
  const Case cases[] = {
      {Tool::claude_code, claude_file(),
       "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https:\\/\\/relay.example\\/api\",\n"
       "    \"ANTHROPIC_AUTH_TOKEN\": \"\\u0073k-caf\\u00e9\"\n  },\n  \"theme\": \"dark\"\n}\n",
       "dark", "light"},
      {Tool::gemini, gemini_settings(),
       "{\"security\": {\"auth\": {\"selectedType\": \"oauth\\u002dpersonal\"}}, \"theme\": 1}",
       "1", "2"},
      // The user's own entry of that name, one line and several.
      {Tool::opencode, opencode_file(),
       "{\n  \"provider\": {\n    \"zirozuru\": {\"name\": \"caf\\u00e9\", \"n\": 1.50}\n  },\n"
       "  \"theme\": \"a\"\n}\n",
       "\"a\"", "\"b\""},
      {Tool::opencode, opencode_file(),
       "{\n  \"provider\": {\n    \"zirozuru\": {\n      \"name\": \"caf\\u00e9\",\n"
       "      \"options\": {\"baseURL\": \"http:\\/\\/old\"}\n    }\n  },\n  \"theme\": \"a\"\n}\n",
       "\"a\"", "\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    fs::remove_all(home_);
    write(c.file, c.original);
    ASSERT_TRUE(apply(c.tool).ok());
    write(c.file, replaced(read(c.file), c.edit_from, c.edit_to));
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(c.file), replaced(c.original, c.edit_from, c.edit_to));
  }
}

// Gemini CLI's repeated key lines come back each where it stood, after an edit elsewhere, in a
// file with CRLF line ends and a line of another key between them.
TEST_F(Agents, GeminiRepeatedKeyLinesComeBackInTheirPlaces) {
  const std::string original =
      "GEMINI_API_KEY=same\r\n# between\r\nGOOGLE_GEMINI_BASE_URL=https://a\r\n"
      "export GEMINI_API_KEY=same\r\nGEMINI_MODEL=pro\r\n";
  write(gemini_env(), original);
  ASSERT_TRUE(apply(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()),
            fmt::format("GEMINI_API_KEY={}\r\n# between\r\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:"
                        "18800\r\nGEMINI_MODEL=pro\r\n",
                        kKey));
  write(gemini_env(), replaced(read(gemini_env()), "pro", "flash"));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()), replaced(original, "pro", "flash"));

  // The line it followed is not there any more (the user pointed the address elsewhere): the
  // line comes back right after the key's line before it.
  write(gemini_env(), original);
  ASSERT_TRUE(apply(Tool::gemini).ok());
  write(gemini_env(), replaced(read(gemini_env()), "http://127.0.0.1:18800", "https://b"));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()),
            "GEMINI_API_KEY=same\r\nexport GEMINI_API_KEY=same\r\n# between\r\n"
            "GOOGLE_GEMINI_BASE_URL=https://b\r\nGEMINI_MODEL=pro\r\n");
}

}  // namespace
