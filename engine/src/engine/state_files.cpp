#include "engine/state_files.hpp"

#include "engine/account/items.hpp"
#include "model/config_json.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace engine {

namespace fs = std::filesystem;

// ---- the real directory ----------------------------------------------------------------------

StateDisk::Read DirDisk::read(std::string_view name) {
  const fs::path path = dir_ / name;
  util::FileBytes file = util::read_state_file(path);
  Read out;
  out.detail = std::move(file.detail);
  switch (file.state) {
    case util::LoadState::loaded:
      out.state = account::FileState::read;
      out.bytes = std::move(file.bytes);
      break;
    case util::LoadState::missing:
      out.state = account::FileState::missing;
      return out;
    default:
      out.state = account::FileState::unreadable;
      return out;
  }
  return out;
}

common::Status DirDisk::set_aside(std::string_view name, std::string_view reason) {
  return util::set_aside(dir_ / name, reason);
}

common::Status DirDisk::write(std::string_view name, std::string_view bytes) {
  return util::atomic_write(dir_ / name, bytes, true);
}

common::Status DirDisk::remove(std::string_view name) {
  std::error_code ec;
  fs::remove(dir_ / name, ec);
  if (ec) return common::err(fmt::format("删除 {} 失败:{}", name, ec.message()));
  return {};
}

// ---- start -----------------------------------------------------------------------------------

namespace {

// One state file read and parsed; one that does not parse is set aside, and counts as unreadable
// (never written over) when that fails.
template <class T, class Parse>
account::FileState load_state_file(StateDisk& disk, std::string_view name, std::optional<T>& out,
                                   FileNotes& notes, Parse&& parse) {
  StateDisk::Read file = disk.read(name);
  if (file.state == account::FileState::unreadable) {
    notes.unreadable.emplace_back(name);
    return file.state;
  }
  if (file.state != account::FileState::read) return file.state;
  common::Result<T> parsed = parse(std::string_view(file.bytes));
  if (parsed.ok()) {
    out = std::move(parsed).value();
    return account::FileState::read;
  }
  if (!disk.set_aside(name, parsed.message())) {
    notes.not_set_aside.emplace_back(name);
    return account::FileState::unreadable;
  }
  notes.set_aside.emplace_back(name);
  return account::FileState::set_aside;
}

}  // namespace

FileNotes start_files(StateDisk& disk, CloudState& s, account::Now now, account::Setup setup,
                      const std::function<std::string()>& new_key) {
  FileNotes notes;
  account::Loaded files;

  std::optional<model::Config> config;
  // The digest the file was written with: none when an earlier version wrote it.
  std::optional<std::string> written_digest;
  files.config = load_state_file(disk, kConfigFile, config, notes, [&](std::string_view t) {
    written_digest = account::digest_member(t);
    return model::Config::from_json(t);
  });
  if (config) files.config_digest = std::move(written_digest);
  s.config_writable = files.config != account::FileState::unreadable;
  s.config = config ? std::move(*config) : model::Config::make_default();
  bool key_created = false;
  if (util::trim(s.config.settings.local_key).empty()) {
    s.config.settings.local_key = new_key();
    key_created = true;
  }
  s.config.settings.sanitize();

  files.account_file =
      load_state_file(disk, kAccountFile, files.account, notes,
                      [](std::string_view t) { return account::AccountFile::from_json(t); });
  files.replica_file =
      load_state_file(disk, kReplicaFile, files.replica, notes,
                      [](std::string_view t) { return account::ReplicaFile::from_json(t); });
  const bool account_readable = files.account_file != account::FileState::unreadable;

  const bool changed = s.sync.start(std::move(files), s.config, now, std::move(setup));
  // An unreadable "replica.json" holds up the sync files only while it is needed: an earlier
  // version's replica the start met the account again without, left in place, would hold back
  // every edit of this run from them, and the next start would take the newer "config.json" for
  // one a crash left behind.
  s.account_writable = account_readable && !s.sync.waits_for_replica();
  s.config_dirty = key_created || changed;
  return notes;
}

// ---- saving ----------------------------------------------------------------------------------

SyncSave take_sync_save(CloudState& s) {
  SyncSave out;
  if (s.config_dirty && s.config_writable) {
    s.config_dirty = false;
    out.config = s.config;
  }
  if (s.sync.dirty() && s.account_writable) out.account = s.sync.save(s.config);
  return out;
}

std::string write_failed(std::string_view file, std::string_view reason) {
  return fmt::format("写入 {} 失败:{}", file, reason);
}

SyncWritten write_sync_save(StateDisk& disk, const SyncSave& save) {
  SyncWritten out;
  // The journal and the replica first: once "config.json" holds an edit, they hold it too, and a
  // crash between the files leaves the edit where the next round's apply brings it back.
  if (save.account) {
    for (const auto& file : save.account->writes()) {
      const common::Status st =
          file.text ? disk.write(file.name, *file.text) : disk.remove(file.name);
      if (!st) {
        out.failures.push_back({file.name, st.message()});
        out.account_failed = true;
        // The files go together: one left behind must not be paired with a newer one.
        break;
      }
      out.written.push_back(file.name);
    }
  }
  if (!save.config) return out;
  // Nor does "config.json" go ahead of them: an edit it held that they lack would be taken for a
  // crash's leftover at the next start, and undone. It is named all the same: the user's edit is
  // what is missing from the disk.
  if (out.account_failed) {
    const WriteFailure& first = out.failures.front();
    out.failures.push_back(
        {std::string(kConfigFile),
         fmt::format("{} 要等 {} 先写进去,而它没写成({})", kConfigFile, first.file, first.reason)});
    out.config_failed = true;
    return out;
  }
  if (auto st = disk.write(kConfigFile, account::config_text(*save.config)); !st) {
    out.failures.push_back({std::string(kConfigFile), st.message()});
    out.config_failed = true;
  } else {
    out.written.emplace_back(kConfigFile);
  }
  return out;
}

void finish_sync_save(CloudState& s, const SyncWritten& written) {
  if (written.config_failed) {
    s.config_dirty = true;
    for (const auto& f : written.failures)
      if (f.file == kConfigFile) s.config_failure = f.reason;
  } else if (std::find(written.written.begin(), written.written.end(), kConfigFile) !=
             written.written.end()) {
    s.config_failure.clear();
    s.sync.config_written();
  }
  if (written.account_failed) s.sync.save_failed();
}

std::optional<account::Saved> take_closing(const CloudState& s) {
  if (s.config_dirty || !s.config_writable || !s.account_writable) return std::nullopt;
  return s.sync.closing(s.config);
}

common::Status write_closing(StateDisk& disk, const account::Saved& closing) {
  return disk.write(kAccountFile, closing.account.to_pretty());
}

std::optional<std::string> config_unsaved(const CloudState& s) {
  if (!s.config_failure.empty()) return s.config_failure;
  if (s.config_dirty && !s.config_writable)
    return fmt::format("{} 启动时没能读出来,为了不盖掉它,改动不往里写", kConfigFile);
  return std::nullopt;
}

bool sync_on_disk(const CloudState& s) { return !s.sync.dirty() || !s.account_writable; }

}  // namespace engine
