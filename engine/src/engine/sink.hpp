#pragma once

// The engine's accounting sink: the gateway's only way into the engine. It admits requests by the
// calling access key's quota, records finished requests into the usage stores and the request log,
// and answers the routing questions about a provider's spending and today's tokens.
//
// It holds the engine weakly, so the gateway never keeps the engine alive; once the engine is gone
// every call gives its neutral answer (admitted, nothing, none, 0).
//
// Thread safety: every operation may be called from any worker thread at once.

#include "gateway/shared.hpp"

#include <memory>

namespace engine {

class Inner;

// Words of the quota periods in refusals, by model::Period.
std::string_view period_word(model::Period period);

// A key's limit counts when it caps tokens, or cost by a positive finite amount.
bool has_quota(const model::KeyLimit& limit);

class ZirozuruSink final : public gateway::Sink {
 public:
  explicit ZirozuruSink(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::optional<gateway::Refusal> admit(const gateway::Caller& caller,
                                        std::string_view model) override;
  void record(gateway::RequestRecord record) override;
  std::optional<double> spent(const model::Provider& provider) override;
  std::uint64_t used_today(std::string_view provider_id) override;

 private:
  std::weak_ptr<Inner> inner_;
};

}  // namespace engine
