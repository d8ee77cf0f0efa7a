#pragma once

// The usage stores as the engine keeps them in its state, and the engine's side of accounting.
//
// `usage::Accounting` is what the engine implements: the accounting sink's record path, the
// saver, and clearing usage, each taking the engine's state lock. `usage::Stores` holds the three
// stores with their save bookkeeping and gives the engine the steps it takes under that lock; the
// file writes of a save pass (`SaveWork::write`) run after the lock is released.

#include "model/request_record.hpp"
#include "usage/ledger.hpp"
#include "usage/request_log.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usage {

inline constexpr std::string_view kUsageFile = "usage.json";
inline constexpr std::string_view kKeysFile = "keys.json";
// The whole-file stores are written when forced, after this many changes, or once at least
// kSaveAfterSecs whole seconds have passed since the last write. That time is read on a monotonic
// clock (milliseconds from any fixed start): setting the wall clock back must not hold saves off.
inline constexpr std::uint64_t kSaveAfterChanges = 50;
inline constexpr std::int64_t kSaveAfterSecs = 30;

// The engine's accounting, as the gateway's sink, the saver and the usage page reach it.
class Accounting {
 public:
  virtual ~Accounting() = default;
  // One finished request: main ledger, its access key's ledger, and the request log while request
  // logging is on. Cannot fail.
  virtual void record(gateway::RequestRecord record) = 0;
  // One save pass; a forced one writes every changed store.
  virtual void save(bool forced) = 0;
  // Empties usage, per-key usage and the request log.
  virtual void clear_usage() = 0;
};

// Save bookkeeping of one store written as a whole file.
class Dirty {
 public:
  void mark() { pending_ = sat_add(pending_, 1); }
  std::uint64_t pending() const { return pending_; }
  bool changed() const { return pending_ > 0; }
  // Whether a save pass at `mono_ms` (monotonic) should write the store. A clock that reads
  // earlier than the last write never makes it due.
  bool due(bool forced, std::int64_t mono_ms) const;
  // After a write that covered `covered` changes: success forgets those (later ones stay) and
  // notes the time; failure forgets nothing, so a later pass writes the store again.
  void finish(std::uint64_t covered, bool ok, std::int64_t mono_ms);
  void wrote_at(std::int64_t mono_ms) { last_write_ms_ = mono_ms; }

 private:
  std::uint64_t pending_ = 0;
  std::int64_t last_write_ms_ = 0;
};

// What one save pass writes, taken under the state lock. The stores are copied there and
// serialised only in write(), after the lock is released: serialising a long history takes far
// longer than copying it, and every gateway request waits for that lock.
struct SaveWork {
  template <class T>
  struct Copy {
    T store;
    std::uint64_t covered = 0;  // changes this copy includes
  };
  std::filesystem::path data_dir;
  std::optional<Copy<Ledger>> ledger;  // "usage.json"
  std::optional<Copy<KeyUsage>> keys;  // "keys.json"
  std::optional<Flush> flush;          // "requests.jsonl"

  struct Outcome {
    std::optional<bool> ledger_ok;  // absent: not written
    std::optional<bool> keys_ok;
    std::uint64_t ledger_covered = 0;
    std::uint64_t keys_covered = 0;
    // One event text per failed write: "写入 usage.json 失败:<reason>".
    std::vector<std::string> failures;
  };
  // Writes everything taken; runs without the state lock.
  Outcome write() &&;
};

struct Stores {
  Ledger ledger;
  KeyUsage keys;
  RequestLog log;
  Dirty ledger_dirty;
  Dirty keys_dirty;
  // False when the file existed but could not be read: saving over it would lose its history.
  bool ledger_writable = true;
  bool keys_writable = true;
  std::filesystem::path data_dir;

  // Engine start: "usage.json" and "keys.json" (empty stores when nothing was read; a file that
  // does not parse is set aside), both pruned at the wall-clock `now_ms`, and the request log.
  // `mono_ms` starts the save rule's clock. `unreadable` receives the names of files that existed
  // but gave nothing.
  static Stores load(const std::filesystem::path& data_dir, std::int64_t now_ms,
                     std::int64_t mono_ms, std::vector<std::string>* unreadable = nullptr);

  // The sink's record path. True when the saver should be woken (more than 49 changes pending).
  bool record(gateway::RequestRecord r, bool log_requests);
  // Empties all three stores; the next flush writes an empty request log.
  void clear();

  // Under the lock: copies of the stores due at `mono_ms` and the request log's pending work.
  SaveWork take_save(bool forced, std::int64_t mono_ms);
  // Under the lock again, after SaveWork::write: marks written stores saved.
  void finish_save(const SaveWork::Outcome& outcome, std::int64_t mono_ms);

 private:
  explicit Stores(RequestLog request_log) : log(std::move(request_log)) {}
};

}  // namespace usage
