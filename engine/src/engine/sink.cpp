#include "engine/sink.hpp"

#include "common/runtime.hpp"
#include "engine/inner.hpp"
#include "util/clock.hpp"
#include "util/money.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine {

namespace {

constexpr std::string_view kKeyDeleted = "这个访问密钥已经被删除。";

// The cost quota counts only when it is a positive finite amount.
bool cost_quota(double cost) { return std::isfinite(cost) && cost > 0; }

// The limit in millionths of a dollar, truncated; amounts beyond the counter's range stay there.
std::uint64_t micro_of(double dollars) {
  const double micro = dollars * 1'000'000.0;
  if (!(micro >= 0)) return 0;
  if (micro >= 18'446'744'073'709'551'615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micro);
}

}  // namespace

std::string_view period_word(model::Period period) {
  switch (period) {
    case model::Period::day:
      return "今天";
    case model::Period::week:
      return "本周";
    case model::Period::month:
      return "本月";
    case model::Period::total:
      return "累计";
  }
  return "累计";
}

bool has_quota(const model::KeyLimit& limit) { return limit.tokens != 0 || cost_quota(limit.cost); }

std::optional<gateway::Refusal> ZirozuruSink::admit(const gateway::Caller& caller,
                                                    std::string_view /*model*/) {
  if (caller.id.empty()) return std::nullopt;
  auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  std::shared_ptr<const Inner::KeyQuotas> quotas;
  {
    std::lock_guard lock(inner->quotas_mu);
    quotas = inner->key_quotas;
  }
  const auto known = quotas->find(caller.id);
  if (known == quotas->end()) return gateway::Refusal{401, std::string(kKeyDeleted), std::nullopt};
  // Nothing to count against: the usage is never looked at.
  if (!known->second) return std::nullopt;

  const auto pricing = inner->prices();
  const std::int64_t now = inner->now_ms();

  auto lock = inner->lock_usage();
  const auto& keys = inner->state.config.keys;
  auto key = std::find_if(keys.begin(), keys.end(),
                          [&](const model::ClientKey& k) { return k.id == caller.id; });
  if (key == keys.end()) return gateway::Refusal{401, std::string(kKeyDeleted), std::nullopt};

  const model::KeyLimit& limit = key->limit;
  const bool by_cost = cost_quota(limit.cost);
  if (limit.tokens == 0 && !by_cost) return std::nullopt;
  const auto& ledgers = inner->state.stores.keys.ledgers;
  auto ledger = ledgers.find(caller.id);
  if (ledger == ledgers.end()) return std::nullopt;

  const usage::Totals used = ledger->second.spent(limit.period, std::nullopt, *pricing, now);
  const std::uint64_t tokens = usage::sat_add(used.cell.input, used.cell.output);
  std::string usage_text;
  if (limit.tokens != 0 && tokens >= limit.tokens) {
    usage_text = fmt::format("已用 {} / 上限 {} tokens", util::compact_number(tokens),
                             util::compact_number(limit.tokens));
  } else if (by_cost && static_cast<double>(used.cost) / 1'000'000.0 >= limit.cost) {
    usage_text =
        fmt::format("已用 {} / 上限 {}", util::money(used.cost), util::money(micro_of(limit.cost)));
  } else {
    return std::nullopt;
  }
  gateway::Refusal refusal;
  refusal.status = 429;
  refusal.message = fmt::format("访问密钥「{}」{}的额度用完了({}),请等额度重置后再用。", key->name,
                                period_word(limit.period), usage_text);
  if (auto secs = util::period_reset_secs(limit.period, now); secs && *secs >= 0)
    refusal.retry_after_secs = static_cast<std::uint64_t>(*secs);
  return refusal;
}

void ZirozuruSink::record(gateway::RequestRecord record) {
  auto inner = inner_.lock();
  if (!inner) return;
  // Into the inbox, not the stores: the I/O threads do not wait for the engine's state lock. The
  // next reader or save takes the record over, before it looks at the stores; only when the saver
  // has fallen far behind does this thread take the waiting records in itself.
  const std::uint64_t waiting =
      inner->inbox.put(std::move(record), inner->log_requests.load(std::memory_order_relaxed));
  if (waiting > usage::Inbox::kHighMark) inner->take_inbox_over(waiting);
  inner->changes.send();
  const bool due =
      waiting + inner->unsaved.load(std::memory_order_relaxed) >= usage::kSaveAfterChanges;
  if (!due || inner->save_woken.exchange(true)) return;
  inner->woken_to_save.store(true);
  // On an I/O thread the wake-up waits for the handler in progress to end, which writes the
  // answer of the request being recorded: waking a thread on another processor would cost that
  // request its time, and a save a few microseconds later is no later for the saver.
  if (auto* shard = common::Runtime::this_shard()) {
    boost::asio::post(*shard, [weak = inner_] {
      if (auto in = weak.lock()) in->notify_wake();
    });
    return;
  }
  inner->notify_wake();
}

std::optional<double> ZirozuruSink::spent(const model::Provider& provider) {
  auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  const auto pricing = inner->prices();
  const std::int64_t now = inner->now_ms();
  std::uint64_t cost = 0;
  {
    auto lock = inner->lock_usage();
    cost =
        inner->state.stores.ledger.spent(provider.budget.period, provider.id, *pricing, now).cost;
  }
  return static_cast<double>(cost) / 1'000'000.0;
}

std::uint64_t ZirozuruSink::used_today(std::string_view provider_id) {
  auto inner = inner_.lock();
  if (!inner) return 0;
  const auto pricing = inner->prices();
  const std::int64_t now = inner->now_ms();
  auto lock = inner->lock_usage();
  const auto t = inner->state.stores.ledger.spent(model::Period::day, provider_id, *pricing, now);
  return usage::sat_add(t.cell.input, t.cell.output);
}

}  // namespace engine
