#pragma once

// Rewrites a JSON Schema into the reduced form Gemini accepts for function parameters and
// response schemas: local "$ref"s and "allOf" are expanded, unions with null become "nullable",
// "const"/"enum" become string enumerations (or a hint in the description for other types), and
// every keyword Gemini does not know is dropped. Nothing fails; what cannot be expressed becomes
// {"type": "object"}. Plain functions, safe on any thread.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace dialect {

// Limits of one rewrite.
inline constexpr unsigned kSchemaMaxDepth = 24;
inline constexpr int kSchemaMaxPasses = 32;
// Weight of definitions that "$ref" may copy into one schema. A definition referenced from many
// places is expanded in each of them, so a few lines of nested references could otherwise grow
// without bound; past the budget a reference expands to {"type": "object"}. A JSON value weighs
// 1, plus 1 for every 64 bytes of its strings and member names.
inline constexpr std::size_t kSchemaExpansionBudget = 65536;

// State shared by the rewrite of one schema.
struct SchemaFold {
  explicit SchemaFold(const boost::json::value& root_schema,
                      std::size_t budget = kSchemaExpansionBudget)
      : root(root_schema), budget_left(budget) {}

  const boost::json::value& root;
  // References resolved on the way from the root to the node being rewritten.
  std::vector<std::string_view> ref_path;
  std::size_t budget_left;
};

// The cleaned copy of `schema`; the input is never modified.
boost::json::value clean_schema_for_gemini(const boost::json::value& schema);

// Rewrites one node (`depth` 0 for the root); recurses into properties, items and union members.
boost::json::value fold_schema(SchemaFold& fold, const boost::json::value& node, unsigned depth);

}  // namespace dialect
