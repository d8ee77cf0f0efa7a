/*
 * Checks how JSON Schemas are rewritten into the reduced form for Gemini, mostly by comparing
 * serialised text. A schema goes from text through the parser and the rewriter and back to text,
 * so the order of keys in the output is part of what is expected. One table covers the keyword
 * rules; the later tests build schemas that run into the limits on cycles, depth, expansion and
 * reference chains. The budget test drives the fold object directly, because there the budget has
 * to be chosen by the test.
 */
#include "dialect/gemini_schema.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>

namespace {

namespace json = boost::json;

// Boost.JSON refuses input nested deeper than 32 levels by default. The higher limit makes sure
// that the rewriter's own depth rule is what a deeply nested test meets, not the parser's.
// Malformed text throws, which fails the calling test.
json::value schema_parse(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 512;
  return json::parse(text, {}, opts);
}

// Returns text and not a value, so a change in key order or in the way a number is written shows
// up as a difference.
std::string clean(std::string_view text) {
  return common::json::write(dialect::clean_schema_for_gemini(schema_parse(text)));
}

// Each row is rewritten on its own and shares no state with the others. The rows also fix
// precedence: an outer "type" or "description" wins over one from allOf or a single union variant,
// and a schema left without a type becomes "object", unless its other keywords imply one, as
// "items" implies "array".
TEST(GeminiSchema, RewritesKeywordsIntoTheReducedForm) {
  // An enum without a type turns into strings, so [1,2] gives "1" and "2"; with type integer it is
  // dropped and its values move into the description. The row with "Level" uses the raw string
  // delimiter j because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string early.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Unions with null.
      {R"({"type":["string","null"],"description":"d"})",
       R"({"description":"d","nullable":true,"type":"string"})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"type":"string","nullable":true})"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"anyOf":[{"type":"array","items":{"type":"integer"}},{"type":"null"}]})",
       R"({"type":"array","items":{"type":"integer"},"nullable":true})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      // Enumerations and constants.
      {R"({"enum":["a","b",null]})", R"({"enum":["a","b"],"nullable":true,"type":"string"})"},
      {R"({"const":"x"})", R"({"enum":["x"],"type":"string"})"},
      {R"({"enum":[1,2]})", R"({"enum":["1","2"],"type":"string"})"},
      {R"({"enum":[true,1.5,{"a":1}]})", R"({"enum":["true","1.5","{\"a\":1}"],"type":"string"})"},
      {R"({"type":"integer","enum":[1,2]})", R"({"description":"可选值:1、2","type":"integer"})"},
      {R"({"type":"integer","enum":[1,2],"description":"Level"})",
       R"j({"description":"Level(可选值:1、2)","type":"integer"})j"},
      {R"({"type":"integer","enum":[1,2],"description":""})",
       R"({"description":"可选值:1、2","type":"integer"})"},
      {R"({"enum":"x","const":"y"})", R"({"type":"object"})"},
      {R"({"const":null})", R"({"type":"object"})"},
      {R"({"enum":[null]})", R"({"nullable":true,"type":"object"})"},
      // Arrays.
      {R"({"type":"array"})", R"({"items":{"type":"string"},"type":"array"})"},
      {R"({"items":{"type":"integer"}})", R"({"type":"array","items":{"type":"integer"}})"},
      {R"({"type":"array","items":[{"type":"number"},{"type":"string"}]})",
       R"({"type":"array","items":{"type":"number"}})"},
      {R"({"type":"array","items":[]})", R"({"items":{"type":"string"},"type":"array"})"},
      // Objects.
      {R"({"properties":{"a":{"type":"string"}},"required":["a","b",3]})",
       R"({"required":["a"],"type":"object","properties":{"a":{"type":"string"}}})"},
      {R"({"required":["a"]})", R"({"type":"object"})"},
      {R"({"properties":{"a":{}},"required":["b"]})",
       R"({"type":"object","properties":{"a":{"type":"object"}}})"},
      {R"({"title":"T","additionalProperties":false,"default":1})",
       R"({"title":"T","type":"object"})"},
      // Formats and numbers.
      {R"({"type":"string","format":"email"})", R"({"type":"string"})"},
      {R"({"type":"string","format":"date-time"})", R"({"format":"date-time","type":"string"})"},
      {R"({"type":"integer","format":"int64"})", R"({"format":"int64","type":"integer"})"},
      {R"({"type":"number","format":"int64"})", R"({"type":"number"})"},
      {R"({"format":"date-time"})", R"({"type":"object"})"},
      {R"({"type":"Integer","minimum":1,"maximum":"9"})", R"({"minimum":1,"type":"integer"})"},
      {R"({"type":"number","minimum":0.5,"maxItems":3,"minItems":1,"maximum":9})",
       R"({"minimum":0.5,"maximum":9,"minItems":1,"maxItems":3,"type":"number"})"},
      {R"({"nullable":false,"type":"string"})", R"({"type":"string"})"},
      // Local references and allOf.
      {R"({"$ref":"#/$defs/P","$defs":{"P":{"type":"object","properties":{"x":{"type":"number"}}}}})",
       R"({"type":"object","properties":{"x":{"type":"number"}}})"},
      {R"({"$ref":"#/definitions/a~1b","definitions":{"a/b":{"type":"string"}}})",
       R"({"type":"string"})"},
      {R"({"$ref":"other.json"})", R"({"type":"object"})"},
      {R"({"$ref":"#/missing"})", R"({"type":"object"})"},
      {R"({"$ref":"#/$defs/S","$defs":{"S":"string"}})", R"({"type":"object"})"},
      {R"({"$ref":"","type":"string"})", R"({"type":"string"})"},
      {R"({"$ref":7,"type":"string"})", R"({"type":"string"})"},
      {R"({"allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},)"
       R"({"properties":{"b":{"type":"integer"}},"required":["b"]}]})",
       R"({"required":["a","b"],"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}}})"},
      {R"({"properties":{"a":{"type":"string"}},"allOf":[{"properties":{"a":{"type":"integer"},"c":{}}}]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"c":{"type":"object"}}})"},
      {R"({"required":["a"],"properties":{"a":{},"b":{}},"allOf":[{"required":["a","b"]}]})",
       R"({"required":["a","b"],"type":"object","properties":{"a":{"type":"object"},"b":{"type":"object"}}})"},
      {R"({"type":"string","allOf":[{"type":"integer","description":"d"}]})",
       R"({"description":"d","type":"string"})"},
      // A single variant takes the place of the union, its keys first.
      {R"({"anyOf":[{"type":"string","description":"v"}],"description":"outer"})",
       R"({"description":"outer","type":"string"})"},
      {R"({"anyOf":[{"type":"string","nullable":true}]})", R"({"type":"string","nullable":true})"},
      {R"({"anyOf":[true]})", R"({"type":"object"})"},
  };
  // The input is printed with a mismatch, since the row has no other name, and EXPECT_EQ lets the
  // remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(GeminiSchema, LeavesValuesThatAreNotObjectsAsTheyAre) {
  for (const char* in : {"true", "null", "[1]", "\"s\"", "3"}) EXPECT_EQ(clean(in), in);
  // Only the enclosing object gains a type; the boolean schema under "a" passes through unchanged.
  EXPECT_EQ(clean(R"({"properties":{"a":true}})"), R"({"type":"object","properties":{"a":true}})");
}

