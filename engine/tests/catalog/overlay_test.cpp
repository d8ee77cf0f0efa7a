/*
 * Exercises the overlay, a process-wide set of catalog entries that takes precedence over the
 * built-in table and is kept in catalog.json. Tests write that file and load it, save models
 * directly, or adopt a model database, then compare the overlay, lookup results and file contents.
 * A load, save or adoption that fails must leave the previous overlay in place, so several tests
 * first install a known state and look for it afterwards. The fixture supplies a directory for
 * each test and empties the overlay before and after it. The last test needs no fixture, as it
 * only converts a document into models.
 */
#include "catalog/overlay.hpp"

#include "common/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using catalog::Entry;
using catalog::OverlayInfo;

// Binary mode keeps the bytes as stored, so comparisons are exact. A file that cannot be opened
// reads as empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier contents. The stream is flushed and closed on return, so a load right
// afterwards sees the whole text.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test starts and ends with an empty overlay, since the overlay is process-wide.
class Overlay : public ::testing::Test {
 protected:
  // The directory must exist before reset, which saves beneath it.
  void SetUp() override {
    tmp_.emplace("zz-catalog");
    dir_ = tmp_->path();
    reset();
  }
  // The overlay is emptied while the directory is still there; the other order would leave reset
  // without its place to write.
  void TearDown() override {
    reset();
    tmp_.reset();
  }
  // Saving no models with time 0 is what empties the overlay in memory. It goes to a scratch
  // folder, which save_overlay creates itself, so that the test's own catalog.json is neither made
  // nor overwritten.
  void reset() {
    const auto scratch = dir_ / "reset";
    ASSERT_TRUE(catalog::save_overlay(scratch, {}, 0).ok());
    fs::remove_all(scratch);
  }
  fs::path file() const { return dir_ / "catalog.json"; }

  // Optional so that SetUp can create the directory and TearDown can end its lifetime at a chosen
  // point, after reset.
  std::optional<test_support::TempDir> tmp_;
  fs::path dir_;
};

TEST_F(Overlay, StartsEmpty) { EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{0, 0})); }

TEST_F(Overlay, LoadsObjectAndArrayForms) {
  write_file(file(), "{}");
  catalog::load_overlay(dir_);
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{0, 0}));

  // In the array form fields go by position, with the time first. The missing models default to
  // none, so [5] gives 0 models and time 5.
  write_file(file(), "[5]");
  catalog::load_overlay(dir_);
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{0, 5}));

  // Unknown keys such as "extra" are ignored. An entry may itself be an object or an array, null
  // means an absent cache price, and limits left out are 0.
  write_file(file(), R"({"updated_at": 7, "extra": [1, 2], "models": {
      "gpt-4o": {"input": 0, "output": 0},
      "GPT-5": {"input": 1, "output": 2},
      "mine": [1, 2, 0.5, null, 1000, 10]}})");
  catalog::load_overlay(dir_);
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{3, 7}));
  // An overlay entry wins in every field, zero prices included.
  EXPECT_EQ(catalog::lookup("gpt-4o"), (Entry{0, 0, std::nullopt, std::nullopt, 0, 0}));
  EXPECT_EQ(catalog::lookup("mine"), (Entry{1, 2, 0.5, std::nullopt, 1000, 10}));
  // Keys are taken as stored: an upper-case key can never match a normalised name.
  EXPECT_FALSE(catalog::overlay_find("gpt-5").has_value());
  EXPECT_NE(catalog::lookup("GPT-5"), (Entry{1, 2, std::nullopt, std::nullopt, 0, 0}));
}

TEST_F(Overlay, MissingFileLeavesOverlayAlone) {
  ASSERT_TRUE(
      catalog::save_overlay(dir_, {{"m", Entry{1, 1, std::nullopt, std::nullopt, 0, 0}}}, 9).ok());
  // The save has installed the model and written the file. With the file gone, a load must keep
  // what is in memory and not treat the absence as an empty catalog.
  fs::remove(file());
  catalog::load_overlay(dir_);
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{1, 9}));
}

