#pragma once

// The engine's state files are replaced whole, never edited in place: a crash or power loss at any
// moment leaves either the old file or the new one, never a mixture, and a file that exists but
// cannot be read is never mistaken for a missing one (which would let defaults overwrite it).
//
// No locks: two writers of one path write different temporary files and the later rename wins;
// callers serialise their own saves.

#include "common/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Replaces the file at `path` with exactly `bytes`. Missing folders are created. The bytes go to a
// new temporary file in the same folder ("config.json" → "config.tmp" + 6 random characters),
// created with O_EXCL and without following links, mode 0600 from the first moment when
// `private_file` (whatever the umask), else 0666 reduced by the umask; the file is flushed to the
// device, renamed over the target and the folder is flushed. On any failure the temporary file is
// removed, the target is unchanged and the error names the failed step and the system's reason.
common::Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                            bool private_file);

// Who a file belongs to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The same with the new file's permission bits set to exactly `mode` (& 0777, whatever the umask):
// rewriting somebody else's file keeps the access they gave it, neither wider nor narrower. The
// temporary file is 0600 until the bytes are in it. Given an owner, the new file is handed to it
// before it takes the target's place: to its user without fail (only a privileged process may give
// a file away; without that power the write fails and the target stays as it was), to its group
// where the process may (one of its own groups), else it keeps the process's group.
common::Status atomic_write_mode(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode, std::optional<Owner> owner = std::nullopt);

// What an in-place rewrite asks of the file system: a seam where tests stand in a disk that fills
// up.
class InPlaceDisk {
 public:
  virtual ~InPlaceDisk() = default;
  // Gives the open file's first `length` bytes room on the device, its size and content staying
  // as they are: 0, or an errno value (EOPNOTSUPP where the file system cannot do that).
  virtual int reserve(int fd, std::size_t length) = 0;
  // One pwrite: the number of bytes written, or -1 with errno set.
  virtual long write_at(int fd, std::string_view bytes, std::size_t offset) = 0;
};

// The real one.
InPlaceDisk& system_disk();

// What a failed in-place rewrite left in the file, as read back after the failure.
enum class FileLeft {
  untouched,  // it holds what it held: nothing of the new bytes went in
  put_back,   // new bytes went in, then its previous content was written back whole
  changed,    // it may hold part of the new bytes
};

struct RewriteError {
  std::string message;  // the failed step and the system's reason
  FileLeft left = FileLeft::untouched;
};

// Rewrites the existing file at `path` (not a link) in place: the same file gets the new bytes, so
// every hard link to it sees them and its owner, group and permission bits stay. Room for the new
// bytes is reserved before the first of them goes in (where the file system cannot reserve, the
// file first grows past its end, where nothing of the old content lies), so that a full disk
// refuses the rewrite instead of leaving the file cut. The bytes are then written from its start,
// the file is cut to their length and flushed to the device. Should a write still fail halfway,
// the previous content is written back. What a failure left in the file is read back, never
// assumed from the step that failed. Not atomic: a crash in between can leave old and new bytes
// mixed, so a caller keeps what the file held elsewhere.
common::Expected<void, RewriteError> rewrite_in_place(const std::filesystem::path& path,
                                                      std::string_view bytes,
                                                      InPlaceDisk& disk = system_disk());

// Where an unparsable file is set aside: the extension replaced by "bad" ("config.bad").
std::filesystem::path set_aside_path(const std::filesystem::path& path);

enum class LoadState {
  loaded,     // read and parsed
  missing,    // no such file: use defaults
  set_aside,  // did not parse: renamed to its set-aside name, use defaults
  // Exists but could not be read (or did not parse and could not be set aside): use defaults in
  // memory, but never write over it.
  unreadable,
};

// A state file larger than this is not read: no state file of the engine comes near it, and
// reading whatever is there without a bound could exhaust memory.
inline constexpr std::size_t kMaxStateFileBytes = 64u << 20;

template <class T>
struct Loaded {
  LoadState state = LoadState::missing;
  std::optional<T> record;  // only when loaded
  std::string detail;       // the parse error (set_aside) or the I/O error (unreadable)
  // Unreadable because it did not parse and renaming it to its set-aside name failed: the file
  // could be read, the user must move it away.
  bool not_set_aside = false;

  // Whether saving over the file is safe: not when it exists but could not be read.
  bool may_overwrite() const { return state != LoadState::unreadable; }
};

// The whole content of a state file, or why there is none. Anything but a regular file (a FIFO, a
// socket, a device, a folder), or a file over kMaxStateFileBytes, is unreadable: it is judged by
// its directory entry and never opened, an open never waits, and reading never runs without end.
struct FileBytes {
  LoadState state = LoadState::missing;  // loaded, missing or unreadable
  std::string bytes;
  std::string detail;
};
FileBytes read_state_file(const std::filesystem::path& path);

// The whole content of a regular file, or why there is none. As for the state files, anything but a
// regular file (a FIFO, a socket, a device, a folder) is judged by its directory entry, a symbolic
// link looked through, and never opened: opening a FIFO wakes its writer, who then hands what it
// holds to a reader that never reads it.
struct FileRead {
  // 0, the system's error number (ENOENT when the file does not exist), or kNotRegular.
  int error = 0;
  std::string bytes;
  // Why it could not be read, in words.
  std::string reason() const;
};
inline constexpr int kNotRegular = -1;
FileRead read_file(const std::filesystem::path& path);

// Renames the file to its set-aside name, replacing an older one, and logs under the target
// "zirozuru_engine::util" either "<path> 读不出来,已备份为 .bad: <reason>" or, when the rename
// fails, that the file stays where it is and why the rename failed. The failure is returned.
common::Status set_aside(const std::filesystem::path& path, std::string_view reason);

// Reads a JSON state file with `parse` (std::string_view → common::Result<T>). A file that does not
// parse is set aside; one that cannot be set aside counts as unreadable, so that it is never
// replaced by defaults. See LoadState for the rest.
template <class T, class Parse>
Loaded<T> load_json(const std::filesystem::path& path, Parse&& parse) {
  Loaded<T> out;
  FileBytes file = read_state_file(path);
  out.state = file.state;
  out.detail = std::move(file.detail);
  if (file.state != LoadState::loaded) return out;
  common::Result<T> r = parse(std::string_view(file.bytes));
  if (r.ok()) {
    out.record = std::move(r).value();
    return out;
  }
  if (auto moved = set_aside(path, r.message()); !moved) {
    out.state = LoadState::unreadable;
    out.not_set_aside = true;
    out.detail = moved.message();
    return out;
  }
  out.state = LoadState::set_aside;
  out.detail = r.message();
  return out;
}

// Writes a record as its pretty text through atomic_write. `write` appends the text to a buffer:
//   util::save_json(path, config, true, codec::append_pretty<model::Config>)
template <class T, class Write>
common::Status save_json(const std::filesystem::path& path, const T& record, bool private_file,
                         Write&& write) {
  std::string text;
  write(text, record);
  return atomic_write(path, text, private_file);
}

}  // namespace util
