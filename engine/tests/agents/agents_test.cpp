/*
 * Drives apply, restore and status for Codex and Claude Code on real files in a temporary home,
 * checking the results byte by byte or as parsed values. An apply first records the agent's file
 * in the data folder, then writes the gateway's address and key into it; a restore works from that
 * record and removes it. Two ways back are covered: a file untouched since the apply returns byte
 * for byte, and one changed in between loses only what the gateway put in. Several tests edit the
 * file between the two calls just to pick the second way. A refusal must leave the agent's file as
 * it was.
 */
#include "agents/agents.hpp"
#include "agents/backup.hpp"
#include "codec/codec.hpp"
#include "common/json.hpp"

#include "agents_fixture.hpp"

#include <toml++/toml.h>

namespace fs = std::filesystem;

namespace {

using agents::Tool;
using agents_test::Agents;
using agents_test::kKey;
using agents_test::kPort;
using agents_test::replaced;

// ---- Codex ---------------------------------------------------------------------------------------

TEST_F(Agents, CodexWithoutAFile) {
  auto applied = apply(Tool::codex);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(*applied, fmt::format("已写入 {}", codex_file().string()));
  // The order matters in TOML: model_provider has to come before the first table header, or it
  // would belong to that table instead of the top level.
  EXPECT_EQ(read(codex_file()),
            "model_provider = \"zirozuru\"\n"
            "\n"
            "[model_providers.zirozuru]\n"
            "name = \"Zirozuru\"\n"
            "base_url = \"http://127.0.0.1:18800/v1\"\n"
            "wire_api = \"responses\"\n"
            "experimental_bearer_token = \"zz-local-key-0123\"\n");
  // A file that apply creates is readable by its owner alone, since it holds the key; a file that
  // was already there keeps its own mode, as the later tests check.
  EXPECT_EQ(mode_of(codex_file()), 0600u);

  const fs::path backup = data_ / "codex-previous.json";
  EXPECT_EQ(mode_of(backup), 0600u);
  // The record holds the whole written config as one JSON string, so the expected text takes its
  // escaped quotes and newlines from append_string. That stored copy is what tells a later restore
  // whether the file was changed.
  std::string written;
  common::json::append_string(written, read(codex_file()));
  EXPECT_EQ(read(backup),
            "{\n  \"existed\": false,\n  \"original\": null,\n  \"model_provider\": null,\n"
            "  \"had_providers\": false,\n  \"written\": " +
                written + "\n}");
  EXPECT_EQ(status(Tool::codex), (agents::Status{codex_file().string(), true, true, true, ""}));

  auto restored = restore(Tool::codex);
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(*restored, "已还原 Codex 的配置");
  EXPECT_FALSE(fs::exists(codex_file()));
  EXPECT_FALSE(fs::exists(backup));
  // The first restore used up the record, so a second one fails with this message instead of
  // touching the file again.
  EXPECT_EQ(restore(Tool::codex).message(), "没有可还原的记录");
  // The first flag stays true although the config file is gone; only the other two drop with the
  // restore.
  EXPECT_EQ(status(Tool::codex), (agents::Status{codex_file().string(), true, false, false, ""}));
}

// What the agent itself will read: the gateway's keys, and every other key as it was.
void expect_codex_reads(const std::string& before_text, const std::string& after_text) {
  ::toml::table before = ::toml::parse(before_text);
  ::toml::table after = ::toml::parse(after_text);
  EXPECT_EQ(after["model_provider"].value<std::string>(), "zirozuru");
  const ::toml::table* entry = after["model_providers"]["zirozuru"].as_table();
  ASSERT_NE(entry, nullptr);
  // Exactly four keys: anything left over from an older entry of the same name would show up here.
  EXPECT_EQ(entry->size(), 4u);
  EXPECT_EQ((*entry)["name"].value<std::string>(), "Zirozuru");
  EXPECT_EQ((*entry)["base_url"].value<std::string>(), "http://127.0.0.1:18800/v1");
  EXPECT_EQ((*entry)["wire_api"].value<std::string>(), "responses");
  EXPECT_EQ((*entry)["experimental_bearer_token"].value<std::string>(), std::string(kKey));

  // Takes the gateway's changes out of both tables so that the rest can be compared. The entry is
  // erased from the later table only, so a starting text that already has a zirozuru entry cannot
  // be used with this helper.
  before.erase("model_provider");
  after.erase("model_provider");
  after["model_providers"].as_table()->erase("zirozuru");
  // With an empty starting text, apply adds model_providers just to hold its entry. Once that
  // entry is erased an empty table remains, which would make the comparison fail although no key
  // of the user's changed.
  if (!before.contains("model_providers") && after["model_providers"].as_table()->empty())
    after.erase("model_providers");
  // Table equality covers keys and values but not comments or layout; those are checked on the
  // file's text elsewhere.
  EXPECT_TRUE(before == after) << "other keys changed:\n" << after;
}

TEST_F(Agents, CodexOnTheUsersFilesChangesOnlyItsKeysAndRestoresEveryByte) {
  for (const char* name :
       {"config.toml", "config_crlf.toml", "config_no_provider.toml", "config_inline.toml"}) {
    SCOPED_TRACE(name);
    const std::string original = fixture(name);
    write(codex_file(), original);
    // Unlike the 0600 of a new file, so the checks below can tell a kept mode from one that apply
    // sets itself.
    fs::permissions(codex_file(), static_cast<fs::perms>(0640));

    ASSERT_TRUE(apply(Tool::codex).ok());
    const std::string applied = read(codex_file());
    expect_codex_reads(original, applied);
    EXPECT_EQ(mode_of(codex_file()), 0640u);
    EXPECT_TRUE(status(Tool::codex).connected);
    // The file names port 18800 and is asked about 18801, then about another key: either mismatch
    // alone means not connected.
    EXPECT_FALSE(status(Tool::codex, kPort + 1).connected);
    EXPECT_FALSE(status(Tool::codex, kPort, "other").connected);

    auto before = codec::from_text<agents::CodexPrevious>(read(data_ / "codex-previous.json"));
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(before->existed);
    EXPECT_EQ(before->original, original);
    EXPECT_EQ(before->had_providers, true);

    // The restore also clears the record for the next round. With a record left behind, the next
    // apply would keep this round's original instead of storing the new one.
    ASSERT_TRUE(restore(Tool::codex).ok());
    EXPECT_EQ(read(codex_file()), original);
    EXPECT_EQ(mode_of(codex_file()), 0640u);
    EXPECT_FALSE(status(Tool::codex).connected);
  }
  // The one line that changes, in its place, with its comment.
  write(codex_file(), fixture("config.toml"));
  ASSERT_TRUE(apply(Tool::codex).ok());
  EXPECT_NE(read(codex_file()).find("\nmodel_provider = \"zirozuru\"        # who serves it\n"),
            std::string::npos);
}

TEST_F(Agents, CodexKeepsTheUsersLaterChoices) {
  const std::string original = fixture("config.toml");
  write(codex_file(), original);
  ASSERT_TRUE(apply(Tool::codex).ok());

  // The user picks another provider and adds a line; a second apply keeps the first backup.
  std::string edited = read(codex_file());
  // The search text includes the blanks and the "#", so it finds the model_provider line and not
  // another mention of the name. The 10 characters replaced are the name's eight letters and its
  // two quotes; the comment stays.
  edited.replace(edited.find("\"zirozuru\"        #"), 10, "\"local-llm\"");
  edited += "# mine\n";
  write(codex_file(), edited);
  auto backup = codec::from_text<agents::CodexPrevious>(read(data_ / "codex-previous.json"));
  ASSERT_TRUE(backup.ok());
  ASSERT_TRUE(apply(Tool::codex).ok());
  auto kept = codec::from_text<agents::CodexPrevious>(read(data_ / "codex-previous.json"));
  ASSERT_TRUE(kept.ok());
  // Still the file before the first write; only the note of what was written is gone, since the
  // user changed the file in between.
  EXPECT_EQ(kept->original, backup->original);
  // The second apply saw "local-llm" in the file. Recording that would have lost "openai", the
  // value from before the gateway was first written.
  EXPECT_EQ(kept->model_provider, "openai");
  EXPECT_EQ(kept->written, std::nullopt);
  edited = read(codex_file());
  // The second apply put the gateway's name back, so the user's choice is made once more; the
  // restore then meets a provider that is not the gateway's.
  edited.replace(edited.find("\"zirozuru\"        #"), 10, "\"local-llm\"");
  write(codex_file(), edited);

  ASSERT_TRUE(restore(Tool::codex).ok());
  std::string want = original;
  want.replace(want.find("\"openai\"        #"), 8, "\"local-llm\"");
  // The restore takes out the gateway's entry but leaves model_provider alone, because it no
  // longer names the gateway. The user's "local-llm" and the added line survive, and "openai" does
  // not come back.
  EXPECT_EQ(read(codex_file()), want + "# mine\n");
  EXPECT_FALSE(fs::exists(data_ / "codex-previous.json"));

  // After a restore the next apply records afresh.
  ASSERT_TRUE(apply(Tool::codex).ok());
  auto fresh = codec::from_text<agents::CodexPrevious>(read(data_ / "codex-previous.json"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->model_provider, "local-llm");
}

TEST_F(Agents, CodexReplacesAndRemovesItsEntryWhole) {
  write(codex_file(),
        "[model_providers.zirozuru]  # an old one\nname = \"Mine\"\nextra = 1\n"
        "[model_providers.zirozuru.http_headers]\nX = \"y\"\n");
  ASSERT_TRUE(apply(Tool::codex).ok());
  const std::string text = read(codex_file());
  const auto table = ::toml::parse(text);
  // The old entry had the key extra and a subtable http_headers; a size of four shows that both
  // went, not just the keys that apply overwrites.
  EXPECT_EQ(table["model_providers"]["zirozuru"].as_table()->size(), 4u);
  // The entry is rewritten in place: its header line keeps the user's comment.
  EXPECT_NE(text.find("[model_providers.zirozuru]  # an old one\nname = \"Zirozuru\""),
            std::string::npos);

  // It existed: written back, now empty, rather than deleted (once the user changed it, only the
  // gateway's entry goes).
  write(codex_file(), replaced(read(codex_file()), "name = \"Zirozuru\"", "name = \"Z2\""));
  // The edited name makes the file differ from the recorded text, so the gateway's parts are
  // removed one by one. The earlier entry with the name "Mine" is not brought back on this path,
  // which leaves nothing in the file.
  ASSERT_TRUE(restore(Tool::codex).ok());
  ASSERT_TRUE(fs::exists(codex_file()));
  EXPECT_EQ(read(codex_file()), "");
}

// An empty file and a missing one must stay distinct in the record: the first is written back
// empty, the second is deleted, as in CodexWithoutAFile.
TEST_F(Agents, CodexWritesAnEmptyFileBackEmpty) {
  write(codex_file(), "");
  ASSERT_TRUE(apply(Tool::codex).ok());
  expect_codex_reads("", read(codex_file()));
  ASSERT_TRUE(restore(Tool::codex).ok());
  ASSERT_TRUE(fs::exists(codex_file()));
  EXPECT_EQ(read(codex_file()), "");
}

TEST_F(Agents, CodexRefusals) {
  const std::string path = codex_file().string();
  write(codex_file(), "model_providers = \"x\"\n");
  EXPECT_EQ(apply(Tool::codex).message(),
            fmt::format("{} 里的 model_providers 不是一张表,没有做任何改动", path));
  EXPECT_EQ(read(codex_file()), "model_providers = \"x\"\n");
  // Refused after the backup step: the record stays.
  EXPECT_TRUE(fs::exists(data_ / "codex-previous.json"));
  // Besides checking the file, this removes the record, so that the next case starts without one.
  ASSERT_TRUE(restore(Tool::codex).ok());
  EXPECT_EQ(read(codex_file()), "model_providers = \"x\"\n");

  // A table where the provider's name goes cannot take a string.
  const std::string table = "[model_provider]\nname = \"x\"\n";
  write(codex_file(), table);
  auto refused = apply(Tool::codex);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix. Only the start of the message is fixed, as a reason
  // follows it.
  EXPECT_EQ(refused.message().rfind(fmt::format("写不了 {}:", path), 0), 0u) << refused.message();
  EXPECT_EQ(read(codex_file()), table);
  ASSERT_TRUE(restore(Tool::codex).ok());
  EXPECT_EQ(read(codex_file()), table);

  // TOML forbids defining a key twice, so this text does not parse at all. It is refused before
  // the backup step, and no record appears, unlike in the two cases above.
  const std::string broken = "model = \"a\"\nmodel = \"b\"\n";
  write(codex_file(), broken);
  const std::string refusal = fmt::format("{} 不是合法的 TOML,没有做任何改动,请先修好它", path);
  EXPECT_EQ(apply(Tool::codex).message(), refusal);
  EXPECT_EQ(read(codex_file()), broken);
  EXPECT_FALSE(fs::exists(data_ / "codex-previous.json"));
  EXPECT_FALSE(status(Tool::codex).connected);

  // A record whose file is broken later: nothing is changed, and the record stays for a retry.
  write(codex_file(), "");
  ASSERT_TRUE(apply(Tool::codex).ok());
  write(codex_file(), broken);
  // The file no longer matches the recorded text, so the restore has to parse it to find the
  // gateway's parts, and it refuses with the same message as apply.
  EXPECT_EQ(restore(Tool::codex).message(), refusal);
  EXPECT_EQ(read(codex_file()), broken);
  EXPECT_TRUE(fs::exists(data_ / "codex-previous.json"));
}

TEST_F(Agents, CodexFollowsCodexHome) {
  const fs::path alt = home_ / "alt";
  ::setenv("CODEX_HOME", alt.c_str(), 1);
  ASSERT_TRUE(apply(Tool::codex).ok());
  EXPECT_TRUE(fs::exists(alt / "config.toml"));
  EXPECT_FALSE(fs::exists(codex_file()));
  EXPECT_EQ(status(Tool::codex).path, (alt / "config.toml").string());
  ::setenv("CODEX_HOME", " \t ", 1);
  // A CODEX_HOME made only of blanks counts as unset, so the default folder under the home is used
  // again.
  EXPECT_EQ(status(Tool::codex).path, codex_file().string());
}

// ---- Claude Code ---------------------------------------------------------------------------------

TEST_F(Agents, ClaudeWithoutAFile) {
  EXPECT_EQ(status(Tool::claude_code),
            (agents::Status{claude_file().string(), false, false, false, ""}));
  auto applied = apply(Tool::claude_code);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(*applied, fmt::format("已写入 {}", claude_file().string()));
  // The address has no "/v1" here, unlike the base_url written for Codex.
  EXPECT_EQ(read(claude_file()),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:18800\",\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"zz-local-key-0123\"\n  }\n}\n");
  EXPECT_EQ(mode_of(claude_file()), 0600u);
  EXPECT_EQ(mode_of(data_ / "claude-code-previous.json"), 0600u);
  EXPECT_EQ(status(Tool::claude_code),
            (agents::Status{claude_file().string(), true, true, true, ""}));

  auto restored = restore(Tool::claude_code);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, "已还原 Claude Code 的配置");
  EXPECT_FALSE(fs::exists(claude_file()));
  EXPECT_FALSE(fs::exists(data_ / "claude-code-previous.json"));
}

// Boost.JSON objects keep their insertion order, so comparing these lists checks the order of
// members as well as their names.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// Read as strictly as the agent reads it: no comments, no trailing commas, no repeated members.
boost::json::object strict_object(const std::string& text) {
  auto doc = codec::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  // The function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // It returns an empty object instead of reading a failed parse.
  if (!doc) return {};
  EXPECT_FALSE(doc->root().repeated_key().has_value());
  EXPECT_TRUE(doc->value().is_object());
  return doc->value().as_object();
}

TEST_F(Agents, ClaudeOnTheUsersFiles) {
  for (const char* name : {"settings.json", "settings_compact.json"}) {
    SCOPED_TRACE(name);
    const std::string original = fixture(name);
    write(claude_file(), original);
    fs::permissions(claude_file(), static_cast<fs::perms>(0644));
    const boost::json::object before = strict_object(original);

    ASSERT_TRUE(apply(Tool::claude_code).ok());
    const boost::json::object after = strict_object(read(claude_file()));
    EXPECT_EQ(mode_of(claude_file()), 0644u);
    // The same members in the same order, which holds only for fixtures that already have an
    // "env"; otherwise apply would add one.
    EXPECT_EQ(keys_of(after), keys_of(before));
    const auto& env = after.at("env").as_object();
    EXPECT_EQ(env.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:18800");
    EXPECT_EQ(env.at("ANTHROPIC_AUTH_TOKEN"), boost::json::value(kKey));
    for (const auto& m : before) {
      if (m.key() != "env") {
        EXPECT_EQ(after.at(m.key()), m.value()) << m.key();
      }
    }
    // Builds the expected order: members already there keep their place, and missing ones follow
    // at the end. From A, ANTHROPIC_AUTH_TOKEN the result is A, ANTHROPIC_AUTH_TOKEN,
    // ANTHROPIC_BASE_URL.
    std::vector<std::string> env_keys = keys_of(before.at("env").as_object());
    for (const char* k : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"})
      if (std::find(env_keys.begin(), env_keys.end(), k) == env_keys.end()) env_keys.push_back(k);
    EXPECT_EQ(keys_of(env), env_keys);
    for (const auto& m : before.at("env").as_object())
      if (m.key() != "ANTHROPIC_AUTH_TOKEN") {
        EXPECT_EQ(env.at(m.key()), m.value());
      }

    ASSERT_TRUE(restore(Tool::claude_code).ok());
    EXPECT_EQ(read(claude_file()), original);
  }
}

TEST_F(Agents, ClaudeEnvThatWasNotAnObject) {
  write(claude_file(), R"({"env": "FOO=1", "model": "opus"})");
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  // The string cannot hold members, so an object takes its place, at the same position and with
  // the text around it unchanged.
  EXPECT_EQ(read(claude_file()),
            R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:18800", )"
            R"("ANTHROPIC_AUTH_TOKEN": "zz-local-key-0123"}, "model": "opus"})");
  EXPECT_TRUE(status(Tool::claude_code).connected);
  // Untouched since: the file comes back as it was.
  ASSERT_TRUE(restore(Tool::claude_code).ok());
  EXPECT_EQ(read(claude_file()), R"({"env": "FOO=1", "model": "opus"})");

  // Changed since: the two members go, and with them the "env" they needed.
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  write(claude_file(), replaced(read(claude_file()), "opus", "sonnet"));
  ASSERT_TRUE(restore(Tool::claude_code).ok());
  // On this path the old string "FOO=1" is not put back; the user's later "sonnet" is what counts.
  EXPECT_EQ(read(claude_file()), R"({"model": "sonnet"})");
}

TEST_F(Agents, ClaudeFileDeletedAfterApplyComesBackEmpty) {
  write(claude_file(), "{}");
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  fs::remove(claude_file());
  ASSERT_TRUE(restore(Tool::claude_code).ok());
  // A deleted file also differs from the recorded text. The record says there was one, so an empty
  // object is written; the newline shows that it is not the recorded "{}".
  EXPECT_EQ(read(claude_file()), "{}\n");
}

TEST_F(Agents, ClaudeRefusesWhatIsNotAnObject) {
  write(claude_file(), "[1, 2]");
  EXPECT_EQ(
      apply(Tool::claude_code).message(),
      fmt::format("{} 不是合法的 JSON 对象,没有做任何改动,请先修好它", claude_file().string()));
  EXPECT_EQ(read(claude_file()), "[1, 2]");
  // Valid JSON, but with no place for members. The check comes before the backup step, so no
  // record is left behind.
  EXPECT_FALSE(fs::exists(data_ / "claude-code-previous.json"));
}

// The address is compared as text: a trailing slash or "/v1" already means not connected. A
// missing token, an "env" of the wrong type or a broken file gives false too, not an error.
TEST_F(Agents, ClaudeConnectedOnlyOnExactValues) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:18800","ANTHROPIC_AUTH_TOKEN":"zz-local-key-0123"}})",
       true},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:18800/","ANTHROPIC_AUTH_TOKEN":"zz-local-key-0123"}})",
       false},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:18800/v1","ANTHROPIC_AUTH_TOKEN":"zz-local-key-0123"}})",
       false},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:18800","ANTHROPIC_AUTH_TOKEN":"other"}})",
       false},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:18800"}})", false},
      {R"({"env":"x"})", false},
      {"not json", false},
  };
  for (const auto& [text, connected] : cases) {
    write(claude_file(), text);
    EXPECT_EQ(status(Tool::claude_code).connected, connected) << text;
  }
}

