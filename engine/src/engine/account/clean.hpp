#pragma once

// The two checks of what the user types to sign in.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace engine::account {

// The address trimmed and lower-cased, or "邮箱地址写得不对".
common::Result<std::string> clean_email(std::string_view typed);

// The six ASCII digits with every white-space character removed, or "验证码是 6 位数字".
common::Result<std::string> clean_code(std::string_view typed);

}  // namespace engine::account
