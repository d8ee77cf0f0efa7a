#pragma once

// The verdict of a connection check: one probe, a whole provider test or the gateway self test.

#include <cstdint>
#include <string>
#include <vector>

namespace engine::config {

// One key's line of a provider test with several keys.
struct KeyCheck {
  std::string label;  // key_label of its position: "Key 2 · …abcd"
  std::string message;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
  friend bool operator==(const KeyCheck&, const KeyCheck&) = default;
};

struct TestResult {
  std::string message;           // the sentence shown
  std::vector<KeyCheck> keys;    // one line per key when more than one key was probed
  std::uint64_t elapsed_ms = 0;  // from sending until the reply was read (or the send failed)
  bool ok = false;
  friend bool operator==(const TestResult&, const TestResult&) = default;
};

}  // namespace engine::config
