#include "net/describe.hpp"

#include "util/scrub.hpp"

namespace net {

std::string describe(const Error& error) {
  switch (error.kind) {
    case ErrorKind::timeout:
    case ErrorKind::deadline:
      return "连接或响应超时";
    case ErrorKind::connect:
      return "连接失败(网络不通、地址不对或被拒绝)";
    case ErrorKind::decode:
      return "响应内容解码失败";
    case ErrorKind::cancelled:
    case ErrorKind::other:
      break;
  }
  std::string text = error.text;
  if (!error.url.empty()) {
    static constexpr std::string_view hidden = "(地址已隐藏)";
    std::size_t at = 0;
    while ((at = text.find(error.url, at)) != std::string::npos) {
      text.replace(at, error.url.size(), hidden);
      at += hidden.size();
    }
  }
  return util::scrub_secrets(text);
}

}  // namespace net
