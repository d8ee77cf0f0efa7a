#include "gateway/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs listed(const gateway::Headers& h) {
  Pairs out;
  for (const auto& e : h) out.emplace_back(e.name, e.value);
  return out;
}

// Every field is listed in order and found by name; the lists' own copies are compared, so a view
// left pointing at storage the list no longer owns shows up as a wrong or garbled value.
void expect_holds(const gateway::Headers& h, const Pairs& want, const std::string& where) {
  EXPECT_EQ(listed(h), want) << where;
  for (const auto& [name, value] : want) {
    const std::string_view* found = h.find(name);
    ASSERT_NE(found, nullptr) << where << ": " << name;
    EXPECT_EQ(*found, value) << where << ": " << name;
  }
}

TEST(Headers, FieldsStayIntactThroughGrowthCopiesAndMoves) {
  struct Case {
    int fields;
    std::size_t value_size;
  };
  // Few and many fields (more than the list holds in place), short values and text beyond what
  // the list holds in place.
  const Case cases[] = {{0, 3}, {1, 3}, {16, 3}, {17, 3}, {3, 200}, {40, 60}};
  for (const auto& c : cases) {
    const std::string where =
        std::to_string(c.fields) + " fields of " + std::to_string(c.value_size);
    gateway::Headers h;
    Pairs want;
    for (int i = 0; i < c.fields; ++i) {
      const std::string value =
          std::string(c.value_size, static_cast<char>('a' + i % 26)) + std::to_string(i);
      h.add("X-Field-" + std::to_string(i), value);
      want.emplace_back("x-field-" + std::to_string(i), value);
    }
    if (c.fields > 1) {
      // A replaced field goes to the end; a removed one is gone.
      h.set("X-FIELD-0", "again");
      want.erase(want.begin());
      want.emplace_back("x-field-0", "again");
      h.remove("x-field-1");
      want.erase(want.begin());
      EXPECT_EQ(h.find("x-field-1"), nullptr) << where;
    }
    expect_holds(h, want, where);

    gateway::Headers copy = h;
    gateway::Headers moved = std::move(copy);
    gateway::Headers assigned;
    assigned.add("old", "value");
    assigned = moved;
    gateway::Headers move_assigned;
    move_assigned.add("old", "value");
    move_assigned = std::move(assigned);
    // The original changes after the copies were made; they do not follow it.
    h.add("Later", std::string(500, 'z'));
    expect_holds(moved, want, where + ", moved copy");
    expect_holds(move_assigned, want, where + ", move-assigned copy");
    Pairs later = want;
    later.emplace_back("later", std::string(500, 'z'));
    expect_holds(h, later, where + ", original");
  }
}

// A move hands the fields over where they are: views taken before it read the same text after it,
// and the list moved from is empty and takes new fields.
TEST(Headers, AMoveKeepsViewsAndEmptiesTheSource) {
  for (const std::size_t size : {5, 2000}) {
    gateway::Headers h;
    h.add("Content-Type", "application/json");
    h.add("X-Long", std::string(size, 'x'));
    const std::string_view* type = h.find("content-type");
    const std::string_view* long_value = h.find("x-long");
    gateway::Headers moved = std::move(h);
    EXPECT_EQ(*type, "application/json");
    EXPECT_EQ(*long_value, std::string(size, 'x'));
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.begin(), h.end());
    h.add("After", "1");
    expect_holds(h, {{"after", "1"}}, "reused after a move");
    expect_holds(moved, {{"content-type", "application/json"}, {"x-long", std::string(size, 'x')}},
                 "moved");
    gateway::Headers& same = moved;
    moved = same;
    moved = std::move(same);
    expect_holds(moved, {{"content-type", "application/json"}, {"x-long", std::string(size, 'x')}},
                 "assigned to itself");
  }
}