TEST(GeminiSchema, NeverModifiesTheInput) {
  // The input combines a reference, an allOf and an enum, three rewrites that replace or merge
  // parts of a node and could therefore reach back into the source.
  const char* text =
      R"({"$ref":"#/$defs/P","allOf":[{"required":["x"]}],"$defs":{"P":{"properties":{"x":{"enum":[1]}}}}})";
  const json::value in = schema_parse(text);
  // Copying a json::value is deep, so a change made to the input could not show up in the copy as
  // well.
  const json::value copy = in;
  (void)dialect::clean_schema_for_gemini(in);
  EXPECT_EQ(in, copy);
}

TEST(GeminiSchema, ACycleClosesWithAnObjectAndSiblingsExpandAlike) {
  const char* self =
      R"({"$ref":"#/$defs/N","$defs":{"N":{"type":"object","properties":{"v":{"type":"string"},)"
      R"("next":{"$ref":"#/$defs/N"}}}}})";
  // N is expanded once. Its "next" points back to N while N is still being expanded, so it closes
  // with a bare object instead of recursing.
  EXPECT_EQ(clean(self),
            R"({"type":"object","properties":{"v":{"type":"string"},"next":{"type":"object"}}})");

  const char* siblings = R"({"properties":{"a":{"$ref":"#/$defs/I"},"b":{"$ref":"#/$defs/I"}},)"
                         R"("$defs":{"I":{"type":"integer"}}})";
  EXPECT_EQ(clean(siblings),
            R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})");

  // "#" alone is the root.
  EXPECT_EQ(
      clean(R"({"type":"object","properties":{"child":{"$ref":"#"}}})"),
      R"({"type":"object","properties":{"child":{"type":"object","properties":{"child":{"type":"object"}}}}})");
}

TEST(GeminiSchema, NodesBelowDepthTwentyFourBecomeObjects) {
  // 30 schemas each nested under "items" of the one before; the root is depth 0.
  std::string text;
  // Opens 30 arrays at depths 0 to 29 and puts the string schema at depth 30; the second loop
  // closes as many braces.
  for (int i = 0; i < 30; ++i) text += R"({"type":"array","items":)";
  text += R"({"type":"string"})";
  for (int i = 0; i < 30; ++i) text += "}";
  // The result is kept in a variable because node points into it during the walk.
  json::value out = dialect::clean_schema_for_gemini(schema_parse(text));
  const json::value* node = &out;
  // Visits depths 0 to 24, which must all still be arrays, and leaves node at depth 25. The
  // assertions stop the test before at() is called on something that has no "items".
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_TRUE(node->is_object()) << depth;
    ASSERT_EQ(node->at("type"), "array") << depth;
    node = &node->at("items");
  }
  // In the input this node was an array with more levels below; past the limit its type and its
  // contents are both replaced.
  EXPECT_EQ(common::json::write(*node), R"({"type":"object"})");
}

