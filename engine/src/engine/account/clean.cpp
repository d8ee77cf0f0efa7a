/*
 * Normalises a typed e-mail address and a sign-in code, decoding them character by character, and
 * returns either the cleaned text or one fixed message per kind of input.
 */
#include "engine/account/clean.hpp"

#include "util/text.hpp"

namespace engine::account {

common::Result<std::string> clean_email(std::string_view typed) {
  const auto refused = [] { return common::err("邮箱地址写得不对"); };
  std::string e = util::lower_unicode(util::trim(typed));
  // Counts bytes, not characters, and does so after lower-casing, which can change the length.
  if (e.size() > 254) return refused();
  const auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == e.size()) return refused();
  const std::string_view domain = std::string_view(e).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || e.back() == '.')
    return refused();
  // Trimming took only the outer space; this finds white space and control characters inside.
  // decode sets len, which moves the loop on.
  for (std::size_t i = 0, len; i < e.size(); i += len) {
    const char32_t c = common::utf8::decode(e, i, len);
    if (util::is_unicode_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refused();
  }
  return e;
}

common::Result<std::string> clean_code(std::string_view typed) {
  std::string digits;
  for (std::size_t i = 0, len; i < typed.size(); i += len) {
    const char32_t c = common::utf8::decode(typed, i, len);
    if (util::is_unicode_space(c)) continue;
    // A seventh digit is refused at once: "123 456" passes as 123456, "1234567" does not.
    if (c < '0' || c > '9' || digits.size() == 6) return common::err("验证码是 6 位数字");
    digits += static_cast<char>(c);
  }
  if (digits.size() != 6) return common::err("验证码是 6 位数字");
  return digits;
}

}  // namespace engine::account
