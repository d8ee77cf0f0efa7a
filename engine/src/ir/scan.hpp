#pragma once

// Reading a few top-level members of a JSON object without building the rest of it: a reply
// passed on as it is needs its usage and whether it is an error, not a document of its text.

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace ir {

// The text read as parse_json reads it (the same rules, nesting limit and errors), keeping only
// the object's top-level members named in `whole` (their values as parse_json gives them) and in
// `outline` (a stand-in of the same kind: an array holds one null when the member's array holds
// anything, an object is empty, a string empty, a number 0; true, false and null as they are). A
// repeated name keeps its last member. Absent when the text is not a JSON object, or when
// parse_json would read it only after mending a lone surrogate: the caller then parses it whole.
// Also absent when a key named in `refuse` occurs anywhere in the text, at any depth: the caller
// needs the whole document for what such a member holds.
std::optional<boost::json::object> scan_members(std::string_view text,
                                                std::span<const std::string_view> whole,
                                                std::span<const std::string_view> outline,
                                                std::span<const std::string_view> refuse = {},
                                                boost::json::storage_ptr storage = {});

inline std::optional<boost::json::object> scan_members(
    std::string_view text, std::initializer_list<std::string_view> whole,
    std::initializer_list<std::string_view> outline, boost::json::storage_ptr storage = {}) {
  return scan_members(text, std::span(whole.begin(), whole.size()),
                      std::span(outline.begin(), outline.size()), {}, std::move(storage));
}

}  // namespace ir
