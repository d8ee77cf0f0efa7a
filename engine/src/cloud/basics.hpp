#pragma once

// The small values of the cloud client that reach beyond it: where the service is, and what a
// send-code call tells the user. Light enough for the engine facade's header.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

// The service's address as built into the program: no setting, file or environment variable
// changes it (only the engine's start options, which tests use).
inline constexpr std::string_view kBase = "https://cloud.zirozuru.com";
inline constexpr std::chrono::milliseconds kTimeout{15'000};

// Where the calls go: the base address (scheme and host, no trailing slash) and the time-out of
// one exchange, body included.
struct Site {
  std::string base = std::string(kBase);
  std::chrono::milliseconds timeout = kTimeout;
};

// What a send-code call passes on: the service's 0 stands for the usual 600 s and 60 s.
struct CodeSent {
  std::uint64_t expires_in = 600;   // seconds the e-mailed code stays valid
  std::uint64_t resend_after = 60;  // seconds before another code may be asked for
  friend bool operator==(const CodeSent&, const CodeSent&) = default;
};

}  // namespace cloud