// A definition referenced twice by the one before it, 40 levels deep: expanding it whole would
// take 2^40 nodes.
std::string doubling_schema(int levels) {
  std::string defs;
  for (int i = 0; i < levels; ++i) {
    if (i) defs += ",";
    defs += "\"d" + std::to_string(i) + "\":{\"type\":\"object\",\"properties\":{";
    // The last definition gets empty properties and ends the chain. With two levels, d0 holds "l"
    // and "r", both pointing to d1, and d1 holds nothing.
    if (i + 1 < levels) {
      const std::string next = "{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"}";
      defs += "\"l\":" + next + ",\"r\":" + next;
    }
    defs += "}}";
  }
  return R"({"$ref":"#/$defs/d0","$defs":{)" + defs + "}}";
}

// Counts each object, array and scalar as one and leaves keys out, so
// {"type":"object","properties":{}} counts as 3.
std::size_t count_nodes(const json::value& v) {
  std::size_t n = 1;
  if (v.is_object())
    for (const auto& kv : v.get_object()) n += count_nodes(kv.value());
  if (v.is_array())
    for (const auto& e : v.get_array()) n += count_nodes(e);
  return n;
}

TEST(GeminiSchema, ReferenceExpansionStopsAtTheBudget) {
  // Within the budget a small doubling schema expands completely.
  json::value small = dialect::clean_schema_for_gemini(schema_parse(doubling_schema(5)));
  const json::value* leaf = &small;
  // Steps from d0 to d4 along l, r, l, r, so that both sides of the doubling are passed through.
  for (int i = 0; i < 4; ++i) leaf = &leaf->at("properties").at(i % 2 ? "r" : "l");
  // The empty "properties" proves that the leaf was expanded, because the fallback would have
  // written only the type.
  EXPECT_EQ(common::json::write(*leaf), R"({"type":"object","properties":{}})");

  // A hostile one is cut: the rest falls back to {"type":"object"} and the output stays small.
  json::value big = dialect::clean_schema_for_gemini(schema_parse(doubling_schema(40)));
  // The bound is a multiple of the budget, since the fallback objects add nodes of their own to
  // the output.
  EXPECT_LT(count_nodes(big), 4 * dialect::kSchemaExpansionBudget);
  EXPECT_EQ(big.at("type"), "object");

  // The budget is per schema: a later schema starts afresh.
  EXPECT_EQ(common::json::write(dialect::clean_schema_for_gemini(schema_parse(doubling_schema(5)))),
            common::json::write(small));
}

TEST(GeminiSchema, BudgetFallbackHappensWhereTheBudgetRunsOut) {
  const json::value root =
      schema_parse(R"({"properties":{"a":{"$ref":"#/$defs/X"},"b":{"$ref":"#/$defs/X"}},)"
                   R"("$defs":{"X":{"type":"object","properties":{"s":{"type":"string"}}}}})");
  // X weighs 5 (its object, "type", "properties", the property object and its "type").
  dialect::SchemaFold fold(root, 7);
  // Expanding "a" takes 5 of the 7 and leaves 2, too little for the 5 that "b" needs, so "b"
  // becomes a bare object. What was already expanded stays whole.
  EXPECT_EQ(
      common::json::write(dialect::fold_schema(fold, root, 0)),
      R"({"type":"object","properties":{"a":{"type":"object","properties":{"s":{"type":"string"}}},"b":{"type":"object"}}})");
  // Every reference entered must be left again, also when the budget runs out; an entry left
  // behind would make a later reference to the same definition look like a cycle.
  EXPECT_TRUE(fold.ref_path.empty());

  // Ten is exactly twice 5, so this fixes the edge: a reference that uses up the last of the
  // budget is still expanded. A new fold is needed because the first has spent its budget.
  dialect::SchemaFold roomy(root, 10);
  EXPECT_EQ(
      common::json::write(dialect::fold_schema(roomy, root, 0)),
      R"({"type":"object","properties":{"a":{"type":"object","properties":{"s":{"type":"string"}}},"b":{"type":"object","properties":{"s":{"type":"string"}}}}})");
}

TEST(GeminiSchema, ReferenceChainsStopAfterThirtyTwoPasses) {
  // r0 → r1 → … → r39, each a pure reference: the node resolves 32 of them and drops the rest.
  std::string defs;
  // Every definition has its own name, so the chain never returns to itself and the cycle rule
  // cannot be what ends it.
  for (int i = 0; i < 40; ++i) {
    if (i) defs += ",";
    defs += "\"r" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/r" + std::to_string(i + 1) + "\"}";
  }
  // The chain ends in a string, so following it to the end would print type "string" and could not
  // be mistaken for the fallback.
  defs += R"(,"r40":{"type":"string"})";
  // Reaching r40 would take 41 steps. After 32 the node holds the content of r31, a reference to
  // r32; dropping it leaves nothing, hence the bare object.
  EXPECT_EQ(clean(R"({"$ref":"#/$defs/r0","$defs":{)" + defs + "}}"), R"({"type":"object"})");
}

}  // namespace
