/*
 * Keeps a bounded map from call ids to signatures, which the free functions reach through one
 * static store. by_id_ and order_ change together under the mutex, so a stored id stands once in
 * order_.
 */
#include "dialect/gemini_signatures.hpp"

#include "util/random.hpp"

namespace dialect::gemini {

void SignatureStore::remember(std::string_view id, std::string_view signature) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = by_id_.try_emplace(std::string(id), signature);
  // A known id gets the new signature but keeps its place in order_, so an update does not delay
  // its eviction.
  if (!inserted) {
    it->second.assign(signature);
    return;
  }
  order_.emplace_back(id);
  if (order_.size() > capacity_) {
    by_id_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> SignatureStore::recall(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::size_t SignatureStore::size() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

SignatureStore& signature_store() {
  static SignatureStore store;
  return store;
}

void remember_signature(std::string_view id, std::string_view signature) {
  signature_store().remember(id, signature);
}

std::optional<std::string> recall_signature(std::string_view id) {
  return signature_store().recall(id);
}

std::string new_call_id() { return "call_" + util::random_alnum(16); }

}  // namespace dialect::gemini
