/*
 * Checks how a failed call becomes a sentence for the user. service_error reads a status and an
 * optional JSON body into a ServiceError, dropping members of the wrong type or range, and Failure
 * then picks the text from the code, the status and whichever members survived. Most cases go
 * through said, which performs both steps; the last test looks at the ServiceError itself.
 */
#include "cloud/failure.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace {

// The sentence of a service failure with this status and body.
std::string said(std::uint16_t status, std::string_view body) {
  boost::system::error_code ec;
  // With an error code given, parse reports bad text instead of throwing. A body that is not JSON,
  // such as an HTML page, is then passed on as a null pointer.
  boost::json::value v = boost::json::parse(body, ec);
  return cloud::Failure::service(cloud::service_error(status, ec ? nullptr : &v)).text();
}

// Each unit rounds up, so the user is never told to come back too early: 61 seconds become 2
// minutes and 3601 become 2 hours. The unit is chosen from the seconds before rounding, which is
// why 3599 reads as 60 minutes and not as 1 hour.
TEST(FailureText, WaitingClauseRoundsUpToMinutesAndHours) {
  const std::pair<int, const char*> cases[] = {
      {0, "请求太频繁,请 0 秒 后再试"},      {59, "请求太频繁,请 59 秒 后再试"},
      {60, "请求太频繁,请 1 分钟 后再试"},   {61, "请求太频繁,请 2 分钟 后再试"},
      {90, "请求太频繁,请 2 分钟 后再试"},   {3599, "请求太频繁,请 60 分钟 后再试"},
      {3600, "请求太频繁,请 1 小时 后再试"}, {3601, "请求太频繁,请 2 小时 后再试"},
  };
  for (const auto& [n, text] : cases)
    EXPECT_EQ(said(429, R"({"error":"too_many_requests","retry_after":)" + std::to_string(n) + "}"),
              text);
  // A negative or floating-point wait is ignored as if it were missing. Only the waiting clause
  // goes; the code still selects its sentence.
  EXPECT_EQ(said(429, R"({"error":"too_many_requests","retry_after":-5})"), "请求太频繁");
  EXPECT_EQ(said(429, R"({"error":"too_many_requests","retry_after":5.0})"), "请求太频繁");
  // Only this code shows the wait.
  EXPECT_EQ(said(400, R"({"error":"mail_busy","retry_after":30})"),
            "云端的发信额度暂时用完了,请稍后再试");
}

// The count must be a JSON integer that fits 32 bits, so 2.0, "2" and 4294967296 all fall back to
// the sentence without a number. Codes match by exact case, and not_found has its special meaning
// only with status 404. A body that is no object, or whose error is no string, is treated as not
// coming from the service at all.
TEST(FailureText, CodesWithConditions) {
  const std::tuple<int, const char*, const char*> cases[] = {
      {400, R"({"error":"code_wrong","attempts_left":2})", "验证码不对,还可以试 2 次"},
      {400, R"({"error":"code_wrong","attempts_left":0})", "验证码不对,已经没有机会了,请重新获取"},
      {400, R"({"error":"code_wrong","attempts_left":2.0})", "验证码不对"},
      {400, R"({"error":"code_wrong","attempts_left":"2"})", "验证码不对"},
      {400, R"({"error":"code_wrong","attempts_left":4294967296})", "验证码不对"},
      {400, R"({"error":"code_wrong"})", "验证码不对"},
      {403, R"({"error":"device_limit","max_devices":3})",
       "这个访问码已经在 3 台设备上用着了,管理者限制了可以使用的设备数"},
      {403, R"({"error":"device_limit"})",
       "这个访问码已经在别的设备上用着了,管理者限制了可以使用的设备数"},
      {404, R"({"error":"not_found","message":"m"})",
       "云端服务还不支持这个功能,需要先更新云端服务"},
      {410, R"({"error":"not_found","message":"m"})", "云端服务返回了错误(410):m"},
      {410, R"({"error":"not_found"})", "云端服务返回了错误(410)"},
      {500, R"({"error":"bad_day"})", "这台设备的日期不对,请校准系统时间后再试"},
      {401, R"({"error":"unauthorized"})", "登录已经失效,请重新登录"},
      {409, R"({"error":"Stale"})", "云端服务返回了错误(409)"},
      {502, "<html>bad gateway</html>", "这个地址返回了 HTTP 502,不像是云端服务"},
      {500, R"(["error","stale"])", "这个地址返回了 HTTP 500,不像是云端服务"},
      {503, R"({"error":5,"message":"x"})", "这个地址返回了 HTTP 503,不像是云端服务"},
  };
  for (const auto& [status, body, text] : cases)
    EXPECT_EQ(said(static_cast<std::uint16_t>(status), body), text) << body;
}

TEST(FailureText, OtherKinds) {
  EXPECT_EQ(cloud::Failure::transport("连接或响应超时").text(), "连不上云端服务:连接或响应超时");
  EXPECT_EQ(cloud::Failure::other(cloud::kNoToken).text(), "云端没有给出登录凭证");
}

// Each member is judged separately, so the negative max_devices is dropped while its neighbours
// keep their largest values. The message is trimmed first and then cut: 200 letters become 160 and
// an ellipsis.
TEST(ServiceError, ReadsTheBodyMembersWithinTheirRanges) {
  const std::string long_message(200, 'a');
  boost::json::value v = boost::json::parse(
      R"({"error":"x","message":"  )" + long_message +
      R"(  ","retry_after":18446744073709551615,"attempts_left":4294967295,"max_devices":-1})");
  const auto e = cloud::service_error(418, &v);
  EXPECT_EQ(e.status, 418);
  EXPECT_EQ(e.code, "x");
  EXPECT_EQ(e.message, std::string(160, 'a') + "…");
  EXPECT_EQ(e.retry_after, 18446744073709551615u);
  EXPECT_EQ(e.attempts_left, 4294967295u);
  EXPECT_EQ(e.max_devices, std::nullopt);
  cloud::ServiceError bare;
  bare.status = 500;
  EXPECT_EQ(cloud::service_error(500, nullptr), bare);
  boost::json::value array = boost::json::parse(R"(["x"])");
  // An array body adds nothing, just like no body at all.
  EXPECT_EQ(cloud::service_error(500, &array), bare);
}

}  // namespace
