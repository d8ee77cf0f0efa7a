#include "agents/agents.hpp"
#include "agents/backup.hpp"
#include "agents/files.hpp"
#include "agents/import.hpp"
#include "codec/codec.hpp"
#include "common/json.hpp"

#include "agents_fixture.hpp"

#include <map>

namespace fs = std::filesystem;

namespace {

using agents::Tool;
using agents_test::Agents;
using agents_test::kKey;
using agents_test::replaced;

std::string compact(const std::string& json_text) {
  auto v = codec::parse_value(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  return v ? common::json::write(*v) : std::string();
}

// ---- Gemini CLI ----------------------------------------------------------------------------------

TEST_F(Agents, GeminiWithoutAFolder) {
  EXPECT_EQ(status(Tool::gemini), (agents::Status{gemini_env().string(), false, false, false, ""}));
  auto applied = apply(Tool::gemini);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(*applied, fmt::format("已写入 {} 与 settings.json", gemini_env().string()));
  EXPECT_EQ(
      read(gemini_env()),
      fmt::format("GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:18800\nGEMINI_API_KEY={}\n", kKey));
  EXPECT_EQ(read(gemini_settings()),
            "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n"
            "    }\n  }\n}\n");
  EXPECT_EQ(mode_of(gemini_env()), 0600u);
  EXPECT_EQ(mode_of(data_ / "gemini-previous.json"), 0600u);
  EXPECT_EQ(status(Tool::gemini), (agents::Status{gemini_env().string(), true, true, true,
                                                  std::string(agents_test::kGeminiTakenFirst)}));

  auto restored = restore(Tool::gemini);
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(*restored, "已还原 Gemini CLI 的配置");
  EXPECT_FALSE(fs::exists(gemini_env()));
  EXPECT_FALSE(fs::exists(gemini_settings()));
  EXPECT_TRUE(fs::is_directory(home_ / ".gemini"));
  EXPECT_FALSE(fs::exists(data_ / "gemini-previous.json"));
}

// Gemini CLI reads the address and key in ".env" only when settings.json signs it in with an API
// key: the row says it uses the gateway when both files say so, and otherwise, once ".env" points
// here, why it does not.
TEST_F(Agents, GeminiStatusReadsBothFiles) {
  const std::string here = fmt::format("GOOGLE_GEMINI_BASE_URL={}\nGEMINI_API_KEY={}\n",
                                       agents::gateway_address(agents_test::kPort), kKey);
  const std::string settings = gemini_settings().string();
  const std::string needed = "Gemini CLI 要用 gemini-api-key 登录才会走网关";
  const std::string api_key = R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})";
  const struct {
    const char* what;
    std::string env;
    std::optional<std::string> settings;
    bool connected;
    std::string hint;
  } cases[] = {
      // Connected, the row says where the CLI meets a key before the one written here.
      {"both", here, api_key, true, std::string(agents_test::kGeminiTakenFirst)},
      {"both, with a comment", here,
       "{\n  // mine\n  \"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}\n}\n",
       true, std::string(agents_test::kGeminiTakenFirst)},
      {"signs in with Google", here,
       R"({"security": {"auth": {"selectedType": "oauth-personal"}}})", false,
       settings + " 里的登录方式是 oauth-personal;" + needed},
      {"no way chosen", here, R"({"theme": "GitHub"})", false,
       settings + " 里没有选定登录方式;" + needed},
      {"no settings.json", here, std::nullopt, false, "没有 " + settings + ";" + needed},
      {"settings.json broken", here, "{", false, settings + " 不是合法的 JSON 对象;" + needed},
      {"another key", "GEMINI_API_KEY=mine\n", api_key, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    write(gemini_env(), c.env);
    if (c.settings) write(gemini_settings(), *c.settings);
    const agents::Status st = status(Tool::gemini);
    EXPECT_EQ(st.connected, c.connected);
    EXPECT_EQ(st.hint, c.hint);
  }
}

TEST_F(Agents, GeminiOnTheUsersEnvLines) {
  // The key keeps its "export", its quotes and the file's line ends; restore gives every byte back,
  // or, once the user changed the file, the lines it had.
  for (const char* name : {"gemini.env", "gemini_crlf.env", "gemini_no_final_newline.env"}) {
    SCOPED_TRACE(name);
    const std::string original = fixture(name);
    const std::string nl = original.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string ended = original.ends_with('\n') ? original : original + nl;
    write(gemini_env(), original);
    ASSERT_TRUE(apply(Tool::gemini).ok());
    EXPECT_EQ(read(gemini_env()), replaced(ended, "export GEMINI_API_KEY='abc'",
                                           fmt::format("export GEMINI_API_KEY='{}'", kKey)) +
                                      "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:18800" + nl);
    EXPECT_TRUE(status(Tool::gemini).connected);

    auto before = codec::from_text<agents::GeminiPrevious>(read(data_ / "gemini-previous.json"));
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->env_original, original);
    EXPECT_EQ(before->api_key, "abc");
    EXPECT_EQ(before->api_key_lines, std::vector<std::string>{"export GEMINI_API_KEY='abc'"});
    EXPECT_EQ(before->base_url, std::nullopt);

    ASSERT_TRUE(restore(Tool::gemini).ok());
    EXPECT_EQ(read(gemini_env()), original);
    EXPECT_FALSE(status(Tool::gemini).connected);

    ASSERT_TRUE(apply(Tool::gemini).ok());
    write(gemini_env(), read(gemini_env()) + "MINE=1" + nl);
    ASSERT_TRUE(restore(Tool::gemini).ok());
    EXPECT_EQ(read(gemini_env()), ended + "MINE=1" + nl);
    fs::remove(gemini_settings());
  }
}

