// The facade's privacy try-out: a masker compiled for the settings as typed, used once.

#include "engine/inner.hpp"
#include "mask/mask.hpp"

namespace engine {
namespace {

// Parameters by value: the coroutine's frame owns them.
boost::asio::awaitable<common::Result<mask::Preview>> masked_sample(model::MaskCfg cfg,
                                                                    std::string sample) {
  co_return mask::Masker::create(cfg)->preview(sample);
}

}  // namespace

Pending<mask::Preview> Engine::privacy_preview(model::MaskCfg mask, std::string sample) const {
  return inner_->spawn_slow<mask::Preview>(
      [cfg = std::move(mask), text = std::move(sample)](std::shared_ptr<Inner>) {
        return masked_sample(cfg, text);
      });
}

}  // namespace engine
