#pragma once

// The request log: the newest finished requests in memory, mirrored in "requests.jsonl" (one
// compact record per line, oldest first). New records are appended in batches; every 500 records,
// at start and after clearing, the file is rewritten whole from memory, which keeps it bounded.
//
// Not synchronised: load, push, take_flush, clear, all and recent run under the engine's state
// lock. A taken Flush is written after that lock is released; flushes land in the order they were
// taken (a later one waits for the earlier ones), so an append can never land after a newer whole
// rewrite, nor an old rewrite over newer appends.

#include "common/result.hpp"
#include "model/request_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usage {

inline constexpr std::string_view kRequestLogFile = "requests.jsonl";
inline constexpr std::size_t kLogCapacity = 2000;
inline constexpr std::uint64_t kRewriteEvery = 500;
inline constexpr std::size_t kRecentMax = 500;

class FlushOrder;

// One unit of file work taken out of the log.
class Flush {
 public:
  bool rewrite = false;  // true: replace the file; false: append
  std::filesystem::path path;
  std::string bytes;

  Flush(bool rewrite_whole, std::filesystem::path file, std::string text);
  Flush(Flush&& o) noexcept;
  Flush& operator=(Flush&& o) noexcept;
  Flush(const Flush&) = delete;
  Flush& operator=(const Flush&) = delete;
  // A flush dropped unwritten gives its turn to the next one.
  ~Flush();

  // Writes the bytes (a whole rewrite atomically, private; an append creating the folder and a
  // 0600 file when needed). Waits until every flush taken before this one was written or dropped.
  common::Status write() &&;

 private:
  friend class RequestLog;
  void release();
  std::shared_ptr<FlushOrder> order_;
  std::uint64_t seq_ = 0;
};

class RequestLog {
 public:
  // Reads the file (missing: no records; a line that does not read is skipped alone), keeps the
  // newest 2000 and rewrites the file from them. A file that exists but cannot be read may still
  // hold the user's history: the log then never writes to it for its whole life (see writable).
  static RequestLog load(std::filesystem::path path);

  // False when the file existed but could not be read at load: no flush is ever taken, so neither
  // an append nor a whole rewrite from memory can replace what the file holds.
  bool writable() const { return writable_; }

  // Adds a record; its line waits for the next append unless a whole rewrite is already asked for.
  void push(gateway::RequestRecord record);
  // As push, with the record's line already written (record.serialize() and '\n'). Both are taken
  // from the caller's hands: a record is a dozen strings, and every move copies each short one.
  void push(gateway::RequestRecord&& record, std::string&& line);
  // The pending file work, if any (never any while the log is not writable).
  std::optional<Flush> take_flush();
  // Forgets every record and pending line; the next flush writes an empty file.
  void clear();
  // The last flush taken could not be written: the next one rewrites the whole file from memory,
  // so the lines it held (and whatever part of them did land) are not lost or left broken.
  void write_failed() { rewrite_ = true; }

  // Copies, newest first.
  std::vector<gateway::RequestRecord> all() const;
  // At most min(n, 500) newest records, newest first.
  std::vector<gateway::RequestRecord> recent(std::size_t n) const;

  const std::filesystem::path& path() const { return path_; }
  std::size_t size() const { return records_.size(); }
  const std::string& pending() const { return pending_; }
  std::uint64_t appended() const { return appended_; }
  bool rewrite_requested() const { return rewrite_; }

 private:
  explicit RequestLog(std::filesystem::path path);
  std::string whole_text() const;
  void append_whole_text(std::string& out) const;

  // A record with its line as written, so that a whole rewrite copies text instead of serialising
  // two thousand records again.
  struct Entry {
    gateway::RequestRecord record;
    std::string line;  // with its '\n'
  };

  void keep(gateway::RequestRecord&& record, std::string&& line);
  // The i-th record kept, counted from the oldest.
  const Entry& at(std::size_t i) const {
    const std::size_t k = head_ + i;
    return records_[k < records_.size() ? k : k - records_.size()];
  }

  std::filesystem::path path_;
  // Oldest first from head_, round the end. Once full, a new record takes the place of the oldest
  // (and reuses its room): every request is logged, and a list of nodes would free one and make
  // another each time.
  std::vector<Entry> records_;
  std::size_t head_ = 0;  // 0 until the log is full
  std::string pending_;
  std::uint64_t appended_ = 0;
  bool rewrite_ = false;
  bool writable_ = true;
  std::shared_ptr<FlushOrder> order_;
};

}  // namespace usage