// A field copied from the list itself survives the growth the copy causes, in place and on the
// heap (a replaced field's text stays in the buffer, so `set` may copy it too).
TEST(Headers, AFieldCopiedFromTheListItselfSurvivesGrowth) {
  for (const std::size_t size : {100, 300, 2000}) {
    gateway::Headers h;
    const std::string value(size, 'v');
    h.add("Source", value);
    for (int i = 0; i < 6; ++i) h.add("Copy-" + std::to_string(i), *h.find("source"));
    h.set("source", *h.find("source"));
    Pairs want;
    for (int i = 0; i < 6; ++i) want.emplace_back("copy-" + std::to_string(i), value);
    want.emplace_back("source", value);
    expect_holds(h, want, std::to_string(size));
  }
}

// Setting several lower-case fields at once leaves the list as setting them one by one does: every
// earlier value of those names gone, the rest in order, the new ones at the end in order given.
TEST(Headers, SetLowerIsSetForEachFieldInTurn) {
  const gateway::Headers::Entry fields[] = {
      {"x-a", "1"}, {"x-b", std::string_view()}, {"x-c", "three"}};
  const Pairs starts[] = {
      {},
      {{"Content-Type", "json"}},
      {{"X-A", "old"}, {"keep", "k"}, {"x-a", "older"}, {"X-C", "c"}, {"x-ab", "not the same"}},
  };
  for (std::size_t n = 0; n <= std::size(fields); ++n) {
    for (const auto& start : starts) {
      // Fields before them: none, more than the list holds in place, and one whose text leaves
      // the list too little room for the new fields' text.
      for (const auto& [before, value_size] : {std::pair{0, 1}, {20, 1}, {1, 440}}) {
        gateway::Headers one_by_one;
        gateway::Headers together;
        for (int i = 0; i < before; ++i) {
          const std::string value(value_size, 'v');
          one_by_one.add("F" + std::to_string(i), value);
          together.add("F" + std::to_string(i), value);
        }
        for (const auto& [name, value] : start) {
          one_by_one.add(name, value);
          together.add(name, value);
        }
        for (std::size_t i = 0; i < n; ++i) one_by_one.set(fields[i].name, fields[i].value);
        together.set_lower(std::span(fields, n));
        const std::string where = std::to_string(n) + " fields over " +
                                  std::to_string(start.size()) + " and " + std::to_string(before) +
                                  " of " + std::to_string(value_size);
        EXPECT_EQ(listed(together), listed(one_by_one)) << where;
      }
    }
  }
}

// set_lower's terms are checked in debug builds: a field whose text is the list's own would be
// overwritten or freed while it is copied, and a second field of one name or an upper-case name
// would leave a list that `set` could not have made.
[[maybe_unused]] gateway::Headers list_to_set_lower_on() {
  gateway::Headers h;
  h.add("x-own", "own value");
  // More than the list holds in place, so that its entries are on the heap.
  for (int i = 0; i < 20; ++i) h.add("f" + std::to_string(i), "v");
  return h;
}

TEST(HeadersDeathTest, SetLowerRefusesFieldsOutsideItsTerms) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  using Entry = gateway::Headers::Entry;
  const std::pair<const char*, void (*)()> cases[] = {
      {"the list's own name",
       [] {
         auto h = list_to_set_lower_on();
         const Entry f{h.begin()->name, "new"};
         h.set_lower(std::span(&f, 1));
       }},
      {"the list's own value",
       [] {
         auto h = list_to_set_lower_on();
         const Entry f{"x-new", *h.find("x-own")};
         h.set_lower(std::span(&f, 1));
       }},
      {"the list's own entries",
       [] {
         auto h = list_to_set_lower_on();
         h.set_lower(std::span(h.begin(), h.end()));
       }},
      {"an upper-case name",
       [] {
         auto h = list_to_set_lower_on();
         const Entry f{"X-New", "v"};
         h.set_lower(std::span(&f, 1));
       }},
      {"a name twice",
       [] {
         auto h = list_to_set_lower_on();
         const Entry f[] = {{"x-new", "1"}, {"x-new", "2"}};
         h.set_lower(f);
       }},
  };
  for (const auto& [what, run] : cases) {
    SCOPED_TRACE(what);
    EXPECT_DEATH(run(), "set_lower_takes");
  }
#endif
}

}  // namespace
