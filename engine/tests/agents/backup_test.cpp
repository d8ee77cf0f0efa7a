/*
 * Checks how the four backup records are read from JSON, written back and kept on disk. Reading is
 * lenient about absent and unknown members but strict about types, repeated keys and trailing
 * text. Writing puts out every field, and reading that text again must give an equal record,
 * because a restore has nothing else to go by. The last test passes a record through the file
 * store, where text that does not parse is renamed and a fresh record can then take its place.
 */
#include "agents/backup.hpp"
#include "util/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

using agents::ClaudePrevious;
using agents::CodexPrevious;
using agents::GeminiPrevious;
using agents::OpenCodePrevious;

// A failed parse marks the test as failed and yields a default record. The EXPECT is needed for
// that: a caller comparing with a default record would otherwise pass by accident.
template <class T>
T read(std::string_view text) {
  auto r = codec::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? *r : T{};
}

TEST(Backups, EmptyObjectHasEveryFlagOffAndEveryTextAbsent) {
  EXPECT_EQ(read<CodexPrevious>("{}"), CodexPrevious{});
  EXPECT_EQ(read<ClaudePrevious>("{}"), ClaudePrevious{});
  EXPECT_EQ(read<GeminiPrevious>("{}"), GeminiPrevious{});
  EXPECT_EQ(read<OpenCodePrevious>("{}"), OpenCodePrevious{});
  // The comparisons above would hold whatever the defaults were, so these lines pin them. An
  // optional is tested for presence here, so even an empty text would count as set.
  const GeminiPrevious g{};
  EXPECT_FALSE(g.env_existed || g.settings_existed || g.had_security || g.had_auth);
  EXPECT_FALSE(g.env_original || g.base_url || g.api_key || g.settings_original || g.selected_type);
}

TEST(Backups, CodexForms) {
  // An explicit null and an absent key read the same for a text.
  CodexPrevious c = read<CodexPrevious>(R"({"existed": true, "original": null})");
  EXPECT_EQ(c, (CodexPrevious{true, std::nullopt, std::nullopt, false, std::nullopt}));
  // A record may also be an array with its values in field order. Four values leave the fifth
  // field, written, absent; a sixth value is one too many and is refused.
  c = read<CodexPrevious>(R"([true, "a = 1", null, false])");
  EXPECT_EQ(c, (CodexPrevious{true, "a = 1", std::nullopt, false, std::nullopt}));
  c = read<CodexPrevious>(R"([true, "a = 1", null, false, "b = 2"])");
  EXPECT_EQ(c, (CodexPrevious{true, "a = 1", std::nullopt, false, "b = 2"}));
  EXPECT_FALSE(codec::from_text<CodexPrevious>(R"([true, "a = 1", null, false, null, 1])").ok());
}

TEST(Backups, WrittenForAMissingFileHoldsEveryKeyWithNullTexts) {
  // Pins the key names, their order and the layout, which CodexWithoutAFile in the agents tests
  // expects on disk too. Absent texts are written as null, not left out.
  EXPECT_EQ(codec::to_pretty(CodexPrevious{}),
            "{\n"
            "  \"existed\": false,\n"
            "  \"original\": null,\n"
            "  \"model_provider\": null,\n"
            "  \"had_providers\": false,\n"
            "  \"written\": null\n"
            "}");
  // Here original comes after token, not second as in the Codex record; the positional values in
  // FullRecordsRoundTrip depend on this order.
  EXPECT_EQ(codec::to_compact(ClaudePrevious{}),
            R"({"existed":false,"had_env":false,"base_url":null,"token":null,"original":null,)"
            R"("written":null,"written_base_url":null,"written_token":null})");
  EXPECT_EQ(codec::to_compact(GeminiPrevious{}),
            R"({"env_existed":false,"env_original":null,"base_url":null,"api_key":null,)"
            R"("settings_existed":false,"settings_original":null,"had_security":false,)"
            R"("had_auth":false,"selected_type":null,"base_url_lines":null,"api_key_lines":null,)"
            R"("env_written":null,"settings_written":null,"written_base_url":null,)"
            R"("written_api_key":null})");
  EXPECT_EQ(codec::to_compact(OpenCodePrevious{}),
            R"({"existed":false,"original":null,"had_provider":false,"zirozuru":null,)"
            R"("set_model":false,"added_schema":false,"model":null,"written":null})");
}

// Indexes run from 0 to 14, and 15 stands for no such field. A capital letter, a trailing blank or
// an empty key is enough to miss; a new field would move that last value.
TEST(Backups, GeminiFieldMatcherIsExact) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"env_existed", 0},       {"env_original", 1},
      {"base_url", 2},          {"api_key", 3},
      {"settings_existed", 4},  {"settings_original", 5},
      {"had_security", 6},      {"had_auth", 7},
      {"selected_type", 8},     {"base_url_lines", 9},
      {"api_key_lines", 10},    {"env_written", 11},
      {"settings_written", 12}, {"written_base_url", 13},
      {"written_api_key", 14},  {"note", 15},
      {"Env_existed", 15},      {"", 15},
      {"api_key ", 15},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(GeminiPrevious::field_index(key), index) << key;

  // The unknown member is skipped together with its nested value, and the known ones may come in
  // any order.
  GeminiPrevious g = read<GeminiPrevious>(
      R"({"note": {"a": [1]}, "api_key": "k", "selected_type": "oauth-personal", "had_auth": true})");
  GeminiPrevious want;
  want.api_key = "k";
  want.selected_type = "oauth-personal";
  want.had_auth = true;
  EXPECT_EQ(g, want);
}

