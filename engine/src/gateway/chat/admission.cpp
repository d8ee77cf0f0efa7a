#include "gateway/chat/admission.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "dialect/codecs.hpp"
#include "dialect/dialect.hpp"
#include "gateway/front.hpp"
#include "gateway/handler.hpp"
#include "gateway/shared.hpp"
#include "mask/mask.hpp"
#include "util/clock.hpp"
#include "util/glob.hpp"
#include "util/random.hpp"
#include "util/scrub.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace gateway::chat {

namespace {

std::mutex tuning_mu;
std::shared_ptr<const Tuning>& tuning_slot() {
  static std::shared_ptr<const Tuning> t = std::make_shared<const Tuning>();
  return t;
}
// Changes with every set_tuning: a thread takes the tuning again only then (see current_tuning).
std::atomic<std::uint64_t> tuning_generation{1};
// The length of one configured second in nanoseconds, read on every wait without the lock.
std::atomic<std::int64_t> second_ns{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

}  // namespace

Tuning tuning() { return *current_tuning(); }

std::shared_ptr<const Tuning> current_tuning() {
  // Every request asks: a thread keeps the tuning it took last, in a holder of its own whose count
  // only it changes as a rule, and hands out handles sharing that count (the tuning's own count and
  // the lock went from core to core with every request of every I/O thread).
  struct Held {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::shared_ptr<const Tuning>> holder;
  };
  thread_local Held held;
  const std::uint64_t generation = tuning_generation.load(std::memory_order_acquire);
  if (held.generation != generation) {
    std::lock_guard lock(tuning_mu);
    held.holder = std::make_shared<const std::shared_ptr<const Tuning>>(tuning_slot());
    held.generation = generation;
  }
  return {held.holder, held.holder->get()};
}

void set_tuning(Tuning t) {
  auto next = std::make_shared<const Tuning>(std::move(t));
  std::lock_guard lock(tuning_mu);
  second_ns.store(next->second.count());
  tuning_slot() = std::move(next);
  tuning_generation.fetch_add(1, std::memory_order_release);
}

std::chrono::steady_clock::duration scaled(std::chrono::seconds configured) {
  const std::chrono::nanoseconds second(second_ns.load(std::memory_order_relaxed));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(second *
                                                                         configured.count());
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point since) {
  auto now = std::chrono::steady_clock::now();
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

Response error_reply(model::Kind kind, std::uint16_t status, std::string_view message) {
  return error_response(kind, status, message);
}

std::optional<Response> gate(Shared& shared, model::Kind client, const Caller& caller,
                             std::string_view model) {
  if (!caller.models.empty()) {
    bool allowed = false;
    for (const auto& pattern : caller.models) {
      if (util::glob_match(pattern, model)) {
        allowed = true;
        break;
      }
    }
    if (!allowed)
      return error_reply(client, 403, fmt::format("这个访问密钥不能使用模型 {}", model));
  }
  auto refusal = shared.sink().admit(caller, model);
  if (!refusal) return std::nullopt;
  auto res = error_reply(client, refusal->status, refusal->message);
  if (refusal->retry_after_secs)
    res.headers.set("retry-after", std::to_string(*refusal->retry_after_secs));
  return res;
}

Masked mask_body(Shared& shared, boost::json::value& body) {
  auto masker = shared.masker();
  if (!masker || !masker->has_rules()) return {};
  auto findings = masker->mask_request(body);
  return Masked{std::move(findings.notes), std::move(findings.blocked), std::move(findings.lease)};
}

std::uint64_t estimate_chars(std::uint64_t ascii, std::uint64_t other) {
  return other + ascii / 4 + (ascii % 4 != 0 ? 1 : 0);
}

std::uint64_t estimate_text_chars(std::string_view text) {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = common::utf8::decode(text, i, len);
    if (c < 0x80)
      ++ascii;
    else
      ++other;
    i += len == 0 ? 1 : len;
  }
  return estimate_chars(ascii, other);
}

std::uint64_t estimate_input(model::Kind client, const boost::json::value& body,
                             const ir::Request* parsed) {
  if (parsed) return ir::estimate_request_tokens(*parsed);
  auto req = dialect::parse_request(client, body);
  if (req) return ir::estimate_request_tokens(req.value());
  return estimate_text_chars(common::json::write(body));
}

std::uint64_t charge(std::uint64_t input, std::uint64_t output, double rate) {
  if (!std::isfinite(rate) || rate < 0) rate = 1.0;
  double tokens = static_cast<double>(input) + static_cast<double>(output);
  double v = std::round(tokens * rate);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

Response fail(const ChatCtx& ctx, RequestRecord record, std::uint16_t status,
              std::string_view message) {
  record.status = status;
  record.latency_ms = ms_since(ctx.started);
  record.error = util::truncate_chars(message, 300);
  ctx.shared->sink().record(std::move(record));
  return error_reply(ctx.client, status, message);
}

std::string hop_error(std::string_view message) {
  return util::truncate_chars(util::scrub_secrets(message), 160);
}

RequestRecord start_record(const ChatCtx& ctx) {
  RequestRecord r;
  r.ts = util::now_ms();
  r.id = util::new_id();
  r.client = ctx.client;
  r.tool = tool_label(ctx.headers);
  r.model = ctx.model;
  r.key = ctx.caller.name;
  r.key_id = ctx.caller.id;
  r.stream = ctx.stream;
  r.masked = ctx.masking.notes;
  return r;
}

Response fail_after_attempts(const ChatCtx& ctx, RequestRecord record,
                             const std::optional<LastFailure>& last) {
  if (!last) return fail(ctx, std::move(record), 502, "没有可用的候选");
  std::uint16_t status = last->error.status;
  if (status < 400 || status > 599 || status == 401 || status == 402 || status == 403) status = 502;
  std::string text =
      last->provider.empty() ? last->error.message : last->provider + ": " + last->error.message;
  return fail(ctx, std::move(record), status, text);
}

std::string mask_blocked_text(const std::vector<std::string>& kinds) {
  std::string joined;
  for (const auto& k : kinds) {
    if (!joined.empty()) joined += "、";
    joined += k;
  }
  return fmt::format("请求里含有敏感内容({}),已按「隐私遮蔽」的设置拦截,没有发给上游。", joined);
}

}  // namespace gateway::chat
