#pragma once

// A JSON object file as its text, edited in place. The agents' settings files are the user's: an
// edit changes only the members it names, and every other byte (indentation, member order, line
// ends, escapes, the spelling of numbers, arrays kept on one line) stays as it was. New members
// follow the file's own layout: its indentation unit, its line end, its spacing around ":", and
// one line for an object that the file keeps on one line.
//
// Reading is lenient as the agents themselves are: "//" and "/* */" comments and a comma before a
// closing bracket are allowed. A text with comments can be read but must not be edited (a member
// removed would take the comment above the next one with it); callers check has_comments().
//
// A member named twice counts with its last value, as the agents read it.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agents {

class JsonText {
 public:
  using Path = std::initializer_list<std::string_view>;

  // None when the text is not one JSON object (blank text is an empty object, "{}" when edited).
  static std::optional<JsonText> parse(std::string text);

  const std::string& text() const { return text_; }
  const boost::json::object& object() const { return object_; }
  bool has_comments() const { return comments_; }

  // The member at `path` takes `value`. Objects on the way are made: an absent one is appended to
  // its parent, one holding anything but an object is replaced in its place.
  void set(Path path, const boost::json::value& value);
  // As set, for a value taken from `original` (the file as it was before an edit): where the
  // member held this very value there, its bytes come back as they stood (\u escapes, "\/", the
  // spelling of numbers), so that undoing an edit gives back the user's own line.
  void put_back(Path path, const boost::json::value& value, const JsonText& original);
  // Every member of that name in the object at the path's parent goes; nothing when it is absent
  // or a parent on the way is no object.
  void remove(Path path);

  // Where the value of the member at `path` stands in text(): its first byte and one past its
  // last (the top-level object for an empty path); none when a name on the way is missing.
  std::optional<std::pair<std::size_t, std::size_t>> span(Path path) const;

  // One object member on the way from the top-level object through objects only: where its name
  // and value stand. Members inside arrays are never edited and get no node.
  struct Node {
    bool is_object = false;
    std::size_t begin = 0, end = 0;  // the value's text
    std::string key;                 // the member's name, decoded
    std::size_t key_begin = 0, key_end = 0;
    std::vector<std::size_t> members;  // of an object: its member nodes, in text order
  };

 private:
  JsonText() = default;
  // Reads text_ again after an edit; false when it did not read, and the edit was undone.
  bool reparse(std::string& previous);
  std::string render(const boost::json::value& v, const std::string& indent, bool inline_) const;
  // A value's text as it stood in another text of the same file.
  struct Raw {
    std::string_view text;
    std::string indent;   // of the line its member stood on
    std::string newline;  // of that text
  };
  // `raw` where it fits the place, else the value rendered in this file's layout.
  std::string piece(const boost::json::value& v, const std::string& indent, bool inline_,
                    const Raw* raw) const;
  // Makes `name` in the object `parent` hold `value` (its text `raw`, where that fits).
  void put(const Node& parent, std::string_view name, const boost::json::value& value,
           const Raw* raw = nullptr);
  // The node of the member at `path`; none when a name on the way is missing.
  std::optional<std::size_t> find(Path path) const;
  // The object at the first `depth` names of the path, made when needed; none should an edit on
  // the way not take.
  const Node* walk(Path path, std::size_t depth);

  std::string text_;
  boost::json::object object_;
  std::vector<Node> nodes_;  // nodes_[0] is the top-level object
  bool comments_ = false;
  // The file's own layout, seen once.
  std::string unit_ = "  ";
  std::string newline_ = "\n";
  std::string colon_ = ": ";
  std::string comma_ = " ";
  bool one_line_ = false;
};

}  // namespace agents
