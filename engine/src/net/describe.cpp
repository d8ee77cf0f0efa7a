#include "net/describe.hpp"

#include "util/scrub.hpp"

#include <curl/curl.h>

#include <optional>
#include <string_view>

namespace net {

namespace {

// What went wrong on the wire, by the library's code (the direct path numbers its failures the
// same way). The library's own lines name its insides ("seek callback returned error 2" is a
// request whose kept connection closed after taking it), not what the user saw happen.
std::optional<std::string_view> wire_failure(int code, std::string_view text) {
  switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:
      return "连接在收到回答之前被关闭";
    case CURLE_PARTIAL_FILE:
      return "回答还没收完连接就断了";
    case CURLE_RECV_ERROR:
      // The library fails a broken chunked body, and a head larger than it keeps, with the same
      // code as a reset connection.
      if (text.find("chunk") != std::string_view::npos ||
          text.find("Too large response headers") != std::string_view::npos)
        return "对方的回答不是合法的 HTTP";
      return "连接中断(对方关闭或重置了连接)";
    case CURLE_SEND_ERROR:
      return "发送请求时连接中断";
    case CURLE_WEIRD_SERVER_REPLY:
      return "对方的回答不是合法的 HTTP";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "HTTP/2 连接出错";
    case CURLE_TOO_MANY_REDIRECTS:
      return "重定向次数太多";
    default:
      return std::nullopt;
  }
}

}  // namespace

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
      break;
    case ErrorKind::other:
      if (auto text = wire_failure(error.code, error.text)) return std::string(*text);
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
