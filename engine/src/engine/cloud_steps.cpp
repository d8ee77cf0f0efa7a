#include "engine/cloud_steps.hpp"

#include "cloud/client.hpp"
#include "engine/account/round.hpp"
#include "engine/inner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

namespace {

using namespace std::chrono_literals;

// Edits come in bursts: a round waits until the user has left the configuration alone this long.
constexpr auto kQuietSeconds = 2;
constexpr std::int64_t kPeriodicSecs = 300;
constexpr auto kShareRefresh = 300s;
constexpr auto kRepublishGap = 30s;
constexpr auto kFollowUpPause = 300ms;

class SyncSteps final : public CloudSteps {
 public:
  boost::asio::awaitable<void> round_step(Engine engine) override {
    Inner& in = *Inner::of(engine);
    bool due = false;
    {
      std::lock_guard lock(in.state_mu);
      due = round_due(in.state, in.monotonic_now());
    }
    if (due) co_await rounds(in);
  }

  boost::asio::awaitable<void> share_step(Engine engine) override {
    Inner& in = *Inner::of(engine);
    ShareDue due;
    {
      std::lock_guard lock(in.state_mu);
      due = share_due(in.state, in.monotonic_now());
    }
    if (due.refresh) {
      // A failed refresh keeps its message in the shares' state, for the 分享 tab, and sets when
      // the next one is due; the step has no one else to tell.
      auto refreshed = co_await in.refresh_shares();
      (void)refreshed;
    }
    if (!due.republish) co_return;
    bool signed_in = false;
    {
      // A refresh the service refused as expired ends the step: nothing more goes out.
      std::lock_guard lock(in.state_mu);
      signed_in = !in.state.account.token.empty() && !in.state.round.expired;
    }
    if (signed_in) co_await in.republish_shares();
  }

 private:
  // A round (its read, then its write when this device has edits for the account), and its
  // follow-ups while the account still lacks changes.
  boost::asio::awaitable<void> rounds(Inner& in) {
    bool write = false;
    for (;;) {
      std::string device = in.namer.name();
      std::optional<account::RoundRequest> request;
      {
        std::lock_guard lock(in.state_mu);
        request = write ? account::begin_write(in.state, std::move(device))
                        : account::begin_round(in.state, in.now_ms(), std::move(device));
      }
      if (!request) co_return;
      in.changes.send();

      const std::int64_t sent = in.now_ms();
      const auto& req = *request;
      const cloud::Site site = in.cloud_site();
      // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
      cloud::Operation<cloud::Synced> op = [&](net::ClientHandle client) {
        return cloud::sync(std::move(client), site, req.token, req.items, req.version, req.device);
      };
      auto result = co_await in.cloud_call<cloud::Synced>(op);

      account::RoundOutcome out;
      // A sync asked for while this round travelled: answered by a round of its own now, not at
      // the next periodic pass.
      bool asked_meanwhile = false;
      {
        std::lock_guard lock(in.state_mu);
        out = account::finish_round(in.state, req, std::move(result), sent, in.now_ms(),
                                    in.mono_ms());
        if (out.config_changed) in.push_config(in.state);
        asked_meanwhile = in.state.round.requested && !in.state.round.expired;
      }
      // The write follows its read at once: the shorter the time between them, the fewer another
      // device's writes can fall in it.
      write = out.write;
      if (write) {
        in.changes.send();
        continue;
      }
      for (auto& waiter : out.waiters) {
        if (out.message)
          waiter.send(common::err(*out.message));
        else
          waiter.send(common::Status{});
      }
      in.changes.send();
      if (!out.again && !asked_meanwhile) co_return;

      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kFollowUpPause);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
};

}  // namespace

bool round_due(const State& s, std::chrono::steady_clock::time_point now) {
  const auto& r = s.round;
  if (s.account.token.empty() || r.running || r.expired) return false;
  if (r.requested) return true;
  const std::int64_t mono =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (mono < r.retry_at) return false;
  if (!s.account.met) return true;
  // Edits come in bursts: the journal holds each one at once, the round waits for the quiet.
  const bool quiet =
      !s.config_changed_at ||
      std::chrono::duration_cast<std::chrono::seconds>(now - *s.config_changed_at).count() >
          kQuietSeconds;
  if (quiet && (!s.edits.empty() || s.config_changed_at)) return true;
  return !r.synced_mono || mono - *r.synced_mono >= kPeriodicSecs * 1000;
}

ShareDue share_due(State& s, std::chrono::steady_clock::time_point now) {
  ShareDue due;
  if (s.account.token.empty() || s.round.expired || !s.account.met) return due;
  auto& sh = s.shares;
  if (!sh.next_refresh || *sh.next_refresh <= now) {
    due.refresh = true;
    sh.next_refresh = now + kShareRefresh;
  }
  if (sh.loaded && (!sh.republish_at || *sh.republish_at <= now)) {
    due.republish = true;
    sh.republish_at = now + kRepublishGap;
  }
  return due;
}

std::shared_ptr<CloudSteps> sync_steps() { return std::make_shared<SyncSteps>(); }

}  // namespace engine
