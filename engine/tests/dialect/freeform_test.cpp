#include "dialect/freeform.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace freeform_test {

namespace freeform = dialect::freeform;
using dialect_test::J;
using dialect_test::W;

TEST(Freeform, FunctionFormCarriesTheGrammarInItsDescription) {
  const auto lark =
      J(R"({"type":"grammar","syntax":"lark","definition":"\nstart: cmd\ncmd: /.+/\n"})");
  const auto tool = freeform::function_of("exec", "Runs a script.", &lark);
  EXPECT_EQ(tool.name, "exec");
  EXPECT_TRUE(tool.freeform);
  EXPECT_EQ(
      tool.description,
      "Runs a script.\n\nIts argument \"input\" is the tool's whole input: one string, written "
      "exactly as the tool reads it (plain text, not JSON).\nThe input must match this grammar "
      "(lark syntax):\n```\nstart: cmd\ncmd: /.+/\n```");
  EXPECT_EQ(
      W(tool.parameters),
      R"({"type":"object","properties":{"input":{"type":"string","description":)"
      R"("The tool's input, as plain text."}},"required":["input"],"additionalProperties":false})");

  // Plain text, or a grammar without its definition, has nothing to show; a grammar without a
  // syntax word shows the grammar alone.
  const std::string argument =
      "Its argument \"input\" is the tool's whole input: one string, written exactly as the tool "
      "reads it (plain text, not JSON).";
  const auto text = J(R"({"type":"text"})");
  const auto bare = J(R"({"type":"grammar","syntax":"regex"})");
  const auto unnamed = J(R"({"type":"grammar","definition":"a+"})");
  EXPECT_EQ(freeform::function_of("t", "", &text).description, argument);
  EXPECT_EQ(freeform::function_of("t", "", nullptr).description, argument);
  EXPECT_EQ(freeform::function_of("t", "D", &bare).description, "D\n\n" + argument);
  EXPECT_EQ(freeform::function_of("t", "", &unnamed).description,
            argument + "\nThe input must match this grammar:\n```\na+\n```");
}

TEST(Freeform, ArgumentsCarryTheTextBothWays) {
  for (const std::string text : {"", "ls -la\n", R"(say "hi" \ bye)", "*** Begin Patch\n+é😀\t\n"}) {
    const auto args = freeform::arguments_of(text);
    EXPECT_EQ(J(args), (boost::json::object{{"input", text}})) << args;
    EXPECT_EQ(freeform::input_of(args), text);
  }
}

// The text given fragment by fragment is the text of the whole arguments, however the fragments
// cut them (inside an escape, between the halves of a surrogate pair); arguments of another shape
// give nothing until they are whole.
TEST(Freeform, InputStreamSpellsWhatTheWholeArgumentsHold) {
  struct Case {
    std::string args;
    std::string whole;     // input_of
    std::string streamed;  // what the fragments give
  };
  const Case cases[] = {
      {R"({"input":"ls"})", "ls", "ls"},
      {R"( { "input" : "a\nb\t\"c\"\\d\/e\b\f\r" } )", "a\nb\t\"c\"\\d/e\b\f\r",
       "a\nb\t\"c\"\\d/e\b\f\r"},
      {R"({"input":"\u00e9\u4F60 \ud83d\ude00!"})", "é你 😀!", "é你 😀!"},
      {"{\"input\":\"raw é😀\"}", "raw é😀", "raw é😀"},
      {R"({"input":""})", "", ""},
      {R"({"input":"x","input":"y"})", "y", "x"},
      // Lone surrogates read as U+FFFD, as the whole arguments read them.
      {R"({"input":"a\ud83db"})",
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"input":"a\ud83d\nb"})", "a\xEF\xBF\xBD\nb", "a\xEF\xBF\xBD\nb"},
      {R"({"input":"a\ude00\ud83d"})", "a\xEF\xBF\xBD\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"input":"a\ud83d\u0041"})",
       "a\xEF\xBF\xBD"
       "A",
       "a\xEF\xBF\xBD"
       "A"},
      // Other shapes go on whole.
      {R"({"cmd":"x","input":"ls"})", "ls", ""},
      {R"({"input":5})", R"({"input":5})", ""},
      {"ls -la", "ls -la", ""},
      {"", "", ""},
      {"{}", "{}", ""},
      {R"({"inputs":"x"})", R"({"inputs":"x"})", ""},
      {R"({"in\u0070ut":"x"})", "x", ""},
      // Cut off, or not JSON: the fragments gave what they could.
      {R"({"input":"ab)", R"({"input":"ab)", "ab"},
      {R"({"input":"a\qb"})", R"({"input":"a\qb"})", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(freeform::input_of(c.args), c.whole);
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, c.args.size() + 1}) {
      freeform::InputStream s;
      std::string pieces;
      for (std::size_t at = 0; at < c.args.size(); at += cut)
        pieces += s.feed(std::string_view(c.args).substr(at, cut));
      EXPECT_EQ(pieces, c.streamed) << "fragments of " << cut;
      EXPECT_EQ(s.text(), c.streamed);
    }
  }
}

}  // namespace freeform_test