// Gemini CLI takes the last line of a key: apply leaves one line, and every line comes back.
TEST_F(Agents, GeminiKeyOnSeveralLinesIsNeverLost) {
  const std::string original =
      "GEMINI_API_KEY=old-one\nA=1\nexport GEMINI_API_KEY=\"in-use\"\nGOOGLE_GEMINI_BASE_URL=x\n"
      "GOOGLE_GEMINI_BASE_URL='y'\n";
  write(gemini_env(), original);
  ASSERT_TRUE(apply(Tool::gemini).ok());
  EXPECT_EQ(
      read(gemini_env()),
      fmt::format("GEMINI_API_KEY={}\nA=1\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:18800\n", kKey));
  EXPECT_TRUE(status(Tool::gemini).connected);

  // The user adds a line, so the file is no longer what apply wrote: the keys' lines come back,
  // each where it stood.
  write(gemini_env(), read(gemini_env()) + "B=2\n");
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()), original + "B=2\n");

  // Untouched: every byte.
  write(gemini_env(), original);
  ASSERT_TRUE(apply(Tool::gemini).ok());
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()), original);

  // A record from before the lines were kept still puts the one value back, in the line's form.
  ASSERT_TRUE(apply(Tool::gemini).ok());
  auto record = codec::parse_value(read(data_ / "gemini-previous.json"));
  ASSERT_TRUE(record.ok());
  for (const char* member : {"base_url_lines", "api_key_lines", "env_written", "settings_written"})
    record->as_object().erase(member);
  write(data_ / "gemini-previous.json", common::json::write(*record));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()), "GEMINI_API_KEY=old-one\nA=1\nGOOGLE_GEMINI_BASE_URL=x\n");
}

TEST_F(Agents, GeminiSettingsAuthIsSwitchedAndSwitchedBack) {
  const std::string original = fixture("gemini_settings.json");
  write(gemini_settings(), original);
  ASSERT_TRUE(apply(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_settings()),
            replaced(original, "\"oauth-personal\"", "\"gemini-api-key\""));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_settings()), original);
  // The .env it created goes again.
  EXPECT_FALSE(fs::exists(gemini_env()));

  // A "security" that was no object becomes one in its place; once the user changed the file it
  // does not come back.
  write(gemini_settings(), R"({"security": "strict", "theme": "Dracula"})");
  ASSERT_TRUE(apply(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_settings()),
            R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "theme": "Dracula"})");
  write(gemini_settings(), replaced(read(gemini_settings()), "Dracula", "Nord"));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_settings()), R"({"theme": "Nord"})");

  // An "auth" of its own without a method keeps its other members and loses only ours.
  write(gemini_settings(), R"({"security": {"auth": {"enforcedType": "x"}}, "v": 1})");
  ASSERT_TRUE(apply(Tool::gemini).ok());
  write(gemini_settings(), replaced(read(gemini_settings()), "\"v\": 1", "\"v\": 2"));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_settings()), R"({"security": {"auth": {"enforcedType": "x"}}, "v": 2})");
}

