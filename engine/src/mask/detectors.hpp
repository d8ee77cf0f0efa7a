#pragma once

// The built-in detectors of the privacy masker: what the "secrets" and "personal" categories find,
// and the validators that refuse look-alikes (placeholders, code expressions, test addresses,
// numbers that fail their check digit).

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mask {

enum class Category : std::uint8_t { secrets = 0, personal = 1, custom = 2 };

// Neighbour test around a finding: with digit, neither the byte before nor the byte after may be an
// ASCII digit; with alphanumeric, neither may be an ASCII letter or digit. Text ends always pass.
enum class Boundary : std::uint8_t { none = 0, digit = 1, alphanumeric = 2 };

// Accepts or refuses a candidate finding's text.
using Validator = bool (*)(std::string_view);

struct Detector {
  std::string_view kind;  // upper-case kind, also the label shown to the user
  std::string pattern;    // RE2 syntax
  int group = 0;          // 0 the whole match, 1 the first capture group
  Validator validator = nullptr;
  Boundary boundary = Boundary::none;
  Category category = Category::secrets;
  std::shared_ptr<const RE2> re;  // compiled once per process, shared by every masker
  // When set, every match holds the byte `pivot`, and everything a match holds before its first
  // pivot is `lead` bytes (never the pivot itself). No match can then start before the run of lead
  // bytes that ends at the next pivot, nor at all where no pivot follows: a search skips there at
  // the cost of a memchr instead of running the automaton over text that cannot match.
  char pivot = 0;
  bool (*lead)(char) = nullptr;
};

// The fourteen detectors in their fixed order (0 to 8 secrets, 9 to 13 personal data). Compiled on
// first use under a one-time initialisation; safe to call from any thread.
std::span<const Detector> detectors();

// Where a search for the matches at or after `pos` of a detector with that pivot and lead can
// begin: `pos` itself without a pivot, npos when no match can begin at or after `pos`.
std::size_t search_start(char pivot, bool (*lead)(char), std::string_view text, std::size_t pos);

// True when a candidate is a placeholder, a reference or a code expression rather than a value.
bool looks_like_placeholder(std::string_view s);
// At least `min_chars` and at most 300 characters, not a placeholder, an ASCII letter and either an
// ASCII digit or one of "!@#$%^&*+=~|?".
bool looks_like_secret(std::string_view s, std::size_t min_chars);

bool check_secret_value(std::string_view s);  // secret-likeness, at least 8 characters
bool check_cn_secret(std::string_view s);     // secret-likeness, at least 6 characters
bool check_auth_value(std::string_view s);
bool check_cookie(std::string_view s);
bool check_url_password(std::string_view s);
bool check_email(std::string_view s);
bool check_id_card(std::string_view s);
bool check_phone_digits(std::string_view s);
bool check_bank_card(std::string_view s);

}  // namespace mask
