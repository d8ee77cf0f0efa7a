#pragma once

// Access codes: the secret through which the owner of a share gives others the use of it. A code
// is 24 random symbols and one check symbol over a 32-symbol alphabet without I, L, O and U; from
// the code alone both the owner and the holders' companion application derive the share's id at
// the cloud service and the key that seals its bundle.
//
// Pure functions (generate apart, which draws randomness); callable from any thread.

#include "common/result.hpp"
#include "seal/seal.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace share::token {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kLength = 25;

// What a code yields.
struct Keys {
  std::string proof;  // the 32-byte proof key, base64url without padding: 43 characters
  std::string id;     // the share's id at the service: 32 lower-case hex characters
  seal::Key seal;     // the key the bundle is sealed with

  friend bool operator==(const Keys&, const Keys&) = default;
};

// Why a text is not an access code.
class Problem {
 public:
  struct Empty {  // no symbol at all
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Length {  // a number of symbols other than 25
    std::uint64_t count = 0;
    friend bool operator==(const Length&, const Length&) = default;
  };
  struct BadChar {  // the first character that is no symbol, exactly as typed
    char32_t ch = 0;
    friend bool operator==(const BadChar&, const BadChar&) = default;
  };
  struct Check {  // 25 symbols, but the last is not the check symbol of the others
    friend bool operator==(const Check&, const Check&) = default;
  };
  using Case = std::variant<Empty, Length, BadChar, Check>;

  Problem(Case c) : case_(c) {}
  const Case& which() const { return case_; }
  // The user's sentence.
  std::string text() const;

  friend bool operator==(const Problem&, const Problem&) = default;

 private:
  Case case_;
};

class Token;
using Parsed = common::Expected<Token, Problem>;

class Token {
 public:
  // A new random code.
  static Token generate();
  // A typed or pasted code, or the code inside a pasted invitation text. Separators, spaces,
  // lower case and the look-alikes I, L (read as 1) and O (read as 0) are accepted.
  static Parsed parse(std::string_view text);

  // The 25 symbols in five groups of five joined by "-".
  std::string display() const;
  Keys keys() const;
  // The 25 symbols, upper case, without separators.
  const std::string& text() const { return text_; }

  friend bool operator==(const Token&, const Token&) = default;

 private:
  friend Parsed read_candidate(std::string_view text);
  explicit Token(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One piece of text read as one code, every character counting.
Parsed read_candidate(std::string_view text);

// The check value (0 to 31) of 24 payload values.
std::uint8_t check_value(const std::uint8_t (&payload)[24]);

}  // namespace share::token