TEST_F(Agents, GeminiDeletedEnvIsNotRecreated) {
  write(gemini_env(), "GEMINI_MODEL=gemini-2.5-pro\n");
  ASSERT_TRUE(apply(Tool::gemini).ok());
  fs::remove(gemini_env());
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_FALSE(fs::exists(gemini_env()));
  EXPECT_FALSE(fs::exists(gemini_settings()));
}

TEST_F(Agents, GeminiRefusesABrokenSettingsFileBeforeWritingAnything) {
  write(gemini_env(), "A=1\n");
  write(gemini_settings(), "{ broken");
  EXPECT_EQ(
      apply(Tool::gemini).message(),
      fmt::format("{} 不是合法的 JSON 对象,没有做任何改动,请先修好它", gemini_settings().string()));
  EXPECT_EQ(read(gemini_env()), "A=1\n");
  EXPECT_FALSE(fs::exists(data_ / "gemini-previous.json"));
}

// ---- OpenCode ------------------------------------------------------------------------------------

// The provider entry up to its model list, compact.
constexpr std::string_view kEntry =
    R"({"npm":"@ai-sdk/openai-compatible","name":"Zirozuru",)"
    R"("options":{"baseURL":"http://127.0.0.1:18800/v1","apiKey":"zz-local-key-0123"},)";

TEST_F(Agents, OpenCodeWithoutAFile) {
  auto applied = apply(Tool::opencode, {"a", "b"});
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(*applied, fmt::format("已写入 {}", opencode_file().string()));
  EXPECT_EQ(compact(read(opencode_file())),
            fmt::format(
                R"({{"$schema":"https://opencode.ai/config.json","provider":{{"zirozuru":{})"
                R"("models":{{"a":{{"name":"a"}},"b":{{"name":"b"}}}}}}}},"model":"zirozuru/a"}})",
                kEntry));
  EXPECT_EQ(mode_of(opencode_file()), 0600u);
  EXPECT_EQ(status(Tool::opencode),
            (agents::Status{opencode_file().string(), true, true, true, ""}));

  auto restored = restore(Tool::opencode);
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(*restored, "已还原 OpenCode 的配置");
  EXPECT_FALSE(fs::exists(opencode_file()));
  EXPECT_FALSE(fs::exists(data_ / "opencode-previous.json"));
}

TEST_F(Agents, OpenCodeModelList) {
  // No models: an empty list and no default; a name served twice stands once.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, R"("models":{}}}})"},
      {{"b", "a", "b"}, R"("models":{"b":{"name":"b"},"a":{"name":"a"}}}},"model":"zirozuru/b"})"},
  };
  for (const auto& [models, tail] : cases) {
    write(opencode_file(), "{}");
    ASSERT_TRUE(apply(Tool::opencode, models).ok());
    EXPECT_EQ(compact(read(opencode_file())),
              fmt::format(R"({{"provider":{{"zirozuru":{}{})", kEntry, tail));
    ASSERT_TRUE(restore(Tool::opencode).ok());
    EXPECT_EQ(read(opencode_file()), "{}");
  }
}

