#include "engine/inner.hpp"

#include "engine/state_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace engine {

std::unique_lock<std::mutex> Inner::lock_usage() {
  // Held until the state lock is: records another caller took are in the stores before anyone
  // after it looks, even when the inbox reads empty.
  std::lock_guard taking(records_mu);
  return take_inbox();
}

void Inner::take_inbox_over(std::uint64_t waiting) {
  // The saver fell behind (a long write, or no processor to run on): rather than let the records
  // pile up, the thread that put one past the mark takes them in, which costs it one batch's
  // apply. While another taker is at work it goes on with its own work; the queue then grows by
  // what the gateway finishes in the meantime, and only past the hard mark does a putter wait for
  // its turn, so the inbox never holds much more than the hard mark.
  std::unique_lock taking(records_mu, std::try_to_lock);
  if (!taking.owns_lock()) {
    if (waiting <= usage::Inbox::kHardMark) return;
    taking.lock();
  }
  take_inbox();
}

std::unique_lock<std::mutex> Inner::take_inbox() {
  if (inbox.waiting() == 0) return std::unique_lock(state_mu);
  // Puts from here on may wake the saver again; one that raced the take only wakes it once more.
  save_woken.store(false);
  // Taken, and the logged records' lines written, before the state lock: readers and the gateway
  // wait for that lock, never for the serialising.
  usage::Inbox::Batch arrivals = inbox.take_batch();
  std::unique_lock lock(state_mu);
  auto& stores = state.stores;
  stores.apply(arrivals);
  mirror_unsaved();
  inbox.recycle(std::move(arrivals));
  return lock;
}

void Inner::mirror_unsaved() {
  const std::uint64_t pending = state.stores.ledger_dirty.pending();
  unsaved.store(pending - std::min(pending, state.ledger_saving));
}

void Inner::save(bool force) {
  // One save at a time from the copies to the last rename: an older copy can never land after a
  // newer one, and a failed write can be marked changed again before the next save looks.
  std::lock_guard serial(save_mu);
  const std::int64_t mono = mono_ms();

  // Records, not texts: serialising waits until the state lock is released.
  SyncSave sync_copy;
  usage::SaveWork work;
  {
    auto lock = lock_usage();
    auto& s = state;
    sync_copy = take_sync_save(s);
    // Usage is due when forced or after 50 requests; both stores follow that one rule (the
    // stores add their own rule of time since their last write).
    const bool due = force || s.stores.ledger_dirty.pending() >= usage::kSaveAfterChanges;
    work = s.stores.take_save(due, mono);
    s.ledger_saving = work.ledger ? work.ledger->covered : 0;
    mirror_unsaved();
  }

  DirDisk disk(data_dir);
  const SyncWritten sync_written = write_sync_save(disk, sync_copy);
  // Each failed write: its file, and the event that names it.
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& f : sync_written.failures)
    failed.emplace_back(f.file, write_failed(f.file, f.reason));
  std::vector<std::string_view> written(sync_written.written.begin(), sync_written.written.end());
  bool log_failed = false;

  std::optional<usage::Flush> flush = std::move(work.flush);
  work.flush.reset();
  const usage::SaveWork::Outcome outcome = std::move(work).write();
  for (const auto& f : outcome.failures) failed.emplace_back(f.file, f.text);
  if (outcome.ledger_ok.value_or(false)) written.push_back(usage::kUsageFile);
  if (outcome.keys_ok.value_or(false)) written.push_back(usage::kKeysFile);
  if (flush) {
    if (auto st = std::move(*flush).write(); !st) {
      failed.emplace_back(usage::kRequestLogFile,
                          write_failed(usage::kRequestLogFile, st.message()));
      log_failed = true;
    } else {
      written.push_back(usage::kRequestLogFile);
    }
  }

  bool unsaved_changed = false;
  {
    std::lock_guard lock(state_mu);
    auto& s = state;
    s.stores.finish_save(outcome, mono);
    // A failed write leaves its changes pending: the next request wakes the saver to try again.
    s.ledger_saving = 0;
    mirror_unsaved();
    // A store whose write failed stays changed, so a later pass writes it again.
    const bool was_unsaved = config_unsaved(s).has_value();
    finish_sync_save(s, sync_written);
    unsaved_changed = config_unsaved(s).has_value() != was_unsaved;
    if (log_failed) s.stores.log.write_failed();
    for (const auto name : written) {
      if (auto it = s.failing_files.find(name); it != s.failing_files.end())
        s.failing_files.erase(it);
    }
    for (auto& [file, text] : failed)
      if (s.failing_files.insert(file).second)
        common::push_event(s.events, common::EventLevel::error, "存储", std::move(text));
  }
  // The pages that tell the user an edit is not on the disk show it, or stop showing it.
  if (unsaved_changed) changes.send();
}

std::optional<std::string> Engine::unsaved() const {
  std::lock_guard lock(inner_->state_mu);
  return config_unsaved(inner_->state);
}

Pending<void> Engine::write_config() const {
  return inner_->spawn_slow<void>(
      [](std::shared_ptr<Inner> self) -> boost::asio::awaitable<common::Result<void>> {
        // Saves run one at a time: when this one has ended, so has any save that had already
        // taken the edits, and the outcome is that of the last attempt to write them.
        self->save(false);
        std::optional<std::string> why;
        {
          std::lock_guard lock(self->state_mu);
          why = config_unsaved(self->state);
        }
        if (why) co_return common::err(fmt::format("改动已生效,但还没存进磁盘:{}", *why));
        co_return common::Status{};
      });
}

void Inner::close_files() {
  std::lock_guard serial(save_mu);
  std::optional<account::Saved> closing;
  {
    std::lock_guard lock(state_mu);
    closing = take_closing(state);
  }
  if (!closing) return;
  DirDisk disk(data_dir);
  // Nothing to tell: the file of the last save stays, and the next start is as careful as after a
  // crash.
  (void)write_closing(disk, *closing);
}

bool Inner::save_now() {
  save(false);
  std::lock_guard lock(state_mu);
  return sync_on_disk(state);
}

}  // namespace engine
