/*
 * Carries a freeform tool's plain text through dialects that know only function tools. function_of
 * builds the tool's definition, arguments_of wraps a call's text as {"input": text}, and input_of
 * unwraps complete arguments. InputStream does the unwrapping while arguments are still arriving:
 * feed pushes each character through step, a small JSON reader whose state outlives the fragment,
 * and put writes decoded escapes as UTF-8. The reader handles one shape, an object whose first
 * member is the string "input"; on another shape it goes to Over and adds nothing more.
 */
#include "dialect/freeform.hpp"

#include "common/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace dialect::freeform {

namespace json = boost::json;

ir::Tool function_of(std::string_view name, std::string_view description,
                     const json::value* format) {
  ir::Tool tool;
  tool.name = std::string(name);
  tool.freeform = true;
  tool.description = std::string(description);
  // The blank line separates the client's description from the sentence added below, and is left
  // out when there is no description to separate.
  if (!tool.description.empty()) tool.description += "\n\n";
  tool.description +=
      "Its argument \"input\" is the tool's whole input: one string, written exactly as the tool "
      "reads it (plain text, not JSON).";
  if (format && ir::str_of(*format, "type") == "grammar") {
    // A grammar without a string definition adds nothing. Trimming moves the ends of the view, not
    // the client's data, and takes newlines only: "\nstart: x\n" becomes "start: x", so the code
    // fence below has no blank lines at its edges, while spaces inside the first line stay.
    if (auto definition = ir::str_of(*format, "definition")) {
      while (!definition->empty() && definition->front() == '\n') definition->remove_prefix(1);
      while (!definition->empty() && definition->back() == '\n') definition->remove_suffix(1);
      tool.description += "\nThe input must match this grammar";
      if (const auto syntax = ir::str_of(*format, "syntax"); syntax && !syntax->empty()) {
        tool.description += " (";
        tool.description += *syntax;
        tool.description += " syntax)";
      }
      tool.description += ":\n```\n";
      tool.description += *definition;
      tool.description += "\n```";
    }
  }

  json::object input;
  input["type"] = "string";
  input["description"] = "The tool's input, as plain text.";
  json::object properties;
  properties["input"] = std::move(input);
  json::object parameters;
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  // A list of one name, which makes "input" mandatory; together with additionalProperties false it
  // leaves the model one valid shape, the one input_of and InputStream read.
  parameters["required"] = json::array{"input"};
  parameters["additionalProperties"] = false;
  tool.parameters = std::move(parameters);
  return tool;
}

std::string arguments_of(std::string_view input) {
  std::string out = "{\"input\":";
  // Supplies the quotes as well as the escapes, since the literal before it ends at the colon: the
  // text a"b gives {"input":"a\"b"}.
  common::json::append_string(out, input);
  out.push_back('}');
  return out;
}

std::string input_of(std::string_view arguments) {
  // The text is copied out while the parsed value is alive. Arguments that do not parse, or have
  // no string "input", fall through to the return of the raw arguments.
  if (const auto v = ir::parse_json(arguments))
    if (const auto text = ir::str_of(*v, "input")) return std::string(*text);
  return std::string(arguments);
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Writes UTF-8 in one to four bytes by the size of cp. U+20AC takes the three-byte branch: 0xE0|2,
// 0x80|2, 0x80|0x2C, which is E2 82 AC.
void InputStream::put(std::uint32_t cp, std::string& out) {
  // UTF-8 has no encoding for surrogates, and a low one without its high half does reach this
  // point from the Hex state.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Consumes exactly one character and appends what it completes to out, often nothing. Whatever
// must survive a fragment's end is in members, so an escape may be cut at any place.
void InputStream::step(char c, std::string& out) {
  switch (state_) {
    case State::Open:
      if (!blank(c)) state_ = c == '{' ? State::Key : State::Over;
      return;
    case State::Key:
      if (!blank(c)) state_ = c == '"' ? State::Name : State::Over;
      return;
    case State::Name:
      if (c == '"') {
        state_ = name_ == "input" ? State::Colon : State::Over;
      } else {
        name_.push_back(c);
        // Another member comes first (or the name is escaped): only the whole arguments tell.
        if (c == '\\' || name_.size() > 5) state_ = State::Over;
      }
      return;
    case State::Colon:
      if (!blank(c)) state_ = c == ':' ? State::Value : State::Over;
      return;
    case State::Value:
      if (!blank(c)) state_ = c == '"' ? State::Chars : State::Over;
      return;
    // Bytes outside escapes are copied as they come, so a multi-byte UTF-8 character split between
    // fragments comes out split in the same way.
    case State::Chars:
      if (c == '"')
        state_ = State::Over;
      else if (c == '\\')
        state_ = State::Escape;
      else
        out.push_back(c);
      return;
    case State::Escape:
      state_ = State::Chars;
      switch (c) {
        case '"':
        case '\\':
        case '/':
          out.push_back(c);
          return;
        case 'b':
          out.push_back('\b');
          return;
        case 'f':
          out.push_back('\f');
          return;
        case 'n':
          out.push_back('\n');
          return;
        case 'r':
          out.push_back('\r');
          return;
        case 't':
          out.push_back('\t');
          return;
        case 'u':
          state_ = State::Hex;
          code_ = 0;
          digits_ = 0;
          return;
        default:
          // Not JSON: the whole arguments decide what the text is.
          state_ = State::Over;
          return;
      }
    case State::Hex: {
      const int d = hex_digit(c);
      if (d < 0) {
        state_ = State::Over;
        return;
      }
      // Each digit shifts the earlier ones up by four bits: 0, 0, e, 9 gives 0xE9. Nothing is
      // written before the fourth digit.
      code_ = code_ * 16 + static_cast<std::uint32_t>(d);
      if (++digits_ < 4) return;
      state_ = State::Chars;
      // The escape just completed follows a high surrogate. high_ is cleared first, so that it
      // cannot pair with a later escape too.
      if (high_ != 0) {
        const std::uint32_t high = high_;
        high_ = 0;
        if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
          put(0x10000 + ((high - 0xD800) << 10) + (code_ - 0xDC00), out);
          return;
        }
        // The waiting half had no partner. The new code is still handled below, and may itself be
        // a high surrogate that starts another wait.
        put(0xFFFD, out);
      }
      if (code_ >= 0xD800 && code_ <= 0xDBFF) {
        high_ = code_;
        state_ = State::LowEscape;
        return;
      }
      put(code_, out);
      return;
    }
    case State::LowEscape:
      if (c == '\\') {
        state_ = State::LowU;
        return;
      }
      // An ordinary character or the closing quote ends the wait. It has not been used yet, so
      // after the replacement character it is stepped again as part of the string; otherwise it
      // would be lost.
      put(0xFFFD, out);
      high_ = 0;
      state_ = State::Chars;
      step(c, out);
      return;
    case State::LowU:
      if (c == 'u') {
        state_ = State::Hex;
        code_ = 0;
        digits_ = 0;
        return;
      }
      // The backslash began some other escape, such as \n, so c is stepped again as the character
      // after a backslash.
      put(0xFFFD, out);
      high_ = 0;
      state_ = State::Escape;
      step(c, out);
      return;
    case State::Over:
      return;
  }
}

std::string InputStream::feed(std::string_view fragment) {
  std::string out;
  for (char c : fragment) {
    // Over is final: the rest of this fragment and later fragments add nothing.
    if (state_ == State::Over) break;
    step(c, out);
  }
  text_ += out;
  return out;
}

}  // namespace dialect::freeform
