/*
 * Translates RE2's error code into a Chinese phrase, then adds the piece of the pattern that RE2
 * reports with it. A code without its own case keeps the general phrase set at the start.
 */
#include "util/regex_text.hpp"

#include "common/utf8.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string_view>

namespace util {

std::string regex_refusal(const re2::RE2& re) {
  std::string_view what = "正则写得不对";
  // The pattern must have failed to compile: one that compiled has the code NoError, which falls
  // to the default and would still be described as wrong.
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "反斜杠转义写得不对";
      break;
    case RE2::ErrorBadCharClass:
      what = "字符类写得不对";
      break;
    case RE2::ErrorBadCharRange:
      what = "字符范围写得不对";
      break;
    case RE2::ErrorMissingBracket:
      what = "少了右方括号「]」";
      break;
    case RE2::ErrorMissingParen:
      what = "少了右括号「)」";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "多了一个右括号「)」";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "末尾多了一个反斜杠";
      break;
    case RE2::ErrorRepeatArgument:
      what = "「*」「+」「?」前面没有要重复的内容";
      break;
    case RE2::ErrorRepeatSize:
      what = "重复次数写得不对(最多 1000)";
      break;
    case RE2::ErrorRepeatOp:
      what = "重复符号用得不对";
      break;
    case RE2::ErrorBadPerlOp:
      what = "不支持这种「(?」写法";
      break;
    case RE2::ErrorBadUTF8:
      what = "含有不合法的字符";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "命名分组写得不对";
      break;
    case RE2::ErrorPatternTooLarge:
      // Returns at once because size concerns the pattern as a whole, so no single piece is
      // quoted.
      return "正则太复杂了,请写得简单一些";
    default:
      break;
  }
  // The part of the pattern where the engine stopped, cut short and on one line.
  std::string part(common::utf8::cut(re.error_arg(), 30));
  std::replace_if(
      part.begin(), part.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // With a blank piece there is no place to point at, so the phrase stands alone; trimming serves
  // this test only, and the quoted piece keeps its outer spaces.
  if (trim(part).empty()) return std::string(what);
  return fmt::format("{}(在「{}」这里)", what, part);
}

}  // namespace util
