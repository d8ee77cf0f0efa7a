/*
 * Counts finished requests into the in-memory stores and turns the accumulated changes into file
 * writes. A save has three steps in order: take_save copies what is due, SaveWork::write
 * serialises and writes it, and finish_save subtracts the changes that reached the disk. Ledger
 * copies carry a running number, by which the shared LedgerText tells whether a partial copy fits
 * the text it already holds. Changes counted between the first and last step stay pending for a
 * later pass.
 */
#include "usage/accounting.hpp"

#include "util/store.hpp"

#include <algorithm>

namespace usage {

namespace {

// Gives an empty store when no record was loaded. The writable flag it sets is what take_save
// checks before copying, so a store flagged false still counts in memory but is not written.
template <class T>
T load_store(const std::filesystem::path& path, bool& writable,
             std::vector<std::string>& not_set_aside, std::vector<std::string>* unreadable) {
  auto loaded = util::load_json<T>(path, [](std::string_view text) { return T::from_text(text); });
  writable = loaded.may_overwrite();
  if (loaded.not_set_aside) not_set_aside.push_back(path.filename().string());
  if (loaded.state == util::LoadState::unreadable || loaded.state == util::LoadState::set_aside) {
    if (unreadable) unreadable->push_back(path.filename().string());
  }
  return loaded.record ? std::move(*loaded.record) : T{};
}

// Pretty text of a ledger is "{\n  \"days\": {\n" + the day members joined by ",\n" + "\n  }\n}",
// each member at the indentation of its depth whatever its neighbours: a day's piece is cut from
// the text of a ledger holding that day alone.
constexpr std::string_view kDaysHead = "{\n  \"days\": {\n";
constexpr std::string_view kDaysTail = "\n  }\n}";

// The fixed head is 14 characters and the tail 6, so the piece is the text without its first 14
// and last 6. If to_pretty changes its layout, both constants must change with it.
std::string day_piece(const std::string& day, const SaveWork::Cells& cells) {
  Ledger one;
  one.days.emplace(day, cells);
  std::string text = one.to_pretty();
  return text.substr(kDaysHead.size(), text.size() - kDaysHead.size() - kDaysTail.size());
}

}  // namespace

std::optional<std::string> LedgerText::apply(SaveWork::LedgerCopy copy) {
  std::lock_guard lock(mutex_);
  if (copy.whole) {
    // A whole copy older than one already applied, or than a pass already refused, would take the
    // text back in time.
    if (copy.seq <= refused_ || (known_ && copy.seq <= seq_)) return std::nullopt;
    pieces_.clear();
    for (const auto& [day, cells] : copy.whole->days) pieces_.emplace(day, day_piece(day, cells));
  } else {
    // With 4 applied, only a partial copy numbered 5 fits. If 6 comes instead, the text becomes
    // unknown and refused_ is 6, so a whole copy numbered 5 arriving later is turned away while 7
    // is accepted.
    if (!known_ || copy.seq != seq_ + 1) {
      refused_ = std::max(refused_, copy.seq);
      known_ = false;
      return std::nullopt;
    }
    for (const auto& [day, cells] : copy.days) {
      if (cells) {
        pieces_.insert_or_assign(day, day_piece(day, *cells));
      } else {
        pieces_.erase(day);
      }
    }
  }
  seq_ = copy.seq;
  known_ = true;
  // Head and tail joined with nothing between them would leave a blank line inside the braces.
  if (pieces_.empty()) return Ledger{}.to_pretty();
  std::size_t size = kDaysHead.size() + kDaysTail.size();
  for (const auto& [day, piece] : pieces_) size += piece.size() + 2;
  std::string out;
  out.reserve(size);
  out += kDaysHead;
  bool first = true;
  for (const auto& [day, piece] : pieces_) {
    if (!first) out += ",\n";
    first = false;
    out += piece;
  }
  out += kDaysTail;
  return out;
}

bool LedgerText::needs_whole() const {
  std::lock_guard lock(mutex_);
  return !known_;
}

// Forcing does not write an unchanged store. With 49 changes pending, a pass 29,999 ms after the
// last write is not due; one at 30,000 ms is.
bool Dirty::due(bool forced, std::int64_t mono_ms) const {
  if (!changed()) return false;
  if (forced || pending_ >= kSaveAfterChanges) return true;
  const std::int64_t elapsed = mono_ms - last_write_ms_;
  // Whole seconds: 29.999 s is 29 of them.
  return elapsed >= 0 && elapsed / 1000 >= kSaveAfterSecs;
}

void Dirty::finish(std::uint64_t covered, bool ok, std::int64_t mono_ms) {
  if (!ok) return;
  // If 50 changes were covered and 3 more came during the write, 53 becomes 3. The minimum keeps
  // the unsigned count from wrapping.
  pending_ -= std::min(covered, pending_);
  last_write_ms_ = mono_ms;
}

Stores::Stores(RequestLog request_log)
    : log(std::move(request_log)), ledger_text_(std::make_shared<LedgerText>()) {}

Stores Stores::load(const std::filesystem::path& data_dir, std::int64_t now_ms,
                    std::int64_t mono_ms, std::vector<std::string>* unreadable) {
  Stores s(RequestLog::load(data_dir / kRequestLogFile));
  s.data_dir = data_dir;
  s.ledger =
      load_store<Ledger>(data_dir / kUsageFile, s.ledger_writable, s.not_set_aside, unreadable);
  s.keys = load_store<KeyUsage>(data_dir / kKeysFile, s.keys_writable, s.not_set_aside, unreadable);
  if (!s.log.writable() && unreadable) unreadable->emplace_back(kRequestLogFile);
  // Pruning marks nothing dirty, so the shortened stores reach the disk with the next change. The
  // dropped days need no note because the first ledger copy is a whole one.
  s.ledger.prune(now_ms);
  s.keys.prune(now_ms);
  s.ledger_dirty.wrote_at(mono_ms);
  s.keys_dirty.wrote_at(mono_ms);
  return s;
}

void Stores::count(const gateway::RequestRecord& r) {
  const std::string& day = ledger.add(r);
  // While a whole copy is owed, it will include this day anyway.
  if (!ledger_whole_) ledger_changed_.insert(day);
  ledger_dirty.mark();
  if (!r.key_id.empty()) {
    keys.add(r);
    keys_dirty.mark();
  }
}

bool Stores::record(gateway::RequestRecord r, bool log_requests) {
  // Counting comes first because the push moves the record away.
  count(r);
  if (log_requests) log.push(std::move(r));
  return ledger_dirty.pending() >= kSaveAfterChanges;
}

void Stores::apply(Inbox::Batch& batch) {
  for (Arrival* a : batch.arrivals()) {
    count(a->record);
    if (a->logged) log.push(std::move(a->record), std::move(a->line));
  }
}

void Stores::clear() {
  ledger.clear();
  // A list of changed days could not express that all the others are gone, so the next copy must
  // be whole.
  ledger_whole_ = true;
  ledger_changed_.clear();
  keys = KeyUsage{};
  log.clear();
  // An emptied store counts as a change too; otherwise the old contents would stay on disk until
  // another request came.
  ledger_dirty.mark();
  keys_dirty.mark();
}

SaveWork Stores::take_save(bool forced, std::int64_t mono_ms) {
  SaveWork w;
  w.data_dir = data_dir;
  if (ledger_writable && ledger_dirty.due(forced, mono_ms)) {
    SaveWork::LedgerCopy c;
    // The number goes up only when a copy is taken, so work that is dropped unwritten leaves a gap
    // that LedgerText::apply notices.
    c.seq = ++ledger_seq_;
    c.covered = ledger_dirty.pending();
    if (ledger_whole_ || ledger_text_->needs_whole()) {
      c.whole = ledger;
    } else {
      c.days.reserve(ledger_changed_.size());
      for (const auto& day : ledger_changed_) {
        auto it = ledger.days.find(day);
        // A day noted as changed but no longer in the ledger is sent as nullopt, which erases its
        // piece.
        c.days.emplace_back(day,
                            it == ledger.days.end() ? std::nullopt : std::optional(it->second));
      }
    }
    // The notes can go before the write has succeeded. An applied copy stays in LedgerText even if
    // the file write fails, and the still pending changes cause another write; a copy never
    // applied gets the next partial one refused, after which a whole copy is taken.
    ledger_whole_ = false;
    ledger_changed_.clear();
    w.ledger = std::move(c);
    w.ledger_text = ledger_text_;
  }
  if (keys_writable && keys_dirty.due(forced, mono_ms))
    w.keys.emplace(SaveWork::KeysCopy{keys, keys_dirty.pending()});
  w.flush = log.take_flush();
  return w;
}

void Stores::finish_save(const SaveWork::Outcome& outcome, std::int64_t mono_ms) {
  // An absent result means nothing was written, so the pending count and the time stay as they
  // are.
  if (outcome.ledger_ok) ledger_dirty.finish(outcome.ledger_covered, *outcome.ledger_ok, mono_ms);
  if (outcome.keys_ok) keys_dirty.finish(outcome.keys_covered, *outcome.keys_ok, mono_ms);
}

// The three files are written independently: a failure in one is reported and the others are still
// tried.
SaveWork::Outcome SaveWork::write() && {
  Outcome out;
  auto failed = [&out](std::string_view file, const common::Status& st) {
    out.failures.push_back({file, "写入 " + std::string(file) + " 失败:" + st.message()});
  };
  if (ledger) {
    const std::uint64_t covered = ledger->covered;
    // A pass that does not follow the last one writes nothing; its changes stay pending, and the
    // next pass copies the whole ledger.
    if (auto text = ledger_text->apply(std::move(*ledger))) {
      auto st = util::atomic_write(data_dir / kUsageFile, *text, true);
      out.ledger_ok = st.ok();
      out.ledger_covered = covered;
      if (!st) failed(kUsageFile, st);
    }
    ledger.reset();
  }
  if (keys) {
    auto st = util::atomic_write(data_dir / kKeysFile, keys->store.to_pretty(), true);
    out.keys_ok = st.ok();
    out.keys_covered = keys->covered;
    if (!st) failed(kKeysFile, st);
  }
  if (flush) {
    auto st = std::move(*flush).write();
    // The outcome has no success flag for the request log, so finish_save learns nothing of this
    // failure.
    if (!st) failed(kRequestLogFile, st);
    flush.reset();
  }
  return out;
}

}  // namespace usage
