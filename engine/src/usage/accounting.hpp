#pragma once

// The usage stores as the engine keeps them in its state, and the engine's side of accounting.
//
// `usage::Accounting` is what the engine implements: the accounting sink's record path, the
// saver, and clearing usage, each taking the engine's state lock. `usage::Stores` holds the three
// stores with their save bookkeeping and gives the engine the steps it takes under that lock; the
// file writes of a save pass (`SaveWork::write`) run after the lock is released.

#include "model/request_record.hpp"
#include "usage/inbox.hpp"
#include "usage/ledger.hpp"
#include "usage/request_log.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

class LedgerText;

// What one save pass writes, taken under the state lock. The stores are copied there and
// serialised only in write(), after the lock is released: every gateway request waits for that
// lock. The ledger, which grows with up to 400 days of history, is not even copied whole: only the
// days changed since the pass before, which LedgerText joins to the text it keeps of the others.
struct SaveWork {
  using Cells = std::map<std::string, Cell>;
  struct LedgerCopy {
    std::optional<Ledger> whole;  // every day: the first pass, after clearing, after a lost pass
    // Otherwise the days changed since the pass before; none: the day is gone.
    std::vector<std::pair<std::string, std::optional<Cells>>> days;
    std::uint64_t seq = 0;      // passes are numbered so that a lost or late one is noticed
    std::uint64_t covered = 0;  // changes this copy includes
  };
  struct KeysCopy {
    KeyUsage store;
    std::uint64_t covered = 0;
  };
  std::filesystem::path data_dir;
  std::optional<LedgerCopy> ledger;  // "usage.json"
  std::shared_ptr<LedgerText> ledger_text;
  std::optional<KeysCopy> keys;  // "keys.json"
  std::optional<Flush> flush;    // "requests.jsonl"

  struct Outcome {
    std::optional<bool> ledger_ok;  // absent: not written
    std::optional<bool> keys_ok;
    std::uint64_t ledger_covered = 0;
    std::uint64_t keys_covered = 0;
    // One per failed write: the file, and the event text "写入 usage.json 失败:<reason>".
    struct Failure {
      std::string_view file;
      std::string text;
    };
    std::vector<Failure> failures;
  };
  // Writes everything taken; runs without the state lock. Work that is taken and never written
  // costs the next pass a whole copy of the ledger, nothing more.
  Outcome write() &&;
};

// The pretty text of "usage.json" kept as one piece per day between saves, so that a pass
// serialises only the days its copy holds. Equal, byte for byte, to Ledger::to_pretty of the
// ledger the copies describe.
//
// Thread safety: its own lock; passes may apply in any order, and one that does not follow the
// last applied (a pass lost or late) leaves the text unknown until a whole copy comes.
class LedgerText {
 public:
  // The text after applying the copy, or none when the copy does not follow the last one applied.
  std::optional<std::string> apply(SaveWork::LedgerCopy copy);
  // Whether the next pass must copy the whole ledger.
  bool needs_whole() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pieces_;  // day key → its member text inside "days"
  std::uint64_t seq_ = 0;                      // the last copy applied
  std::uint64_t refused_ = 0;                  // the newest incremental copy refused
  bool known_ = false;
};

struct Stores {
  // Read freely under the lock; changed only through record and clear.
  Ledger ledger;
  KeyUsage keys;
  RequestLog log;
  Dirty ledger_dirty;
  Dirty keys_dirty;
  // False when the file existed but could not be read: saving over it would lose its history.
  bool ledger_writable = true;
  bool keys_writable = true;
  // Of those, the files that did not parse and could not be renamed to their set-aside names.
  std::vector<std::string> not_set_aside;
  std::filesystem::path data_dir;

  // Engine start: "usage.json" and "keys.json" (empty stores when nothing was read; a file that
  // does not parse is set aside), both pruned at the wall-clock `now_ms`, and the request log.
  // `mono_ms` starts the save rule's clock. `unreadable` receives the names of files that existed
  // but gave nothing.
  static Stores load(const std::filesystem::path& data_dir, std::int64_t now_ms,
                     std::int64_t mono_ms, std::vector<std::string>* unreadable = nullptr);

  // One finished request. True when the saver should be woken (more than 49 changes pending).
  bool record(gateway::RequestRecord r, bool log_requests);
  // The records taken from the sink's inbox, in order, as record would add them one by one; they
  // are moved from.
  void apply(Inbox::Batch& batch);
  // Empties all three stores; the next flush writes an empty request log.
  void clear();

  // Under the lock: copies of the stores due at `mono_ms` and the request log's pending work.
  SaveWork take_save(bool forced, std::int64_t mono_ms);
  // Under the lock again, after SaveWork::write: marks written stores saved.
  void finish_save(const SaveWork::Outcome& outcome, std::int64_t mono_ms);

 private:
  explicit Stores(RequestLog request_log);
  // The ledger and key usage part of a record.
  void count(const gateway::RequestRecord& r);

  // The ledger is changed only by record and clear, which note here what the next copy must hold.
  std::set<std::string> ledger_changed_;
  bool ledger_whole_ = true;
  std::uint64_t ledger_seq_ = 0;
  std::shared_ptr<LedgerText> ledger_text_;
};

}  // namespace usage