// ---- common flow ---------------------------------------------------------------------------------

TEST_F(Agents, BackupThatCannotBeWrittenStopsBeforeTheAgentsFile) {
  // With a plain file in place of the folder, no record can be created below it.
  write(data_, "a file where the data folder should be");
  write(claude_file(), "{}");
  auto r = apply(Tool::claude_code);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("无法记录原来的配置:", 0), 0u) << r.message();
  // The record has to come first: if the agent's file were written without one, there would be no
  // way back to the user's settings.
  EXPECT_EQ(read(claude_file()), "{}");
}

// A record that is there but cannot be used is not "nothing to restore": the user is told it
// existed, and where its bytes are now.
TEST_F(Agents, UnreadableBackupIsSetAsideAndSaysSo) {
  write(claude_file(), "{}");
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  const std::string applied = read(claude_file());
  const fs::path record = data_ / "claude-code-previous.json";
  write(record, "{ broken");
  // Column 3 is the "b" of "{ broken", after the brace and the blank. The message gives both the
  // old path and the new one.
  EXPECT_EQ(restore(Tool::claude_code).message(),
            fmt::format("还原记录 {} 读不出来,已备份为 {}:syntax error at line 1 column 3;"
                        "没有做任何改动",
                        record.string(), (data_ / "claude-code-previous.bad").string()));
  EXPECT_EQ(read(data_ / "claude-code-previous.bad"), "{ broken");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(read(claude_file()), applied);
  // Set aside once: from then on there is no record.
  EXPECT_EQ(restore(Tool::claude_code).message(), "没有可还原的记录");

  // One that cannot even be read stays where it is, and the reason is given.
  fs::create_directories(record);
  // A directory now stands at the record's path: something is there, but it cannot be read as a
  // file. It is reported as unusable and not renamed, unlike text that was read but did not parse.
  auto refused = restore(Tool::claude_code);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("还原记录用不了:", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find(record.string()), std::string::npos) << refused.message();
  EXPECT_TRUE(fs::is_directory(record));
  EXPECT_EQ(read(claude_file()), applied);
}

}  // namespace
