#pragma once

// Thought signatures that Gemini attaches to function calls must come back with the call in the
// next request, but most client dialects have nowhere to keep them. The store remembers them by
// tool-call id for the life of the process so that a later request, in any client dialect, can
// send the call back with its signature.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dialect::gemini {

// Stands in for a signature the gateway does not know.
inline constexpr std::string_view kSkipSignature = "skip_thought_signature_validator";

// Tool-call id → thought signature, first in first out. Thread safe: every operation holds the
// one lock for a single map operation.
class SignatureStore {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit SignatureStore(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // A new id goes to the end of the queue, pushing out the oldest beyond the capacity; a known
  // id only gets its signature replaced and keeps its place.
  void remember(std::string_view id, std::string_view signature);
  std::optional<std::string> recall(std::string_view id) const;
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> by_id_;
  std::deque<std::string> order_;
};

// The process-wide store.
SignatureStore& signature_store();

void remember_signature(std::string_view id, std::string_view signature);
std::optional<std::string> recall_signature(std::string_view id);

// A fresh function-call id: "call_" and 16 random characters of [0-9a-z].
std::string new_call_id();

}  // namespace dialect::gemini