TEST_F(Overlay, UnreadableOrBadFileWarnsAndIsLeftUntouched) {
  // The warning can be captured only if this is the same logger the catalog code writes to.
  auto logger = common::logger_for("zirozuru_engine::catalog");
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  logger->sinks().push_back(sink);

  // A state of one model and time 9 makes it visible if a bad file clears or partly replaces the
  // overlay.
  ASSERT_TRUE(
      catalog::save_overlay(dir_, {{"m", Entry{1, 1, std::nullopt, std::nullopt, 0, 0}}}, 9).ok());
  // A single bad entry rejects the whole file. 4294967296 is 2^32, one more than an unsigned
  // 32-bit count can hold.
  const char* bad[] = {
      "{not json",
      R"({"models": {}, "models": {}})",                      // duplicate key
      R"({"models": {"a": {"input": 1e400, "output": 1}}})",  // not a finite price
      R"({"models": {"a": {"input": "0.5", "output": 1}}})",  // wrong type
      R"({"models": {"a": {"context": 4294967296}}})",        // out of range
      R"({"updated_at": 1} x)",                               // trailing text
  };
  for (const char* text : bad) {
    write_file(file(), text);
    // Cleared for each text, or the warning from the previous round would satisfy the check.
    captured.str("");
    catalog::load_overlay(dir_);
    EXPECT_NE(captured.str().find("catalog.json 读不出来,继续用内置价格表"), std::string::npos)
        << text;
    // The file must stay byte for byte where it is, neither rewritten nor moved aside as
    // catalog.bad.
    EXPECT_EQ(read_file(file()), text);
    EXPECT_FALSE(fs::exists(dir_ / "catalog.bad"));
    EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{1, 9})) << text;
  }
  // The sink refers to the local stream, so it must leave the logger, which outlives this test,
  // before that stream is destroyed.
  logger->sinks().pop_back();
}

TEST_F(Overlay, SaveWritesPrettyFileAndInstallsModels) {
  // Given as b then a, while the file lists a first: models are written in key order.
  catalog::Models models{{"b", Entry{2.5, 10, 1.25, std::nullopt, 128000, 16384}},
                         {"a", Entry{1, 2, std::nullopt, 0.0, 0, 0}}};
  ASSERT_TRUE(catalog::save_overlay(dir_, models, 1700000000).ok());
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{2, 1700000000}));
  // Whole prices keep a decimal part, as in 1.0, while counts are plain integers. An absent cache
  // price is written as null and a zero one as 0.0, so the difference survives reading back. The
  // text ends without a line break.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"updated_at\": 1700000000,\n"
            "  \"models\": {\n"
            "    \"a\": {\n"
            "      \"input\": 1.0,\n"
            "      \"output\": 2.0,\n"
            "      \"cache_read\": null,\n"
            "      \"cache_write\": 0.0,\n"
            "      \"context\": 0,\n"
            "      \"max_output\": 0\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"input\": 2.5,\n"
            "      \"output\": 10.0,\n"
            "      \"cache_read\": 1.25,\n"
            "      \"cache_write\": null,\n"
            "      \"context\": 128000,\n"
            "      \"max_output\": 16384\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask can be read only by setting it, so it is changed and put back at once. With a mask of
  // 022 the expected mode is 0644; a file left at 0600 would fail.
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now) << "the overlay is not a private file";

  // Reading the file back gives the same models.
  auto back = catalog::OverlayFile::from_text(read_file(file()));
  // Asserted before the result is dereferenced.
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->models, models);
  EXPECT_EQ(back->updated_at, 1700000000);

  EXPECT_EQ(catalog::OverlayFile{}.to_pretty(), "{\n  \"updated_at\": 0,\n  \"models\": {}\n}");
}

TEST_F(Overlay, FailedSaveKeepsOldOverlayAndFile) {
  ASSERT_TRUE(
      catalog::save_overlay(dir_, {{"m", Entry{1, 1, std::nullopt, std::nullopt, 0, 0}}}, 9).ok());
  // A folder in place of the data directory's file makes the rename fail.
  const auto blocked = dir_ / "blocked";
  fs::create_directories(blocked / "catalog.json" / "inside");
  // Two models and time 10 differ from the installed one model and time 9, so installing before
  // the write has succeeded would show.
  auto st = catalog::save_overlay(blocked, {{"x", Entry{}}, {"y", Entry{}}}, 10);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{1, 9}));
  EXPECT_TRUE(fs::is_directory(blocked / "catalog.json"));
}

