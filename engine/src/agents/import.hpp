#pragma once

// Providers the user already configured in Claude Code, Codex or OpenCode, found in those agents'
// files so that they can be taken over without typing them again. Reading is silent: a missing,
// unreadable or malformed file, or an entry of the wrong kind, only means fewer candidates.
// Runs on the caller's thread; reads the files afresh on every call.

#include "model/enums.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace agents {

struct Candidate {
  std::string name;    // "Claude Code · {label}", "Codex · {label}" or "OpenCode · {label}"
  std::string source;  // "Claude Code", "Codex" or "OpenCode"
  model::Kind kind = model::Kind::openai_chat;
  std::string base_url;  // trimmed, no trailing "/"; empty for Claude Code without an address
  std::string api_key;   // trimmed, never empty
  std::vector<std::string> models;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Claude Code's candidate first (at most one), then Codex's and OpenCode's in their files'
// order; the gateway's own entries on `port` are left out.
std::vector<Candidate> import_local(std::uint16_t port);

// False for a candidate without a key, and for one whose address is this gateway: a loopback
// host with `port` written out.
bool keep_candidate(std::uint16_t port, const Candidate& candidate);

}  // namespace agents