TEST(Backups, OpenCodeKeepsTheWholePreviousEntry) {
  OpenCodePrevious o =
      read<OpenCodePrevious>(R"({"had_provider": true, "zirozuru": {"name": "x"}})");
  ASSERT_TRUE(o.zirozuru.has_value());
  EXPECT_EQ(*o.zirozuru, (boost::json::object{{"name", "x"}}));
  // A null entry reads as absent, not as an empty object.
  EXPECT_FALSE(read<OpenCodePrevious>(R"({"zirozuru": null})").zirozuru.has_value());

  // Quotes and newlines inside a text, and a fraction in a nested object, have to survive the
  // pretty form.
  o.original = "{\n  \"$schema\": \"https://x\"\n}";
  o.zirozuru = boost::json::object{{"npm", "pkg"}, {"options", boost::json::object{{"n", 2.5}}}};
  EXPECT_EQ(read<OpenCodePrevious>(codec::to_pretty(o)), o);
}

TEST(Backups, FullRecordsRoundTrip) {
  const CodexPrevious c{true, "model = \"x\"\n", "openai", true, "model_provider = \"z\"\n"};
  const ClaudePrevious cl{true, true,           "https://api.x",          "tok",
                          "{}", "{\"env\":{}}", "http://127.0.0.1:18800", "qv-1"};
  // The line lists keep each line as written, with its quotes or "export", and can hold two lines
  // for one key. One absent text sits among set ones, to show that the fields after it do not
  // shift.
  GeminiPrevious g{true,
                   "A=1\n",
                   "http://b",
                   "key",
                   true,
                   "{\"security\":{}}",
                   true,
                   false,
                   "x",
                   std::vector<std::string>{"export GOOGLE_GEMINI_BASE_URL='http://b'"},
                   std::vector<std::string>{"GEMINI_API_KEY=key", "GEMINI_API_KEY=\"k2\""},
                   "A=1\nGEMINI_API_KEY=qv\n",
                   std::nullopt,
                   "http://127.0.0.1:18800",
                   "qv"};
  OpenCodePrevious o;
  o.existed = true;
  o.model = "anthropic/claude";
  o.written = "{}";
  EXPECT_EQ(read<CodexPrevious>(codec::to_pretty(c)), c);
  EXPECT_EQ(read<ClaudePrevious>(codec::to_pretty(cl)), cl);
  EXPECT_EQ(read<GeminiPrevious>(codec::to_pretty(g)), g);
  EXPECT_EQ(read<OpenCodePrevious>(codec::to_pretty(o)), o);
}

TEST(Backups, WrongTypesRepeatsAndTrailingTextAreUnreadable) {
  // In turn: a number for a flag, null for a flag (only texts may be null), a number for a text, a
  // repeated key, text after the end, and a value that is neither object nor array.
  for (const char* bad : {R"({"existed": 1})", R"({"existed": null})", R"({"original": 5})",
                          R"({"existed": true, "existed": false})", R"({} [])", R"("x")"})
    EXPECT_FALSE(codec::from_text<CodexPrevious>(bad).ok()) << bad;
  EXPECT_FALSE(codec::from_text<GeminiPrevious>(R"({"api_key": "a", "api_key": "b"})").ok());
  EXPECT_FALSE(codec::from_text<OpenCodePrevious>(R"({"set_model": "yes"})").ok());
}

TEST(Backups, AFileThatDoesNotParseIsSetAside) {
  const test_support::TempDir tmp("zz-agents");
  const fs::path& dir = tmp.path();
  const fs::path file = dir / CodexPrevious::file_name;
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the load. It is valid JSON with a wrong type, which is enough to be set aside.
  std::ofstream(file) << R"({"existed": "yes"})";
  auto loaded = util::load_json<CodexPrevious>(file, codec::from_text<CodexPrevious>);
  EXPECT_EQ(loaded.state, util::LoadState::set_aside);
  EXPECT_FALSE(loaded.record.has_value());
  EXPECT_TRUE(fs::exists(dir / "codex-previous.bad"));

  // The bad file was moved away, so the same path can take a new record and be loaded again.
  ASSERT_TRUE(util::save_json(file, CodexPrevious{true, "a = 1", std::nullopt, false, std::nullopt},
                              true, codec::append_pretty<CodexPrevious>)
                  .ok());
  auto back = util::load_json<CodexPrevious>(file, codec::from_text<CodexPrevious>);
  // This stops the test on failure, because the next line reads the record, which is absent unless
  // the load succeeded.
  ASSERT_EQ(back.state, util::LoadState::loaded);
  EXPECT_EQ(back.record->original, "a = 1");
}

}  // namespace
