#include "engine/cloud_steps.hpp"

#include "cloud/client.hpp"
#include "engine/account/round.hpp"
#include "engine/inner.hpp"

namespace engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kShareRefresh = 300s;
constexpr auto kRepublishGap = 30s;
constexpr auto kFollowUpPause = 300ms;

class SyncSteps final : public CloudSteps {
 public:
  boost::asio::awaitable<void> round_step(Engine engine) override {
    co_await engine::round_step(*Inner::of(engine));
  }
  boost::asio::awaitable<void> share_step(Engine engine) override {
    co_await engine::share_step(*Inner::of(engine));
  }
};

// A round (its read, then its write when this device has edits for the account), and its
// follow-ups while the account still lacks changes.
boost::asio::awaitable<void> rounds(CloudHost& host) {
  bool write = false;
  bool on_disk = true;
  std::vector<Reply<void>> finished;
  std::string held_back;
  for (;;) {
    std::string device = host.device_name();
    std::optional<account::RoundRequest> request;
    account::Now sent;
    {
      std::lock_guard lock(host.state_lock());
      auto& s = host.cloud_state();
      sent = host.sync_now();
      request = write ? s.sync.begin_write(sent, std::move(device), on_disk)
                      : s.sync.begin_read(sent, std::move(device), s.config);
      if (request && !write)
        for (auto& w : std::exchange(s.next_waiters, {})) s.running_waiters.push_back(std::move(w));
      // A write held back ends the round: its waiters learn why.
      if (!request && write) {
        finished = std::exchange(s.running_waiters, {});
        held_back = s.sync.round().error;
        take_sync_notes(host, s);
      }
    }
    for (auto& waiter : finished) waiter.send(common::err(std::string(held_back)));
    finished.clear();
    if (!request) co_return;
    host.changed();

    const auto& req = *request;
    const CloudCall call{"/v1/sync", req.token,
                         cloud::sync_body(req.items, req.version, req.device)};
    auto reply = co_await host.post(call);
    auto result = cloud::synced_of(std::move(reply));

    account::RoundOutcome out;
    // A sync asked for while this round travelled: answered by a round of its own now, not at
    // the next periodic pass.
    bool asked_meanwhile = false;
    {
      std::lock_guard lock(host.state_lock());
      auto& s = host.cloud_state();
      out = s.sync.finish(req, std::move(result), sent, host.sync_now(), s.config);
      if (out.config_changed) {
        s.config_dirty = true;
        host.config_taken(s);
      }
      take_sync_notes(host, s);
      if (out.answer) finished = std::exchange(s.running_waiters, {});
      asked_meanwhile = s.sync.round().requested && !s.sync.round().expired;
    }
    // The write follows its read at once: the shorter the time between them, the fewer another
    // device's writes can fall in it. What it carries is on the disk first: a stamp the account
    // holds that a crash took from this device could come out above its next edit of the item.
    write = out.write;
    if (write) {
      host.changed();
      on_disk = host.save_now();
      continue;
    }
    for (auto& waiter : finished) {
      if (out.message)
        waiter.send(common::err(*out.message));
      else
        waiter.send(common::Status{});
    }
    finished.clear();
    host.changed();
    if (!out.again && !asked_meanwhile) co_return;
    co_await host.pause(kFollowUpPause);
  }
}

}  // namespace

boost::asio::awaitable<void> round_step(CloudHost& host) {
  bool due = false;
  {
    std::lock_guard lock(host.state_lock());
    due = host.cloud_state().sync.due(host.sync_now());
  }
  if (due) co_await rounds(host);
}

boost::asio::awaitable<void> share_step(CloudHost& host) {
  ShareDue due;
  {
    std::lock_guard lock(host.state_lock());
    due = share_due(host.cloud_state(), host.monotonic_now());
  }
  if (due.refresh) {
    // A failed refresh keeps its message in the shares' state, for the 分享 tab, and sets when
    // the next one is due; the step has no one else to tell.
    auto refreshed = co_await refresh_shares(host);
    (void)refreshed;
  }
  if (!due.republish) co_return;
  bool signed_in = false;
  {
    // A refresh the service refused as expired ends the step: nothing more goes out.
    std::lock_guard lock(host.state_lock());
    const auto& sync = host.cloud_state().sync;
    signed_in = sync.signed_in() && !sync.round().expired;
  }
  if (signed_in) co_await republish_shares(host);
}

ShareDue share_due(CloudState& s, std::chrono::steady_clock::time_point now) {
  ShareDue due;
  const auto& sync = s.sync;
  if (!sync.signed_in() || sync.round().expired || !sync.account().met) return due;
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
