#pragma once

// A responses client's freeform tool takes one text (a script, a patch) instead of an arguments
// object, and the other dialects know only function tools. Such a tool is offered to them as a
// function of one string argument, "input", and a call's text travels as {"input": text}: so a
// call in the history and the provider's own call read alike, and go back to the client as the
// text alone.

#include "ir/ir.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace dialect::freeform {

// The function form of a freeform tool: its description, then what the argument holds and, when
// `format` is a grammar, that grammar (the model has to write the text in it); one required string
// parameter "input". `format` is the tool's "format" member, when it has one.
ir::Tool function_of(std::string_view name, std::string_view description,
                     const boost::json::value* format);

// The arguments of the function form for a call's text.
std::string arguments_of(std::string_view input);

// The text of a call of the function form: the string "input" of its arguments object. Arguments
// of another shape go on whole, so that the client's tool reports what the model wrote and the
// model can correct it.
std::string input_of(std::string_view arguments);

// The text of a call whose arguments arrive in fragments, given as it is complete: the characters
// of the "input" string, escapes decoded, as far as a fragment reaches. Arguments that do not open
// with that member give nothing here; `input_of` of the whole arguments says what they hold.
class InputStream {
 public:
  // The next piece of the text (possibly empty).
  std::string feed(std::string_view fragment);
  // Everything given so far.
  const std::string& text() const { return text_; }

 private:
  enum class State : std::uint8_t {
    Open,       // before the object's '{'
    Key,        // before the first member's name
    Name,       // in the first member's name
    Colon,      // after the name
    Value,      // before the string
    Chars,      // in the string
    Escape,     // after a backslash in it
    Hex,        // in the four digits of a \u escape
    LowEscape,  // after a high surrogate, before the backslash of its low half
    LowU,       // after that backslash
    Over,       // the string ended, or the arguments have another shape
  };
  // Appends the character whose code is `cp` (a lone surrogate as U+FFFD).
  void put(std::uint32_t cp, std::string& out);
  void step(char c, std::string& out);

  State state_ = State::Open;
  std::string name_;
  std::uint32_t code_ = 0;  // the \u digits read so far
  int digits_ = 0;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low half
  std::string text_;
};

}  // namespace dialect::freeform
