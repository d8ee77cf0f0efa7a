#pragma once

// Points coding agents at the local gateway and puts their own settings back. The module keeps no
// state in memory: every call reads the agents' files afresh, and all it remembers between calls is
// one backup record per agent in the data folder (agents/backup.hpp), written before the first
// edit and removed by a successful restore. Every call runs to completion on the caller's thread;
// the agents' files are not locked against other programs.
//
// The providers already configured in the agents are listed by agents/import.hpp; texts for
// configuring other tools by hand come from agents/snippets.hpp.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// Stored and passed as its number.
enum class Tool : std::uint8_t { claude_code = 0, codex = 1, opencode = 2, gemini = 3 };

struct Status {
  std::string path;          // the agent's main file; empty when it cannot be located
  bool found = false;        // the folder that holds it exists
  bool connected = false;    // its files point at this gateway with this key
  bool can_restore = false;  // a backup record exists
  // Why the agent does not use the gateway though its file points at it (another of its files,
  // its default model or, for Gemini CLI, the way settings.json signs in takes it elsewhere), or
  // that its file is there but cannot be read (no permission, a FIFO in its place), or, for
  // OpenCode, which of its files keeps it from starting, or that it passes over our file, which it
  // may not open; for a connected Gemini CLI, what it takes before its file (a key exported in the
  // shell, a project's own ".env"); empty when there is nothing to say.
  std::string hint;

  friend bool operator==(const Status&, const Status&) = default;
};

// Writes the gateway's address and `key` into the agent's files, recording what was there first
// (once). `models`: the names the gateway serves, in the route table's order (OpenCode lists
// them). Returns the message for the user: "已写入 {path}".
common::Result<std::string> apply(Tool tool, const std::filesystem::path& data_dir,
                                  std::uint16_t port, std::string_view key,
                                  const std::vector<std::string>& models);

// Undoes what apply changed, from the backup record, and removes the record. Without a record:
// "没有可还原的记录".
common::Result<std::string> restore(Tool tool, const std::filesystem::path& data_dir);

// Never fails: what cannot be read counts as not connected.
Status status(Tool tool, const std::filesystem::path& data_dir, std::uint16_t port,
              std::string_view key);

}  // namespace agents
