#pragma once

// The three files settings sync lives in, "config.json", "account.json" and "replica.json": how
// start reads them and hands them to the sync state, and how a save writes them, in which order and
// what a failed write leaves marked. The data directory is reached through `StateDisk`, so that the
// fleet simulation runs these very steps over a simulated disk that dies after any write.
//
// The functions take the engine's state lock where the comments say so; none blocks on anything but
// the disk.

#include "common/result.hpp"
#include "engine/account/sync.hpp"
#include "engine/cloud_host.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kAccountFile = "account.json";
inline constexpr std::string_view kReplicaFile = "replica.json";

// The data directory, as far as the sync files go.
class StateDisk {
 public:
  virtual ~StateDisk() = default;

  struct Read {
    account::FileState state = account::FileState::missing;  // read, missing or unreadable
    std::string bytes;
    std::string detail;  // why unreadable
  };
  // The whole file; anything but a regular file, or one too large, is unreadable.
  virtual Read read(std::string_view name) = 0;
  // Renames a file that does not parse to its set-aside name (".bad").
  virtual common::Status set_aside(std::string_view name, std::string_view reason) = 0;
  // Replaces the file whole with `bytes` (mode 0600), or leaves it as it was.
  virtual common::Status write(std::string_view name, std::string_view bytes) = 0;
  // Removes the file; a missing one is no failure.
  virtual common::Status remove(std::string_view name) = 0;
};

// The real data directory.
class DirDisk final : public StateDisk {
 public:
  explicit DirDisk(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Read read(std::string_view name) override;
  common::Status set_aside(std::string_view name, std::string_view reason) override;
  common::Status write(std::string_view name, std::string_view bytes) override;
  common::Status remove(std::string_view name) override;

 private:
  std::filesystem::path dir_;
};

// What start learned about the state files, for the notice.
struct FileNotes {
  std::vector<std::string> set_aside;  // named in the notice: config and account only
  // Every state file the engine must not write over: those that did not parse and could not be
  // set aside, and those that could not be read at all.
  std::vector<std::string> not_set_aside;
  std::vector<std::string> unreadable;
};

// Reads the three files into `s` (the configuration, or the default one with a new local key made
// by `new_key`; the sync state; what may be written over) and starts the sync state with them.
// `s` must be fresh; no lock is needed, nobody else sees it yet.
FileNotes start_files(StateDisk& disk, CloudState& s, account::Now now, account::Setup setup,
                      const std::function<std::string()>& new_key);

// What one save writes of the sync files, copied under the state lock.
struct SyncSave {
  std::optional<model::Config> config;
  std::optional<account::Saved> account;
  bool empty() const { return !config && !account; }
};
// Takes the copies of what changed; the caller holds state_mu.
SyncSave take_sync_save(CloudState& s);

// A state file a save was to write and did not, and why.
struct WriteFailure {
  std::string file;
  std::string reason;  // the system's error text, or the file it had to wait for
};
// The event that names it: "写入 {file} 失败:{reason}".
std::string write_failed(std::string_view file, std::string_view reason);

struct SyncWritten {
  // In the order the files were due; "config.json" among them when it waited for a file that
  // failed.
  std::vector<WriteFailure> failures;
  std::vector<std::string> written;  // written or removed
  bool config_failed = false;
  bool account_failed = false;
};
// Writes them: the account files first, in the order the sync state gives; "config.json" last and
// only when they all went in. Without the lock.
SyncWritten write_sync_save(StateDisk& disk, const SyncSave& save);
// What failed stays marked, for the next save, and why "config.json" did not go in is kept until
// it does; the caller holds state_mu.
void finish_sync_save(CloudState& s, const SyncWritten& written);

// The last step of a run that quits, after its last save: once "config.json" is on the disk as the
// configuration holds it, the account file is written again saying so, so that the next start
// can tell a "config.json" put there since from one a crash left behind. None to write when the
// files are not both on the disk; the caller holds state_mu.
std::optional<account::Saved> take_closing(const CloudState& s);
// Writes it, without the lock. A failure leaves the account file of the last save, which says
// nothing of the kind.
common::Status write_closing(StateDisk& disk, const account::Saved& closing);
// Why the configuration as it stands is not on the disk, in the user's words: its last write
// failed, or its file is not the engine's to write; none while "config.json" holds it or the next
// save is to write it. The caller holds state_mu.
std::optional<std::string> config_unsaved(const CloudState& s);
// Whether what settings sync must keep is on the disk after a save: written, or never to be
// written because its file is not the engine's (a round may then go on; it writes nothing the
// account could need from this device again). The caller holds state_mu.
bool sync_on_disk(const CloudState& s);

}  // namespace engine
