#include "agents/agents.hpp"
#include "agents/import.hpp"

#include "agents_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using agents::Tool;
using agents_test::Agents;
using agents_test::replaced;

// The user's JSON files keep their layout through apply: four spaces or tabs, CRLF, arrays on one
// line and escapes as they were. Once the user changed something else, restore takes out only what
// apply put in, and the file is the original with the user's change, byte for byte.
TEST_F(Agents, JsonFilesKeepTheirLayout) {
  struct Case {
    Tool tool;
    fs::path file;
    std::string original, applied, change_from, change_to;
  };
  const Case cases[] = {
      {Tool::claude_code, claude_file(),
       "{\r\n    \"permissions\": {\"allow\": [\"Bash(ls)\", \"Read(~/x)\"]},\r\n"
       "    \"statusLine\": \"caf\\u00e9\",\r\n    \"env\": {\r\n"
       "        \"ANTHROPIC_AUTH_TOKEN\": \"sk-old\"\r\n    }\r\n}\r\n",
       "{\r\n    \"permissions\": {\"allow\": [\"Bash(ls)\", \"Read(~/x)\"]},\r\n"
       "    \"statusLine\": \"caf\\u00e9\",\r\n    \"env\": {\r\n"
       "        \"ANTHROPIC_AUTH_TOKEN\": \"zz-local-key-0123\",\r\n"
       "        \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:18800\"\r\n    }\r\n}\r\n",
       "Read(~/x)", "Read(~/y)"},
      {Tool::gemini, gemini_settings(),
       "{\n    \"ui\": {\"theme\": \"caf\\u00e9\"},\n    \"tools\": [1, 2]\n}",
       "{\n    \"ui\": {\"theme\": \"caf\\u00e9\"},\n    \"tools\": [1, 2],\n    \"security\": {\n"
       "        \"auth\": {\n            \"selectedType\": \"gemini-api-key\"\n        }\n    }\n}",
       "[1, 2]", "[1, 2, 3]"},
      {Tool::opencode, opencode_file(),
       "{\n\t\"theme\": \"x\",\n\t\"model\": \"anthropic/claude\"\n}\n",
       "{\n\t\"theme\": \"x\",\n\t\"model\": \"anthropic/claude\",\n\t\"provider\": {\n"
       "\t\t\"zirozuru\": {\n\t\t\t\"npm\": \"@ai-sdk/openai-compatible\",\n"
       "\t\t\t\"name\": \"Zirozuru\",\n\t\t\t\"options\": {\n"
       "\t\t\t\t\"baseURL\": \"http://127.0.0.1:18800/v1\",\n"
       "\t\t\t\t\"apiKey\": \"zz-local-key-0123\"\n\t\t\t},\n\t\t\t\"models\": {\n"
       "\t\t\t\t\"m1\": {\n\t\t\t\t\t\"name\": \"m1\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n",
       "\"x\"", "\"y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    write(c.file, c.original);
    ASSERT_TRUE(apply(c.tool, {"m1"}).ok());
    EXPECT_EQ(read(c.file), c.applied);
    // OpenCode's own default model stays, and keeps it off the gateway.
    EXPECT_EQ(status(c.tool).connected, c.tool != Tool::opencode);
    // Untouched since: every byte back.
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(c.file), c.original);

    ASSERT_TRUE(apply(c.tool, {"m1"}).ok());
    write(c.file, replaced(read(c.file), c.change_from, c.change_to));
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(c.file), replaced(c.original, c.change_from, c.change_to));
    std::error_code ec;
    fs::remove(gemini_env(), ec);
  }
}

// Restore never leaves OpenCode's default model pointing at the provider it removes.
TEST_F(Agents, OpenCodeDefaultModelComesBack) {
  struct Case {
    std::string original;
    std::vector<std::string> served;
    std::string restored;
  };
  const Case cases[] = {
      // The model from before comes back.
      {R"({"model": "anthropic/claude-opus"})",
       {"r-chat"},
       R"({"model": "anthropic/claude-opus"})"},
      // Nothing was there: nothing is left.
      {R"({"theme": "x"})", {}, R"({"theme": "x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    write(opencode_file(), c.original);
    ASSERT_TRUE(apply(Tool::opencode, c.served).ok());
    // The user picks one of the gateway's models as OpenCode's default.
    std::string text = read(opencode_file());
    if (text.find("\"model\"") != std::string::npos)
      text = replaced(text, "anthropic/claude-opus", "zirozuru/r-chat");
    else
      text = replaced(text, "\"theme\": \"x\"", "\"theme\": \"x\", \"model\": \"zirozuru/r-chat\"");
    write(opencode_file(), text);
    ASSERT_TRUE(restore(Tool::opencode).ok());
    EXPECT_EQ(read(opencode_file()), c.restored);
  }
}

// Comments in settings.json or opencode.json are read, as the agents read them, but such a file is
// not written: an edit could not keep each comment beside what it explains.
TEST_F(Agents, CommentedJsonIsReadButNotWritten) {
  auto refusal = [](const fs::path& file) {
    return file.string() + " 里带有注释,这里不去改它,没有做任何改动";
  };

  write(
      claude_file(),
      "{\n  // the gateway\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:18800\",\n"
      "    \"ANTHROPIC_AUTH_TOKEN\": \"zz-local-key-0123\", /* local */\n  },\n}\n");
  EXPECT_TRUE(status(Tool::claude_code).connected);

  const std::string gemini_text = "{\n  // mine\n  \"theme\": \"x\",\n}\n";
  write(gemini_settings(), gemini_text);
  EXPECT_EQ(apply(Tool::gemini).message(), refusal(gemini_settings()));
  EXPECT_EQ(read(gemini_settings()), gemini_text);
  EXPECT_FALSE(fs::exists(gemini_env()));
  EXPECT_FALSE(fs::exists(data_ / "gemini-previous.json"));

  const std::string opencode_text =
      "{\n  \"provider\": {\n    // a relay\n    \"relay\": {\n      \"npm\": \"@ai-sdk/anthropic\",\n"
      "      \"options\": {\"baseURL\": \"https://relay.example.com/v1\", \"apiKey\": \"sk-r\"},\n"
      "      \"models\": {\"claude-sonnet-4-5\": {}},\n    },\n  },\n}\n";
  write(opencode_file(), opencode_text);
  EXPECT_EQ(agents::import_local(18800),
            (std::vector<agents::Candidate>{{"OpenCode · relay",
                                             "OpenCode",
                                             model::Kind::anthropic,
                                             "https://relay.example.com/v1",
                                             "sk-r",
                                             {"claude-sonnet-4-5"}}}));
  EXPECT_EQ(apply(Tool::opencode).message(), refusal(opencode_file()));
  EXPECT_EQ(read(opencode_file()), opencode_text);

  // A comment added after apply: restore changes nothing and keeps its record for later.
  write(opencode_file(), "{}");
  ASSERT_TRUE(apply(Tool::opencode).ok());
  write(opencode_file(), "// mine\n" + read(opencode_file()));
  const std::string commented = read(opencode_file());
  EXPECT_EQ(restore(Tool::opencode).message(), refusal(opencode_file()));
  EXPECT_EQ(read(opencode_file()), commented);
  EXPECT_TRUE(fs::exists(data_ / "opencode-previous.json"));
}

}  // namespace
