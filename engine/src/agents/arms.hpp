#pragma once

// What every agent's arm shares: its backup record in the data folder, and the arms themselves,
// which agents::apply, restore and status dispatch to.

#include "agents/backup.hpp"
#include "codec/codec.hpp"
#include "common/result.hpp"
#include "util/store.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace agents {

template <class Record>
std::filesystem::path backup_path(const std::filesystem::path& data_dir) {
  return data_dir / std::string(Record::file_name);
}

template <class Record>
bool has_backup(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(backup_path<Record>(data_dir), ec);
}

// "没有可还原的记录".
common::Error nothing_to_restore();

// The record by the load rule of the state files (a file that does not parse is set aside as
// ".bad"). Without a file: "没有可还原的记录". A record that is there but cannot be used says so,
// since the user was offered a restore: that it was set aside, and where, or why it cannot be read.
template <class Record>
common::Result<Record> load_backup(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = backup_path<Record>(data_dir);
  auto loaded =
      util::load_json<Record>(path, [](std::string_view t) { return codec::from_text<Record>(t); });
  switch (loaded.state) {
    case util::LoadState::loaded:
      return std::move(*loaded.record);
    case util::LoadState::missing:
      break;
    case util::LoadState::set_aside:
      return common::err(fmt::format("还原记录 {} 读不出来,已备份为 {}:{};没有做任何改动",
                                     path.string(), util::set_aside_path(path).string(),
                                     loaded.detail));
    case util::LoadState::unreadable:
      return common::err(fmt::format("还原记录用不了:{};没有做任何改动", loaded.detail));
  }
  return nothing_to_restore();
}

// Written only when no record exists yet, so it always describes the files as they were before
// the first edit since the last restore.
template <class Record>
common::Status save_backup_once(const std::filesystem::path& data_dir, const Record& record) {
  if (has_backup<Record>(data_dir)) return {};
  if (auto st =
          util::save_json(backup_path<Record>(data_dir), record, true,
                          [](std::string& out, const Record& r) { codec::append_pretty(out, r); });
      !st)
    return common::err(fmt::format("无法记录原来的配置:{}", st.message()));
  return {};
}

template <class Record>
void drop_backup(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(backup_path<Record>(data_dir), ec);
}

// The record as it is on disk, or none; one that does not read is left where it is.
template <class Record>
std::optional<Record> peek_backup(const std::filesystem::path& data_dir) {
  util::FileRead file = util::read_file(backup_path<Record>(data_dir));
  if (file.error != 0) return std::nullopt;
  auto record = codec::from_text<Record>(file.bytes);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

// Before an apply writes. Without a record, `fresh` (the files as they are now) is written, after
// `mark(fresh, true)` noted in it what the apply is about to write. A record that exists keeps
// describing the files before the first write; only its note of the last write is brought up to
// date by `mark(record, false)`. Failing to save that note is harmless: the stale note matches no
// file the user could have.
template <class Record, class Mark>
common::Status keep_backup(const std::filesystem::path& data_dir, Record fresh, Mark mark) {
  if (has_backup<Record>(data_dir)) {
    if (auto kept = peek_backup<Record>(data_dir)) {
      mark(*kept, false);
      (void)util::save_json(
          backup_path<Record>(data_dir), *kept, true,
          [](std::string& out, const Record& r) { codec::append_pretty(out, r); });
    }
    return {};
  }
  mark(fresh, true);
  return save_backup_once(data_dir, fresh);
}

// The note of what the last apply wrote (see CodexPrevious::written): the new text when the
// record is new or the file still held what the previous apply wrote; none once the user changed
// the file in between.
inline void note_written(std::optional<std::string>& written, bool fresh,
                         const std::optional<std::string>& before, const std::string& after) {
  if (fresh || (written && before && *written == *before))
    written = after;
  else
    written.reset();
}

// The file holds exactly what the last apply wrote: restore may put the original back whole.
inline bool as_written(const std::optional<std::string>& written,
                       const std::optional<std::string>& now) {
  return written && now && *written == *now;
}

// A file left with nothing in it that did not exist before the first write goes; a failure to
// delete it is the restore's failure ("删不掉 {path}:{reason},没有做任何改动"), which keeps its
// record. One that the user has made a link since (into a dotfiles folder, say, a
// symbolic link or a hard one) stays, and is written `emptied`: the link is the user's, not ours
// to remove, and deleting one name of a file would leave the gateway in its other names.
common::Status drop_file(const std::filesystem::path& path, std::string_view emptied);

// The path is a symbolic link (whatever it points at) or one of several names of a file: the
// user keeps the file elsewhere too.
bool kept_elsewhere(const std::filesystem::path& path);

// The file as it was before the first write: its original text, or no file when it had none
// (see drop_file).
common::Status put_original(const std::filesystem::path& path,
                            const std::optional<std::string>& original, std::string_view emptied);

// The names joined by "、", as a sentence lists them.
std::string listed(const std::vector<std::string_view>& names);

// The names of owned keys that restore left as the user set them after apply, though the record
// held other values for them, as the restore message's tail: "" when there are none.
std::string kept_note(const std::vector<std::string_view>& kept);

// The folder that holds `path` exists.
bool folder_exists(const std::filesystem::path& path);

// Whether an agent uses the gateway, and when its file points at the gateway but the agent still
// goes elsewhere, why (Status::hint).
struct Connection {
  bool connected = false;
  std::string hint;
};

// The arms. apply and restore return the user's message; connected never fails, and names a file
// that is there but cannot be read (a FIFO in its place, say) as its hint.
common::Result<std::string> codex_apply(const std::filesystem::path& data_dir, std::uint16_t port,
                                        std::string_view key);
common::Result<std::string> codex_restore(const std::filesystem::path& data_dir);
Connection codex_connected(const std::filesystem::path& file, std::uint16_t port,
                           std::string_view key);

common::Result<std::string> claude_apply(const std::filesystem::path& data_dir, std::uint16_t port,
                                         std::string_view key);
common::Result<std::string> claude_restore(const std::filesystem::path& data_dir);
Connection claude_connected(const std::filesystem::path& file, std::uint16_t port,
                            std::string_view key);

// Gemini CLI's main file is its ".env". It uses the gateway only when its "settings.json" also
// signs in with the API key: the two are read together.
common::Result<std::filesystem::path> gemini_env_path();
common::Result<std::string> gemini_apply(const std::filesystem::path& data_dir, std::uint16_t port,
                                         std::string_view key);
common::Result<std::string> gemini_restore(const std::filesystem::path& data_dir);
Connection gemini_connected(const std::filesystem::path& env_file, std::uint16_t port,
                            std::string_view key);

// `models` become OpenCode's model list; the first is its default when it has none.
common::Result<std::string> opencode_apply(const std::filesystem::path& data_dir,
                                           std::uint16_t port, std::string_view key,
                                           const std::vector<std::string>& models);
common::Result<std::string> opencode_restore(const std::filesystem::path& data_dir);
Connection opencode_connected(const std::filesystem::path& file, std::uint16_t port,
                              std::string_view key);

}  // namespace agents