TEST_F(Agents, OpenCodeKeepsTheUsersModelAndEntries) {
  // The user's file: its default model, its schema and its providers stay; ours goes after them.
  const std::string original = fixture("opencode.json");
  write(opencode_file(), original);
  ASSERT_TRUE(apply(Tool::opencode).ok());
  auto after = codec::parse_value(read(opencode_file()));
  ASSERT_TRUE(after.ok());
  const auto& o = after->as_object();
  EXPECT_EQ(o.at("model"), "claude-relay/claude-sonnet-4-5");
  std::vector<std::string> ids;
  for (const auto& m : o.at("provider").as_object()) ids.emplace_back(m.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-relay", "from-env", "local", "zirozuru"}));
  // The user's default model keeps OpenCode on the user's relay, and the row says so.
  EXPECT_EQ(status(Tool::opencode),
            (agents::Status{opencode_file().string(), true, false, true,
                            "默认模型是 claude-relay/claude-sonnet-4-5,OpenCode 默认不走网关;把 "
                            "model 改成 zirozuru/ 开头的模型才会走"}));
  ASSERT_TRUE(restore(Tool::opencode).ok());
  EXPECT_EQ(read(opencode_file()), original);

  // No "$schema" is added to a file that has none; a model chosen after apply stays.
  write(opencode_file(), R"({"theme": "tokyonight"})");
  ASSERT_TRUE(apply(Tool::opencode).ok());
  std::string edited = read(opencode_file());
  EXPECT_EQ(edited.find("$schema"), std::string::npos);
  write(opencode_file(), replaced(edited, "\"zirozuru/m1\"", "\"anthropic/claude-opus\""));
  ASSERT_TRUE(restore(Tool::opencode).ok());
  EXPECT_EQ(compact(read(opencode_file())),
            R"({"theme":"tokyonight","model":"anthropic/claude-opus"})");

  // The user's own "zirozuru" entry, whatever it holds, comes back unchanged.
  for (const char* own : {R"({"npm":"x","options":{"baseURL":"http://old"},"models":{"q":{}}})",
                          R"("not an object")"}) {
    const std::string text =
        fmt::format("{{\n  \"provider\": {{\n    \"zirozuru\": {}\n  }}\n}}\n", own);
    write(opencode_file(), text);
    ASSERT_TRUE(apply(Tool::opencode).ok());
    EXPECT_TRUE(status(Tool::opencode).connected);
    ASSERT_TRUE(restore(Tool::opencode).ok());
    EXPECT_EQ(compact(read(opencode_file())), compact(text));
  }

  // A "provider" that was no object becomes one and, once the user changed the file, is removed.
  write(opencode_file(), R"({"provider": 3, "theme": "a"})");
  ASSERT_TRUE(apply(Tool::opencode).ok());
  write(opencode_file(), replaced(read(opencode_file()), "\"a\"", "\"b\""));
  ASSERT_TRUE(restore(Tool::opencode).ok());
  EXPECT_EQ(read(opencode_file()), R"({"theme": "b"})");
}

TEST_F(Agents, OpenCodeLeavesTheCommentedVariantAlone) {
  const fs::path jsonc = opencode_file().parent_path() / "opencode.jsonc";
  write(jsonc, "{\n  // mine\n  \"model\": \"x\"\n}\n");
  EXPECT_EQ(
      apply(Tool::opencode).message(),
      "OpenCode 用的是带注释的 opencode.jsonc,这里不去改它。请照着「概览」页「接入」里「其他」那一段的 "
      "Base URL 和 API Key 手动添加。");
  EXPECT_FALSE(fs::exists(opencode_file()));
  EXPECT_FALSE(fs::exists(data_ / "opencode-previous.json"));

  // Beside an opencode.json, the .json is edited; the .jsonc, which OpenCode reads after it, keeps
  // its default model, so OpenCode does not use the gateway.
  write(opencode_file(), "{}");
  ASSERT_TRUE(apply(Tool::opencode).ok());
  EXPECT_EQ(status(Tool::opencode).hint,
            jsonc.string() + " 里的默认模型 x 比这个文件优先,OpenCode 默认不走网关");
  EXPECT_FALSE(status(Tool::opencode).connected);
  EXPECT_EQ(read(jsonc), "{\n  // mine\n  \"model\": \"x\"\n}\n");
}

// OpenCode merges its files, a later one winning member by member: the row says "connected" only
// when the merged settings send OpenCode to the gateway, and otherwise names what takes it
// elsewhere.
TEST_F(Agents, OpenCodeStatusFollowsWhatOpenCodeReads) {
  const fs::path dir = opencode_file().parent_path();
  const fs::path jsonc = dir / "opencode.jsonc", config = dir / "config.json";
  const fs::path own = home_ / "oc" / "opencode.json", own_jsonc = home_ / "oc" / "opencode.jsonc";
  const std::string entry =
      R"({"provider": {"zirozuru": {"options": {"baseURL": "http://127.0.0.1:18800/v1", )"
      R"("apiKey": "zz-local-key-0123"}}}, "model": "zirozuru/m1"})";
  struct Case {
    const char* what;
    std::map<fs::path, std::string> files;  // besides the one apply writes
    std::string before;                     // the written file before apply; none when empty
    bool config_dir = false;                // OPENCODE_CONFIG_DIR names home/oc
    std::vector<std::string> models = {"m1"};
    bool connected = true;
    std::string hint;
  };
  const Case cases[] = {
      {"only ours", {}, "", false, {"m1"}, true, ""},
      {"a default model of the user's in the same file",
       {},
       R"({"model": "anthropic/claude"})",
       false,
       {"m1"},
       false,
       "默认模型是 anthropic/claude,OpenCode 默认不走网关;把 model 改成 zirozuru/ 开头的模型才会走"},
      {"one of ours picked in the .jsonc",
       {{jsonc, "{\n  // mine\n  \"model\": \"zirozuru/m2\",\n}"}},
       "",
       false,
       {"m1"},
       true,
       ""},
      {"another key in the .jsonc",
       {{jsonc, R"({"provider": {"zirozuru": {"options": {"apiKey": "sk-other"}}}})"}},
       "",
       false,
       {"m1"},
       false,
       jsonc.string() + " 里的 provider.zirozuru 比这个文件优先,OpenCode 不会走网关"},
      {"config.json is read before",
       {{config, R"({"model": "anthropic/claude"})"}},
       "",
       false,
       {"m1"},
       true,
       ""},
      {"config.json names the default when ours does not",
       {{config, R"({"model": "anthropic/claude"})"}},
       "",
       false,
       {},
       false,
       config.string() + " 里的默认模型 anthropic/claude 比这个文件优先,OpenCode 默认不走网关"},
      {"the config folder comes after OpenCode's own",
       {{jsonc, R"({"model": "anthropic/claude"})"}},
       "",
       true,
       {"m1"},
       true,
       ""},
      {"the config folder's .jsonc",
       {{own_jsonc, R"({"model": "anthropic/claude"})"}},
       "",
       true,
       {"m1"},
       false,
       own_jsonc.string() + " 里的默认模型 anthropic/claude 比这个文件优先,OpenCode 默认不走网关"},
      // OpenCode does not start with a file it cannot read: the row names it and why.
      {"a .jsonc that does not parse",
       {{jsonc, "{\n  // mine\n  \"model\": \"x\"\n"}},
       "",
       false,
       {"m1"},
       false,
       jsonc.string() + " 不是合法的 JSON 对象,OpenCode 读不了它,请先修好它"},
      // A byte that is not UTF-8 is read as U+FFFD: inside a string it harms nothing, and our own
      // file still sends OpenCode to the gateway.
      {"a config.json that is not UTF-8",
       {{config, "{\"theme\": \"\xff\"}"}},
       "",
       false,
       {"m1"},
       true,
       ""},
      {"ours, not UTF-8",
       {{opencode_file(), replaced(entry, "{", "{\"theme\": \"\xfe\xff\", ")}},
       "",
       false,
       {"m1"},
       true,
       ""},
      {"a config.json with a stray byte outside its strings",
       {{config, "{\"theme\": \"a\"}\xff"}},
       "",
       false,
       {"m1"},
       false,
       config.string() + " 不是合法的 JSON 对象,OpenCode 读不了它,请先修好它"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::remove_all(data_);
    if (c.config_dir)
      ::setenv("OPENCODE_CONFIG_DIR", own.parent_path().c_str(), 1);
    else
      ::unsetenv("OPENCODE_CONFIG_DIR");
    const fs::path file = c.config_dir ? own : opencode_file();
    if (!c.before.empty())
      write(file, c.before);
    else
      write(file, "{}");
    ASSERT_TRUE(apply(Tool::opencode, c.models).ok());
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(status(Tool::opencode),
              (agents::Status{file.string(), true, c.connected, true, c.hint}));
  }

  // Written by hand into the .jsonc that apply leaves alone: OpenCode uses the gateway.
  ::unsetenv("OPENCODE_CONFIG_DIR");
  fs::remove_all(home_);
  fs::remove_all(data_);
  write(jsonc, entry);
  EXPECT_TRUE(status(Tool::opencode).connected);
}

// OpenCode's folder is where XDG_CONFIG_HOME puts it, when that names one.
TEST_F(Agents, OpenCodeFollowsXdgConfigHome) {
  const fs::path xdg = root_ / "xdg";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  const fs::path file = xdg / "opencode" / "opencode.json";
  write(file, fixture("opencode.json"));
  EXPECT_EQ(agents::opencode_config_path().value(), file);
  ASSERT_TRUE(apply(Tool::opencode).ok());
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_EQ(status(Tool::opencode).path, file.string());
  EXPECT_EQ(status(Tool::opencode).hint.empty(), false);  // the fixture's own default model
  auto found = agents::import_local(18800);
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [](const agents::Candidate& c) { return c.source == "OpenCode"; }),
            2);
  ASSERT_TRUE(restore(Tool::opencode).ok());
  EXPECT_EQ(read(file), fixture("opencode.json"));

  // Relative or blank: not a folder OpenCode could be sure of; ~/.config it is.
  for (const char* value : {"xdg", "", "  "}) {
    ::setenv("XDG_CONFIG_HOME", value, 1);
    EXPECT_EQ(agents::opencode_config_path().value(), opencode_file()) << value;
  }
  // OPENCODE_CONFIG_DIR still comes first.
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ::setenv("OPENCODE_CONFIG_DIR", (home_ / "oc").c_str(), 1);
  EXPECT_EQ(agents::opencode_config_path().value(), home_ / "oc" / "opencode.json");
}

