/*
 * Reads the service's error body into a ServiceError and turns a Failure into the sentence shown
 * to the user. Parsing is lenient: a missing or wrongly typed field counts as absent, and the
 * sentences are chosen by which fields are present. Known codes get their own wording first, and
 * the others fall back to the HTTP status and the service's message.
 */
#include "cloud/failure.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <limits>

namespace cloud {

namespace {

// A non-negative JSON integer no larger than `max`; a number written with a fraction or an
// exponent is a double in Boost.JSON and never counts.
std::optional<std::uint64_t> whole(const boost::json::value* v, std::uint64_t max) {
  if (!v) return std::nullopt;
  if (v->is_int64()) {
    const std::int64_t i = v->get_int64();
    // The sign is tested before the cast, because -1 would turn into a huge unsigned value.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (v->is_uint64() && v->get_uint64() <= max) return v->get_uint64();
  return std::nullopt;
}

std::string text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// ",请 N 秒/分钟/小时 后再试", rounding minutes and hours up.
std::string waiting_clause(std::uint64_t n) {
  // Examples: 59 stays 59 seconds, 61 becomes 2 minutes, 3600 is 1 hour and 3601 is 2 hours. Hours
  // are rounded up by testing the remainder, since adding 3599 first could overflow for a count
  // near the 64-bit limit.
  std::string amount;
  if (n < 60)
    amount = fmt::format("{} 秒", n);
  else if (n < 3600)
    amount = fmt::format("{} 分钟", (n + 59) / 60);
  else
    amount = fmt::format("{} 小时", n / 3600 + (n % 3600 != 0 ? 1 : 0));
  return ",请 " + amount + " 后再试";
}

// The sentence of a code the client knows, or none.
std::optional<std::string> known(const ServiceError& e) {
  const std::string_view c = e.code;
  struct Plain {
    std::string_view code;
    std::string_view sentence;
  };
  static constexpr Plain plain[] = {
      {"stale", "这个访问码刚刚在另一台设备上改过了,请刷新后再试"},
      {"revoked", "这个访问码已经被撤销,不能再修改或恢复"},
      {"bad_day", "这台设备的日期不对,请校准系统时间后再试"},
      {"id_taken", "这个访问码已经存在"},
      {"mail_busy", "云端的发信额度暂时用完了,请稍后再试"},
      {"share_gone", "这个访问码已经不存在了"},
      {"mail_failed", "验证码邮件没有发出去,请稍后再试"},
      {"device_gone", "这台设备已经下线了"},
      {"code_expired", "验证码已经过期,或者还没有发出,请重新获取"},
      {"mail_refused", "云端无法向这个邮箱发邮件(它的发信额度可能只允许发给已验证的邮箱)"},
      {"unauthorized", "登录已经失效,请重新登录"},
      {"unknown_code", "访问码无效,或者已经被管理者删除"},
      {"invalid_email", "邮箱地址写得不对"},
      {"too_many_items", "同步的内容太多或者太大,超出了账号的上限"},
      {"item_too_large", "同步的内容太多或者太大,超出了账号的上限"},
      {"payload_too_large", "同步的内容太多或者太大,超出了账号的上限"},
      {"device_removed", "这台设备已经被管理者移除了"},
      {"data_unreadable", "云端保存的内容读不出来(服务的密钥被换过)"},
      {"too_many_shares", "访问码已经有 30 个了,请先删除不用的"},
      {"email_not_allowed", "这个邮箱没有使用这个云端服务的权限"},
      {"too_many_attempts", "验证码试错次数太多,请重新获取"},
      {"server_misconfigured", "云端服务还没有配置好"},
      {"cannot_remove_current", "这就是当前设备,要下线它请用「退出登录」"},
  };
  for (const auto& p : plain)
    if (c == p.code) return std::string(p.sentence);
  // With another status this code falls through to the general sentences.
  if (c == "not_found" && e.status == 404) return "云端服务还不支持这个功能,需要先更新云端服务";
  if (c == "code_wrong") {
    // A missing count and a count of 0 differ: the first says only that the code is wrong, the
    // second that a new one is needed.
    if (!e.attempts_left) return "验证码不对";
    if (*e.attempts_left == 0) return "验证码不对,已经没有机会了,请重新获取";
    return fmt::format("验证码不对,还可以试 {} 次", *e.attempts_left);
  }
  if (c == "device_limit") {
    if (!e.max_devices) return "这个访问码已经在别的设备上用着了,管理者限制了可以使用的设备数";
    return fmt::format("这个访问码已经在 {} 台设备上用着了,管理者限制了可以使用的设备数",
                       *e.max_devices);
  }
  if (c == "too_many_requests")
    return "请求太频繁" + (e.retry_after ? waiting_clause(*e.retry_after) : std::string());
  return std::nullopt;
}

}  // namespace

// A null or non-object body leaves everything but the status empty, which text() later reports as
// an address that does not look like the service.
ServiceError service_error(std::uint16_t status, const boost::json::value* body) {
  ServiceError e;
  e.status = status;
  if (!body || !body->is_object()) return e;
  const auto& o = body->get_object();
  e.code = text_of(o, "error");
  e.message = util::truncate_chars(text_of(o, "message"), 160);
  constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
  e.retry_after = whole(o.if_contains("retry_after"), std::numeric_limits<std::uint64_t>::max());
  // A value beyond 32 bits is dropped, not capped, so the cast below loses nothing: 4294967296
  // gives no count.
  if (auto n = whole(o.if_contains("attempts_left"), u32))
    e.attempts_left = static_cast<std::uint32_t>(*n);
  if (auto n = whole(o.if_contains("max_devices"), u32))
    e.max_devices = static_cast<std::uint32_t>(*n);
  return e;
}

std::string Failure::text() const {
  if (const auto* t = transport()) return "连不上云端服务:" + t->description;
  if (const auto* o = other()) return o->sentence;
  // With the other two kinds ruled out above, a service error is what remains, so the pointer is
  // not tested.
  const ServiceError& e = *service();
  if (auto s = known(e)) return std::move(*s);
  // No code means the reply lacked the service's error form, for example a 502 page from something
  // in between.
  if (e.code.empty()) return fmt::format("这个地址返回了 HTTP {},不像是云端服务", e.status);
  if (e.message.empty()) return fmt::format("云端服务返回了错误({})", e.status);
  return fmt::format("云端服务返回了错误({}):{}", e.status, e.message);
}

}  // namespace cloud
