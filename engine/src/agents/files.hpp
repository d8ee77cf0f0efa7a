#pragma once

// Where the coding agents keep their files, and how we read and write them. The files belong to the
// user and the agents: they are read afresh on every operation, edited minimally and written back
// whole (atomically) with the access their owner gave them.
//
// Failures are the user's Chinese sentences. Everything here may run on any thread.

#include "agents/json_text.hpp"
#include "common/result.hpp"
#include "util/store.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// "http://127.0.0.1:{port}", what Claude Code and Gemini CLI are given.
std::string gateway_address(std::uint16_t port);
// The same followed by "/v1", what Codex and OpenCode are given.
std::string gateway_address_v1(std::uint16_t port);

// $CODEX_HOME/config.toml when the variable holds something but white space (trimmed), else
// ~/.codex/config.toml.
common::Result<std::filesystem::path> codex_config_path();
// ~/.claude/settings.json.
common::Result<std::filesystem::path> claude_settings_path();
// ~/.gemini, which holds ".env" and "settings.json".
common::Result<std::filesystem::path> gemini_dir();
// $OPENCODE_CONFIG_DIR/opencode.json under the same rule as CODEX_HOME, else opencode.json in
// OpenCode's own folder: $XDG_CONFIG_HOME/opencode when that variable holds an absolute path (as
// OpenCode reads it), else ~/.config/opencode.
common::Result<std::filesystem::path> opencode_config_path();
// The files OpenCode merges into its settings, in the order it reads them, a later one winning
// where two set the same member: config.json, opencode.json and opencode.jsonc in its own
// folder, then opencode.json and opencode.jsonc in $OPENCODE_CONFIG_DIR. (A project's own files
// come later still; they depend on where OpenCode is started.)
std::vector<std::filesystem::path> opencode_layers();

// The file's text; none when it does not exist. Anything else that keeps it from being read (no
// permission, text that is not UTF-8, anything but a regular file in its place: a folder, a
// device, a FIFO, a socket, each told by its directory entry and never opened, whose reason is
// "不是普通文件") is "读不了 {path}:{reason}".
common::Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Where a write of `path` lands, and how. A symbolic link (relative or absolute, or a chain of
// them, as a dotfiles manager makes) is followed to the file it names, so that the link stays a
// link and its target gets the new content. A file with more than one name (hard links, as other
// dotfiles managers make) is rewritten in place, so that every name keeps seeing one file. Refused,
// as "写不了 {path}:{reason}" saying that nothing was changed: a link whose target does not exist,
// a file without its owner's write permission, a file of another user that this process could not
// give back to that user, a file rewritten in place that this process may not write, and a target
// whose folder (where the temporary file goes) we may not write into, and anything but a regular
// file (a FIFO, a device, a folder) where the file should be. Callers that write several
// files ask for each before writing any.
struct WriteTarget {
  std::filesystem::path file;  // the file that is replaced
  bool exists = false;
  // Of an existing file: its permission bits, its owner and group, and whether it is rewritten
  // in place rather than replaced.
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  bool in_place = false;
};
common::Result<WriteTarget> write_target(const std::filesystem::path& path);

// Writes write_target(path): replaced atomically, the temporary file beside it, or rewritten in
// place (room reserved first, then written, cut to length and flushed; see
// util::rewrite_in_place). An existing file keeps exactly its permission bits, its owner and,
// where this process may give it, its group; a new file is written 0600. Succeeds only once the
// file, read back, holds `bytes`. Fails with "写不了 {path}:{reason}", the reason ending in what
// became of the file, as read back: ",没有做任何改动", ",文件已放回原来的内容" (a rewrite in place
// that failed halfway and was undone) or ",文件已被改动,内容可能不完整,请检查它".
common::Status write_text(const std::filesystem::path& path, std::string_view bytes);

// While an object lives, rewrites in place go to `disk` instead of the real one: tests stand in a
// disk that fills up. Made and dropped on the thread that runs the operations, never while one
// runs elsewhere.
class ScopedDisk {
 public:
  explicit ScopedDisk(util::InPlaceDisk& disk);
  ~ScopedDisk();
  ScopedDisk(const ScopedDisk&) = delete;
  ScopedDisk& operator=(const ScopedDisk&) = delete;

 private:
  util::InPlaceDisk* previous_;
};

// Deletes the file at `path` (a link itself, never what it names); one that is gone already is
// fine. Fails with "删不掉 {path}:{reason},没有做任何改动".
common::Status remove_file(const std::filesystem::path& path);

// A JSON file holding one object: its text and the object, members in file order.
struct JsonFile {
  std::string text;
  boost::json::object object;
  bool commented = false;  // it holds "//" or "/* */" comments
};

// None when the file does not exist. A blank file reads as an empty object (with its text).
// Comments and a comma before a closing bracket are read, as the agents read them; anything else
// that is not one object is "{path} 不是合法的 JSON 对象,没有做任何改动,请先修好它".
common::Result<std::optional<JsonFile>> read_json_object(const std::filesystem::path& path);

// The file for an edit that keeps all it does not change (an empty object when it does not
// exist), and whether it existed. Refuses what read_json_object refuses and, since an edit could
// not keep them in place, a file with comments: "{path} 里带有注释,这里不去改它,没有做任何改动".
struct JsonEdit {
  std::optional<std::string> original;  // the file's text; none when it did not exist
  JsonText doc;
};
common::Result<JsonEdit> read_json_for_edit(const std::filesystem::path& path);

// Two-space pretty JSON followed by "\n", through write_text.
common::Status write_json(const std::filesystem::path& path, const boost::json::object& object);

// The string at a path of member names, every step before the last an object; none otherwise.
std::optional<std::string> json_str_at(const boost::json::object& object,
                                       std::initializer_list<std::string_view> names);

// ".env" files: lines "KEY=value", optionally after "export ", with "#" comments.

// The key a line sets, or none (a comment, or no "=").
std::optional<std::string> env_line_key(std::string_view line);

// The value of the first line that sets `key`, trimmed, with one pair of matching surrounding
// quotes removed (nothing is unescaped); none when no line sets it.
std::optional<std::string> env_get(std::string_view text, std::string_view key);

// The text with every line of `key` dropped and, when `value` is given, the first of them
// setting `value` instead (or a line "key=value" appended). The first line keeps what comes
// before its value ("export ", blanks) and the quotes around it. Every other line stays as it
// was, line end included; a last line without one gets the text's line end ("\r\n" when the text
// uses it, else "\n"). A value holding a line break is written double-quoted with \r, \n, \" and
// \\ escapes: it cannot add lines of its own.
std::string env_set(std::string_view text, std::string_view key,
                    std::optional<std::string_view> value);

// Every line that sets `key`, as it stands (without its line end), in text order.
std::vector<std::string> env_key_lines(std::string_view text, std::string_view key);

// The text with every line of `key` dropped and `lines` standing in place of the first of them
// (appended when there was none), each with the line end of the line it replaces. Given
// `original`, the text the lines were taken from, a later line goes back where it stood there:
// after the line it followed, when that line is still in the text.
std::string env_put_lines(std::string_view text, std::string_view key,
                          const std::vector<std::string>& lines,
                          std::optional<std::string_view> original = std::nullopt);

}  // namespace agents