TEST_F(Overlay, RefreshAdoptsOnlyDocumentsWithFiftyModelsOrMore) {
  // Builds a document with n distinct names under one provider. The short numeric endings are not
  // date suffixes, so normalising does not merge them and n models remain.
  auto doc_with = [](int n) {
    boost::json::object models;
    for (int i = 0; i < n; ++i)
      models["model-" + std::to_string(i)] =
          boost::json::parse(R"({"cost": {"input": 1, "output": 2}})");
    boost::json::object doc;
    doc["openai"] = boost::json::object{{"models", models}};
    return boost::json::value(doc);
  };
  // 49 is one below the limit: nothing is written and nothing installed.
  auto st = catalog::adopt_model_database(dir_, doc_with(49), 100);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "价格表里的模型太少,像是不对的内容,没有采用");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{0, 0}));

  // 50 is the lowest accepted count, and success returns the number of models taken.
  auto taken = catalog::adopt_model_database(dir_, doc_with(50), 100);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, 50u);
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{50, 100}));
  EXPECT_TRUE(fs::exists(file()));
  // Lookup lower-cases the name, so it finds the entry stored as model-7.
  EXPECT_EQ(catalog::lookup("Model-7"), (Entry{1, 2, std::nullopt, std::nullopt, 0, 0}));

  // A catalog that cannot be written says so and leaves the adopted one in place.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "catalog.json" / "inside");
  // 60 models pass the count check, so the failure can come only from writing. Just the start of
  // the message is compared; the detail after it is left open.
  auto unsaved = catalog::adopt_model_database(blocked, doc_with(60), 200);
  ASSERT_FALSE(unsaved.ok());
  EXPECT_TRUE(unsaved.message().starts_with("保存价格表失败:")) << unsaved.message();
  EXPECT_EQ(catalog::overlay_info(), (OverlayInfo{50, 100}));
}

TEST(ModelDatabase, ConvertsProvidersInTrustOrder) {
  // Three names here normalise to gpt-4o, with different prices. openrouter comes first in the
  // document, so a result taken in document order would show 99.
  const auto doc = boost::json::parse(R"({
    "openrouter": {"models": {
      "openai/gpt-4o": {"cost": {"input": 99, "output": 99}},
      "x:free-tier": {"cost": {"input": 1, "output": 1}},
      "deepseek/deepseek-chat-v3.1:free": {"cost": {"input": 0, "output": 0}},
      "text-cost": {"cost": {"input": "0.5", "output": 1}},
      "float-context": {"cost": {"input": 1, "output": 2}, "limit": {"context": 128000.0, "output": -5}},
      "huge-limit": {"cost": {"input": 1, "output": 2}, "limit": {"context": 99999999999, "output": 8192}},
      "infinite": {"cost": {"input": 1e400, "output": 1}},
      "inf-cache": {"cost": {"input": 1, "output": 1, "cache_read": 1e400, "cache_write": -1}},
      "negative": {"cost": {"input": -1, "output": 1}},
      "no-cost": {"limit": {"context": 5}},
      "a/": {"cost": {"input": 1, "output": 1}}
    }},
    "openai": {"models": {
      "gpt-4o": {"cost": {"input": 2.5, "output": 10, "cache_read": 1.25},
                 "limit": {"context": 128000, "output": 16384}},
      "GPT-4o-2024-08-06": {"cost": {"input": 5, "output": 15}}
    }},
    "anthropic": {"models": []},
    "unknown-provider": {"models": {"zzz": {"cost": {"input": 1, "output": 1}}}}
  })");
  auto m = catalog::parse_model_database(doc);
  ASSERT_TRUE(m.contains("gpt-4o"));
  // The openai price wins over openrouter's, and the dated name with 5 and 15 does not replace the
  // plain one.
  EXPECT_EQ(m.at("gpt-4o"), (Entry{2.5, 10, 1.25, std::nullopt, 128000, 16384}));
  // Normalising would turn x:free-tier into x, but names with such a free tag are left out, so
  // their prices cannot stand for the regular model.
  EXPECT_FALSE(m.contains("x"));
  EXPECT_FALSE(m.contains("deepseek-chat-v3-1"));
  EXPECT_FALSE(m.contains("text-cost"));
  ASSERT_TRUE(m.contains("float-context"));
  // 128000.0 is not an integer and -5 is negative, so both limits become 0 while the prices stay.
  EXPECT_EQ(m.at("float-context"), (Entry{1, 2, std::nullopt, std::nullopt, 0, 0}));
  // A limit that is too large is lowered to the highest unsigned 32-bit value, unlike in the
  // built-in text, where it becomes 0.
  EXPECT_EQ(m.at("huge-limit").context, 4294967295u);
  EXPECT_FALSE(m.contains("infinite"));
  ASSERT_TRUE(m.contains("inf-cache"));
  // Unusable cache prices become absent and the entry stays, whereas an unusable input or output
  // price drops it.
  EXPECT_EQ(m.at("inf-cache"), (Entry{1, 1, std::nullopt, std::nullopt, 0, 0}));
  EXPECT_FALSE(m.contains("negative"));
  EXPECT_FALSE(m.contains("no-cost"));
  EXPECT_FALSE(m.contains("zzz"));
  // The four are gpt-4o, float-context, huge-limit and inf-cache. The name "a/" normalises to an
  // empty key and adds nothing, nor does the provider whose models are a list.
  EXPECT_EQ(m.size(), 4u);

  // A document that is not an object gives no models instead of an exception.
  EXPECT_TRUE(catalog::parse_model_database(boost::json::parse("[1]")).empty());
}

}  // namespace