TEST_F(Agents, OpenCodeFollowsItsConfigDir) {
  const fs::path alt = home_ / "oc";
  ::setenv("OPENCODE_CONFIG_DIR", alt.c_str(), 1);
  ASSERT_TRUE(apply(Tool::opencode).ok());
  EXPECT_TRUE(fs::exists(alt / "opencode.json"));
  EXPECT_FALSE(fs::exists(opencode_file()));
  EXPECT_EQ(status(Tool::opencode).path, (alt / "opencode.json").string());
}

// ---- all four agents -----------------------------------------------------------------------------

// Apply then restore gives back exactly what was there: nothing, the user's own file, or an empty
// file.
TEST_F(Agents, RoundTripOfEveryAgent) {
  using Files = std::map<std::string, std::optional<std::string>>;  // file under home: content
  struct Case {
    Tool tool;
    const char* what;
    Files before;
    Files after;  // when it differs from before
    bool default_elsewhere =
        false;  // a default model of the user's keeps the agent off the gateway
  };
  const std::string settings = fixture("settings.json");
  const std::string toml = fixture("config.toml");
  const std::string gemini_settings_text = fixture("gemini_settings.json");
  const std::string env = "# mine\nGEMINI_MODEL=gemini-2.5-pro\nGEMINI_API_KEY=abc\n";
  const std::string opencode = fixture("opencode.json");
  const std::string claude = ".claude/settings.json", codex = ".codex/config.toml",
                    genv = ".gemini/.env", gset = ".gemini/settings.json",
                    oc = ".config/opencode/opencode.json";
  const Case cases[] = {
      {Tool::claude_code, "absent", {{claude, std::nullopt}}, {}},
      {Tool::claude_code, "user's", {{claude, settings}}, {}},
      {Tool::claude_code, "empty", {{claude, ""}}, {}},
      {Tool::codex, "absent", {{codex, std::nullopt}}, {}},
      {Tool::codex, "user's", {{codex, toml}}, {}},
      {Tool::codex, "empty", {{codex, ""}}, {}},
      {Tool::opencode, "absent", {{oc, std::nullopt}}, {}},
      {Tool::opencode, "user's", {{oc, opencode}}, {}, true},
      {Tool::opencode, "empty", {{oc, ""}}, {}},
      {Tool::gemini, "absent", {{genv, std::nullopt}, {gset, std::nullopt}}, {}},
      {Tool::gemini, "user's", {{genv, env}, {gset, gemini_settings_text}}, {}},
      {Tool::gemini, "empty", {{genv, ""}, {gset, ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("tool {} {}", static_cast<int>(c.tool), c.what));
    for (const auto& [name, content] : c.before) {
      std::error_code ec;
      fs::remove(home_ / name, ec);
      if (content) write(home_ / name, *content);
    }
    auto applied = apply(c.tool);
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(status(c.tool).connected, !c.default_elsewhere);
    if (c.tool == Tool::gemini)
      EXPECT_EQ(status(c.tool).hint, agents_test::kGeminiTakenFirst);
    else
      EXPECT_EQ(status(c.tool).hint.empty(), !c.default_elsewhere);
    EXPECT_TRUE(status(c.tool).can_restore);
    auto restored = restore(c.tool);
    ASSERT_TRUE(restored.ok()) << restored.message();
    const agents::Status after = status(c.tool);
    EXPECT_FALSE(after.connected);
    EXPECT_FALSE(after.can_restore);
    const Files& want = c.after.empty() ? c.before : c.after;
    for (const auto& [name, content] : want) {
      if (content)
        EXPECT_EQ(read(home_ / name), *content) << name;
      else
        EXPECT_FALSE(fs::exists(home_ / name)) << name;
    }
  }
}

}  // namespace
