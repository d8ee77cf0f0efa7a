#include "usage/accounting.hpp"

#include "util/store.hpp"

namespace usage {

namespace {

template <class T>
T load_store(const std::filesystem::path& path, bool& writable,
             std::vector<std::string>* unreadable) {
  auto loaded = util::load_json<T>(path, [](std::string_view text) { return T::from_text(text); });
  writable = loaded.may_overwrite();
  if (loaded.state == util::LoadState::unreadable || loaded.state == util::LoadState::set_aside) {
    if (unreadable) unreadable->push_back(path.filename().string());
  }
  return loaded.record ? std::move(*loaded.record) : T{};
}

}  // namespace

bool Dirty::due(bool forced, std::int64_t mono_ms) const {
  if (!changed()) return false;
  if (forced || pending_ >= kSaveAfterChanges) return true;
  const std::int64_t elapsed = mono_ms - last_write_ms_;
  // Whole seconds: 29.999 s is 29 of them.
  return elapsed >= 0 && elapsed / 1000 >= kSaveAfterSecs;
}

void Dirty::finish(std::uint64_t covered, bool ok, std::int64_t mono_ms) {
  if (!ok) return;
  pending_ -= std::min(covered, pending_);
  last_write_ms_ = mono_ms;
}

Stores Stores::load(const std::filesystem::path& data_dir, std::int64_t now_ms,
                    std::int64_t mono_ms, std::vector<std::string>* unreadable) {
  Stores s(RequestLog::load(data_dir / kRequestLogFile));
  s.data_dir = data_dir;
  s.ledger = load_store<Ledger>(data_dir / kUsageFile, s.ledger_writable, unreadable);
  s.keys = load_store<KeyUsage>(data_dir / kKeysFile, s.keys_writable, unreadable);
  if (!s.log.writable() && unreadable) unreadable->emplace_back(kRequestLogFile);
  s.ledger.prune(now_ms);
  s.keys.prune(now_ms);
  s.ledger_dirty.wrote_at(mono_ms);
  s.keys_dirty.wrote_at(mono_ms);
  return s;
}

bool Stores::record(gateway::RequestRecord r, bool log_requests) {
  ledger.add(r);
  ledger_dirty.mark();
  if (!r.key_id.empty()) {
    keys.add(r);
    keys_dirty.mark();
  }
  if (log_requests) log.push(std::move(r));
  return ledger_dirty.pending() >= kSaveAfterChanges;
}

void Stores::clear() {
  ledger.clear();
  keys = KeyUsage{};
  log.clear();
  ledger_dirty.mark();
  keys_dirty.mark();
}

SaveWork Stores::take_save(bool forced, std::int64_t mono_ms) {
  SaveWork w;
  w.data_dir = data_dir;
  if (ledger_writable && ledger_dirty.due(forced, mono_ms))
    w.ledger.emplace(SaveWork::Copy<Ledger>{ledger, ledger_dirty.pending()});
  if (keys_writable && keys_dirty.due(forced, mono_ms))
    w.keys.emplace(SaveWork::Copy<KeyUsage>{keys, keys_dirty.pending()});
  w.flush = log.take_flush();
  return w;
}

void Stores::finish_save(const SaveWork::Outcome& outcome, std::int64_t mono_ms) {
  if (outcome.ledger_ok) ledger_dirty.finish(outcome.ledger_covered, *outcome.ledger_ok, mono_ms);
  if (outcome.keys_ok) keys_dirty.finish(outcome.keys_covered, *outcome.keys_ok, mono_ms);
}

SaveWork::Outcome SaveWork::write() && {
  Outcome out;
  auto failed = [&out](std::string_view file, const common::Status& st) {
    out.failures.push_back("写入 " + std::string(file) + " 失败:" + st.message());
  };
  if (ledger) {
    auto st = util::atomic_write(data_dir / kUsageFile, ledger->store.to_pretty(), true);
    out.ledger_ok = st.ok();
    out.ledger_covered = ledger->covered;
    if (!st) failed(kUsageFile, st);
  }
  if (keys) {
    auto st = util::atomic_write(data_dir / kKeysFile, keys->store.to_pretty(), true);
    out.keys_ok = st.ok();
    out.keys_covered = keys->covered;
    if (!st) failed(kKeysFile, st);
  }
  if (flush) {
    auto st = std::move(*flush).write();
    if (!st) failed(kRequestLogFile, st);
    flush.reset();
  }
  return out;
}

}  // namespace usage
